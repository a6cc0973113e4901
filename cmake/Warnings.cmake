# Warnings for the project's own code (not for the JUCE module sources).
add_library(oru_warnings INTERFACE)
target_compile_options(oru_warnings INTERFACE -Wall -Wextra)
