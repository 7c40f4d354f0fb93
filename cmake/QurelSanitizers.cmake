# The test build runs under AddressSanitizer and UndefinedBehaviorSanitizer: every
# decoder and buffer path is exercised there before it meets network bytes.
#
# Its compile time is what CI pays (the tests themselves run in seconds), and code
# generation is most of it: the test build compiles at -O0, sanitizers kept. The header
# checks (the object libraries of qurel_check_headers, and the only object libraries here)
# are never run: they compile without sanitizers or debug info.
set(QUREL_HEADER_CHECK "$<STREQUAL:$<TARGET_PROPERTY:TYPE>,OBJECT_LIBRARY>")
if(QUREL_SANITIZE)
  add_compile_options(
    "$<$<NOT:${QUREL_HEADER_CHECK}>:-fsanitize=address,undefined;-fno-omit-frame-pointer;-fno-sanitize-recover=undefined>")
  add_link_options(-fsanitize=address,undefined)
endif()

set(CMAKE_C_FLAGS_DEBUG "-g -O0")
set(CMAKE_CXX_FLAGS_DEBUG "-g -O0")
add_compile_options("$<${QUREL_HEADER_CHECK}:-g0>")
