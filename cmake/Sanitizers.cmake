# ORU_SANITIZER selects one sanitizer for the whole build: address (with undefined), undefined, thread.
set(ORU_SANITIZER "" CACHE STRING "Sanitizer build: address, undefined, thread or empty")
if(ORU_SANITIZER STREQUAL "address")
    set(_oru_san_flags -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(ORU_SANITIZER STREQUAL "undefined")
    set(_oru_san_flags -fsanitize=undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(ORU_SANITIZER STREQUAL "thread")
    set(_oru_san_flags -fsanitize=thread -fno-omit-frame-pointer)
    # Asio's fenced blocks use atomic_thread_fence, which GCC reports once per handler type under TSan.
    add_compile_options($<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
elseif(NOT ORU_SANITIZER STREQUAL "")
    message(FATAL_ERROR "Unknown ORU_SANITIZER '${ORU_SANITIZER}'")
endif()
if(_oru_san_flags)
    # The instrumented templates of Boost.Beast and Asio are what these builds spend their time on, and
    # the tests wait on sockets and timers rather than compute. scripts/test builds these trees with
    # clang, unoptimised: a third of the time GCC takes at -O1 (the level the sanitizers' authors
    # advise, kept for GCC: at -O0 GCC is hardly faster, and at -O2 twice as slow).
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        set(_oru_san_optimisation -O0)
    else()
        set(_oru_san_optimisation -O1)
    endif()
    set(ORU_SANITIZER_OPTIMIZATION ${_oru_san_optimisation} CACHE STRING "Optimisation level of a sanitizer build")
    add_compile_options(${ORU_SANITIZER_OPTIMIZATION} ${_oru_san_flags})
    add_link_options(${_oru_san_flags})
    add_compile_definitions(ORU_SANITIZER_BUILD=1)
endif()
