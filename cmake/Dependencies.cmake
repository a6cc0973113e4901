# Every dependency comes from Debian's packages (scripts/deps installs them).
find_package(JUCE 7.0.5 CONFIG REQUIRED)   # called once, here
find_package(Boost 1.74 REQUIRED COMPONENTS system)
# What Boost's targets define, for every target alike: one precompiled header serves them all
# (cmake/PrecompiledHeaders.cmake), and GCC takes it only where these macros are the same.
add_compile_definitions(BOOST_ALL_NO_LIB BOOST_SYSTEM_DYN_LINK)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
