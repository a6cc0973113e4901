# ORU_SANITIZER selects one sanitizer for the whole build: address (with undefined), undefined, thread.
set(ORU_SANITIZER "" CACHE STRING "Sanitizer build: address, undefined, thread or empty")
if(ORU_SANITIZER STREQUAL "address")
    set(_oru_san_flags -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(ORU_SANITIZER STREQUAL "undefined")
    set(_oru_san_flags -fsanitize=undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(ORU_SANITIZER STREQUAL "thread")
    set(_oru_san_flags -fsanitize=thread -fno-omit-frame-pointer)
    # Asio's fenced blocks use atomic_thread_fence, which GCC reports once per handler type under TSan.
    add_compile_options(-Wno-tsan)
elseif(NOT ORU_SANITIZER STREQUAL "")
    message(FATAL_ERROR "Unknown ORU_SANITIZER '${ORU_SANITIZER}'")
endif()
if(_oru_san_flags)
    # -O1, as the sanitizers' authors advise: at -O2 the instrumented templates of Boost.Beast take
    # twice as long to compile, for tests that spend their time waiting on sockets, not computing.
    add_compile_options(-O1 ${_oru_san_flags})
    add_link_options(${_oru_san_flags})
    add_compile_definitions(ORU_SANITIZER_BUILD=1)
endif()
