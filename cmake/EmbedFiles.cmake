# Turns files into a C++ source that holds their bytes, so a program serves them from its own binary.
# Run at build time as a script:
#   cmake -DOUTPUT=out.cpp -DFILES="a.html;b.js" -DBASE=<dir> -DHEADER=server/WebAssets.h -DGZIP=/bin/gzip
#         -P EmbedFiles.cmake
# Each file is served at "/" + its path below BASE; the content type follows from its extension. Text
# files are also kept compressed (gzip -9n: the same bytes on every build) for browsers that accept it,
# where that makes them smaller.
cmake_minimum_required(VERSION 3.22)

set(types_html "text/html; charset=utf-8")
set(types_js "text/javascript; charset=utf-8")
set(types_css "text/css; charset=utf-8")
set(types_svg "image/svg+xml")
set(types_json "application/json")
set(types_txt "text/plain; charset=utf-8")
set(compressed_extensions html js css svg json txt)

# "0x3c,0x21,..." of a file's bytes and their count, in <prefix>_bytes and <prefix>_size.
function(byte_list file prefix)
    file(READ ${file} hex HEX)
    string(LENGTH "${hex}" hexLength)
    math(EXPR size "${hexLength} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    set(${prefix}_bytes "${bytes}" PARENT_SCOPE)
    set(${prefix}_size ${size} PARENT_SCOPE)
endfunction()

set(arrays "")
set(table "")
set(index 0)
foreach(file IN LISTS FILES)
    file(RELATIVE_PATH relative ${BASE} ${file})
    get_filename_component(extension ${file} LAST_EXT)
    string(SUBSTRING "${extension}" 1 -1 extension)
    set(type "${types_${extension}}")
    if(type STREQUAL "")
        set(type "application/octet-stream")
    endif()
    byte_list(${file} plain)
    string(APPEND arrays "const unsigned char asset${index}[] = {${plain_bytes}0x00};\n")
    set(gzipped "{}")
    if(extension IN_LIST compressed_extensions)
        execute_process(COMMAND ${GZIP} -9 -n -c ${file} OUTPUT_FILE ${OUTPUT}.gz RESULT_VARIABLE failed)
        if(failed)
            message(FATAL_ERROR "${GZIP} could not compress ${file}")
        endif()
        byte_list(${OUTPUT}.gz packed)
        file(REMOVE ${OUTPUT}.gz)
        if(packed_size LESS plain_size)
            string(APPEND arrays "const unsigned char gzipped${index}[] = {${packed_bytes}0x00};\n")
            set(gzipped "{reinterpret_cast<const char*>(gzipped${index}), ${packed_size}}")
        endif()
    endif()
    string(APPEND table "    {\"/${relative}\", \"${type}\", {reinterpret_cast<const char*>(asset${index}), ${plain_size}}, ${gzipped}},\n")
    math(EXPR index "${index} + 1")
endforeach()

file(WRITE ${OUTPUT}.new
"// Made at build time from server/www; do not edit.
#include \"${HEADER}\"

#include <cstring>

namespace
{
${arrays}
const WebAsset assets[] = {
${table}};
} // namespace

const WebAsset* findWebAsset(std::string_view path)
{
    if (path == \"/\")
        path = \"/index.html\";
    for (const auto& asset : assets)
        if (asset.path == path)
            return &asset;
    return nullptr;
}
")
# Only a changed source is rewritten, so nothing rebuilds when the files did not change.
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
