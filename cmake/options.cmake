# Compiler flags shared by every target of the project.
add_compile_options(-Wall -Wextra)
if(TWK_WERROR)
  add_compile_options(-Werror)
endif()
# Asio's coroutine support is detected for g++ only; clang 14 needs the hint.
# Its aligned allocation is detected from a libstdc++ macro that is not yet
# defined when an asio header comes before every standard header, so one
# file would free with free() what another allocated with operator new:
# stated once here, every file agrees.
add_compile_definitions(ASIO_HAS_CO_AWAIT ASIO_NO_DEPRECATED ASIO_HAS_STD_ALIGNED_ALLOC=1)

if(TWK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(TWK_FUZZ)
  # Libraries are instrumented for coverage; only the fuzz targets link the fuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
