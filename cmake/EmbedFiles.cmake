# Turns files into a C++ source that holds their bytes, so a program serves them from its own binary.
# Run at build time as a script:
#   cmake -DOUTPUT=out.cpp -DFILES="a.html;b.js" -DBASE=<dir> -DHEADER=server/WebAssets.h -P EmbedFiles.cmake
# Each file is served at "/" + its path below BASE; the content type follows from its extension.
cmake_minimum_required(VERSION 3.22)

set(types_html "text/html; charset=utf-8")
set(types_js "text/javascript; charset=utf-8")
set(types_css "text/css; charset=utf-8")
set(types_svg "image/svg+xml")
set(types_json "application/json")
set(types_txt "text/plain; charset=utf-8")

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
    file(READ ${file} hex HEX)
    string(LENGTH "${hex}" hexLength)
    math(EXPR size "${hexLength} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(APPEND arrays "const unsigned char asset${index}[] = {${bytes}0x00};\n")
    string(APPEND table "    {\"/${relative}\", \"${type}\", {reinterpret_cast<const char*>(asset${index}), ${size}}},\n")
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
