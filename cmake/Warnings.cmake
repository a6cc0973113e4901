# Warnings for the project's own code (not for the JUCE module sources): the set JUCE recommends for
# GCC, as errors unless ORU_WERROR is off. Left out of that set: -Wzero-as-null-pointer-constant,
# which GCC raises at every call of an Asio function whose default arguments spell a null pointer 0.
option(ORU_WERROR "Treat the project's warnings as errors" ON)
add_library(oru_warnings INTERFACE)
target_compile_options(oru_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wstrict-aliasing -Wuninitialized
    -Wunused-parameter -Wsign-compare -Wunreachable-code
    -Wcast-align -Wno-implicit-fallthrough -Wno-maybe-uninitialized
    -Wno-ignored-qualifiers
    -Wredundant-decls -Wno-strict-overflow
    $<$<COMPILE_LANGUAGE:CXX>:-Woverloaded-virtual -Wreorder>
    $<$<BOOL:${ORU_WERROR}>:-Werror>
    # A test fixture in an anonymous namespace is normal in a source file; in a batch of sources it is
    # no longer in the main file, and GCC would warn about every test derived from it.
    $<$<BOOL:$<TARGET_PROPERTY:UNITY_BUILD>>:-Wno-subobject-linkage>)

# Stricter checks, on GCC only (clang, which builds the fuzz tree, knows no -Wshadow=local): no local
# or lambda parameter that hides another name in its function, no silent change of sign. The local
# form of -Wshadow for now: headers of unit/ and link/ that most targets include still have
# constructors whose parameters are named after members. -Wswitch-enum stays off: the switches over
# the model's events handle a few of its fourteen kinds and would have to list all the others.
# The targets listed here, and the files that their folders' CMakeLists.txt give
# ORU_NOT_YET_STRICT_OPTIONS, do not get them yet: they are being brought in line separately.
set(ORU_NOT_YET_STRICT_TARGETS oru_unit oru_link oru_show oru_model_checker UnitTests LinkTests ShowTests)
set(ORU_NOT_YET_STRICT_OPTIONS "$<$<CXX_COMPILER_ID:GNU>:-Wno-shadow=local;-Wno-sign-conversion>")
add_library(oru_strict_warnings INTERFACE)
target_compile_options(oru_strict_warnings INTERFACE
    "$<$<AND:$<CXX_COMPILER_ID:GNU>,$<NOT:$<IN_LIST:$<TARGET_PROPERTY:NAME>,${ORU_NOT_YET_STRICT_TARGETS}>>>:-Wshadow=local;-Wsign-conversion>")
target_link_libraries(oru_warnings INTERFACE oru_strict_warnings)
