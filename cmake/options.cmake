# Compiler flags shared by every target of the project.
add_compile_options(-Wall -Wextra)
if(TWK_WERROR)
  add_compile_options(-Werror)
endif()
# Asio's coroutine support is detected for g++ only; clang 14 needs the hint.
add_compile_definitions(ASIO_HAS_CO_AWAIT ASIO_NO_DEPRECATED)
# Asio decides between aligned_alloc and operator new from a macro of the
# standard library's headers, so a file that includes Asio first would take
# the other allocator than the rest of the program: the memory Asio recycles
# across files would then be freed by the wrong one. Decide once for all.
add_compile_definitions(ASIO_HAS_STD_ALIGNED_ALLOC)

if(TWK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(TWK_FUZZ)
  # Libraries are instrumented for coverage; only the fuzz targets link the fuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
