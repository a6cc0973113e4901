# Test helpers: GoogleTest from Debian's libgtest-dev / libgmock-dev.
find_package(GTest REQUIRED)
include(GoogleTest)

# Tests never touch the real home folder: the file log and anything else per-user goes to the build tree.
set(ORU_TEST_HOME ${CMAKE_BINARY_DIR}/test-home)
file(MAKE_DIRECTORY ${ORU_TEST_HOME})
set(ORU_TEST_ENVIRONMENT "HOME=${ORU_TEST_HOME};XDG_CONFIG_HOME=${ORU_TEST_HOME}/.config")
# gtest_discover_tests flattens list values of its PROPERTIES, so each of its properties carries one
# entry only: HOME in ENVIRONMENT, the config folder as a modification.
set(ORU_DISCOVERED_TEST_ENVIRONMENT
    ENVIRONMENT "HOME=${ORU_TEST_HOME}"
    ENVIRONMENT_MODIFICATION "XDG_CONFIG_HOME=set:${ORU_TEST_HOME}/.config")

# oru_add_test(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>])
# One GoogleTest executable per subsystem, registered with CTest test by test. LIBS names the layers
# it tests: nothing is linked by default.
function(oru_add_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE oru_warnings GTest::gtest GTest::gmock ${ARG_LIBS})
    if(NOT ARG_LIBS MATCHES "GTest::gtest_main|gtest_main" AND NOT ARG_SOURCES MATCHES "(^|;|/)[A-Za-z]*[Mm]ain\\.cpp")
        target_link_libraries(${name} PRIVATE GTest::gtest_main)
    endif()
    gtest_discover_tests(${name}
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
        DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 300 ${ORU_DISCOVERED_TEST_ENVIRONMENT})
endfunction()
