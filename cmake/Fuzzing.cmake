# The fuzzing tree (-DORU_FUZZ=ON, built with clang by scripts/fuzz): only the libFuzzer targets of
# tests/fuzz and the code they reach, instrumented for coverage and checked by AddressSanitizer and
# UndefinedBehaviorSanitizer. No JUCE, no user interface, no tests: none of it is reachable from a
# fuzz entry point.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ORU_FUZZ needs clang and libFuzzer: configure with CC=clang CXX=clang++ (see scripts/fuzz)")
endif()

find_package(Boost 1.74 REQUIRED COMPONENTS system)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(OpenSSL REQUIRED)
pkg_check_modules(LIBLO REQUIRED IMPORTED_TARGET liblo)
include(Warnings)

# Every undefined behaviour ends the input like a crash, so libFuzzer keeps it.
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
# Only the fuzz targets are linked here; libFuzzer brings their main().
add_link_options(-fsanitize=fuzzer,address,undefined)

add_subdirectory(${PROJECT_SOURCE_DIR}/server/www ${CMAKE_BINARY_DIR}/server/www)

# The code under test, compiled once for every target (each links only the objects it uses).
# Every source of the layers under the front ends (none of them needs JUCE), and what the fuzz targets
# reach of the server and the OSC bridge.
file(GLOB ORU_FUZZED_LAYERS CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/protocol/*.cpp ${PROJECT_SOURCE_DIR}/log/*.cpp ${PROJECT_SOURCE_DIR}/discovery/*.cpp
    ${PROJECT_SOURCE_DIR}/link/*.cpp ${PROJECT_SOURCE_DIR}/unit/*.cpp ${PROJECT_SOURCE_DIR}/show/*.cpp)
add_library(oru_fuzz_code STATIC
    ${ORU_FUZZED_LAYERS}
    ${PROJECT_SOURCE_DIR}/cli/osc/OscAddressSpace.cpp
    ${PROJECT_SOURCE_DIR}/cli/osc/OscPacketDecoder.cpp
    ${PROJECT_SOURCE_DIR}/server/AccessControl.cpp
    ${PROJECT_SOURCE_DIR}/server/ApiValues.cpp
    ${PROJECT_SOURCE_DIR}/server/AuthFile.cpp
    ${PROJECT_SOURCE_DIR}/server/LiveFeed.cpp
    ${PROJECT_SOURCE_DIR}/server/MetricsToken.cpp
    ${PROJECT_SOURCE_DIR}/server/PrivateFile.cpp
    ${PROJECT_SOURCE_DIR}/server/RemoteApi.cpp
    ${PROJECT_SOURCE_DIR}/server/WebRequests.cpp
)
target_include_directories(oru_fuzz_code PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(oru_fuzz_code
    PUBLIC oru_web_assets Boost::system Threads::Threads nlohmann_json::nlohmann_json OpenSSL::SSL
           OpenSSL::Crypto PkgConfig::LIBLO
    PRIVATE oru_warnings)

add_subdirectory(${PROJECT_SOURCE_DIR}/tests/fuzz ${CMAKE_BINARY_DIR}/tests/fuzz)
