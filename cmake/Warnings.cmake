# Warnings for the project's own code (not for the JUCE module sources): the set JUCE recommends for
# GCC, as errors unless ORU_WERROR is off. Left out of that set: -Wzero-as-null-pointer-constant,
# which GCC raises at every call of an Asio function whose default arguments spell a null pointer 0.
option(ORU_WERROR "Treat the project's warnings as errors" ON)
add_library(oru_warnings INTERFACE)
target_compile_options(oru_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wstrict-aliasing -Wuninitialized
    -Wunused-parameter -Wsign-compare -Wunreachable-code
    -Wcast-align -Wno-implicit-fallthrough $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>
    -Wno-ignored-qualifiers
    -Wredundant-decls -Wno-strict-overflow
    $<$<COMPILE_LANGUAGE:CXX>:-Woverloaded-virtual -Wreorder>
    $<$<BOOL:${ORU_WERROR}>:-Werror>
    # A test fixture in an anonymous namespace is normal in a source file; in a batch of sources it is
    # no longer in the main file, and GCC would warn about every test derived from it.
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<BOOL:$<TARGET_PROPERTY:UNITY_BUILD>>>:-Wno-subobject-linkage>)

# Stricter checks, on GCC only (clang, which builds the fuzz tree, reads -Wshadow otherwise): no name
# that hides another, no silent change of sign. -Wswitch-enum stays off: the switches over the model's
# events handle a few of its fourteen kinds and would have to list all the others.
add_library(oru_strict_warnings INTERFACE)
target_compile_options(oru_strict_warnings INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wshadow;-Wsign-conversion>)
target_link_libraries(oru_warnings INTERFACE oru_strict_warnings)
