# Asio, Beast and the JSON library are most of what every batch of the project's
# sources parses. They are precompiled once per tree and every target reuses that one header:
# oru_pch_code for the code, oru_pch_tests (the same and GoogleTest) for the tests. Each reuser has
# the flags of its precompiled header plus its own definitions, which both compilers accept. The
# window and the app (JUCE's headers) and the fuzz tree compile without.
option(ORU_PRECOMPILED_HEADERS "Precompile the heavy library headers once per tree" ON)

set(_oru_pch_code_headers
    <boost/asio.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp> <boost/beast/websocket.hpp>
    <nlohmann/json.hpp>
    <algorithm> <chrono> <functional> <map> <memory> <mutex> <optional> <string> <thread> <vector>)

function(_oru_pch_source name)
    set(source ${CMAKE_BINARY_DIR}/pch/${name}.cpp)
    file(WRITE ${source}.in "// The precompiled header's own translation unit.\n")
    configure_file(${source}.in ${source} COPYONLY)
    add_library(${name} OBJECT ${source})
    set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
    target_link_libraries(${name} PRIVATE oru_warnings)
endfunction()

# Every target below `directory` (recursively) into `result`.
function(_oru_targets_below directory result)
    get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
    get_property(children DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
    foreach(child IN LISTS children)
        _oru_targets_below(${child} below)
        list(APPEND targets ${below})
    endforeach()
    set(${result} ${targets} PARENT_SCOPE)
endfunction()

# Called once every target exists.
function(oru_precompile_headers)
    if(NOT ORU_PRECOMPILED_HEADERS)
        return()
    endif()
    _oru_pch_source(oru_pch_code)
    target_precompile_headers(oru_pch_code PRIVATE ${_oru_pch_code_headers})
    if(TARGET GTest::gtest)
        _oru_pch_source(oru_pch_tests)
        target_link_libraries(oru_pch_tests PRIVATE GTest::gtest GTest::gmock)
        target_precompile_headers(oru_pch_tests PRIVATE ${_oru_pch_code_headers} <gtest/gtest.h> <gmock/gmock.h>)
    endif()

    _oru_targets_below(${PROJECT_SOURCE_DIR} targets)
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|OBJECT_LIBRARY)$" OR target MATCHES "^oru_pch_")
            continue()
        endif()
        get_target_property(libraries ${target} LINK_LIBRARIES)
        if(NOT libraries OR NOT "oru_warnings" IN_LIST libraries)
            continue() # not the project's own code (JUCE's modules, generated assets)
        endif()
        # JUCE's headers, and the X11 macros they bring, stay out of the shared header's reach.
        if("oru_juce" IN_LIST libraries OR "oru_ui" IN_LIST libraries OR "oru_app" IN_LIST libraries)
            continue()
        endif()
        if("GTest::gtest" IN_LIST libraries)
            if(TARGET oru_pch_tests)
                target_precompile_headers(${target} REUSE_FROM oru_pch_tests)
            endif()
        else()
            target_precompile_headers(${target} REUSE_FROM oru_pch_code)
        endif()
    endforeach()
endfunction()
