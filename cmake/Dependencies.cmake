# Every dependency comes from Debian's packages (scripts/deps installs them).
find_package(JUCE 7.0.5 CONFIG REQUIRED)   # called once, here
find_package(Boost 1.74 REQUIRED COMPONENTS system)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
