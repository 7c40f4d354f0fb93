# The test build runs under AddressSanitizer and UndefinedBehaviorSanitizer: every
# decoder and buffer path is exercised there before it meets network bytes.
if(QUREL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Keep the sanitized test build quick to run: light optimisation, full debug info.
set(CMAKE_C_FLAGS_DEBUG "-g -O1")
set(CMAKE_CXX_FLAGS_DEBUG "-g -O1")
