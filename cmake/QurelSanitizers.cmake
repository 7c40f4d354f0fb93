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

# Debug builds carry line tables (-g1): what the sanitizers' reports, backtraces and profilers
# read (functions, files, lines). Full debug info (-DQUREL_DEBUG_INFO=-g, for a debugger's view
# of variables and types) makes a test unit's object 15 % larger, its compile 4 % dearer and
# every link heavier.
set(QUREL_DEBUG_INFO "-g1" CACHE STRING "Debug info of Debug builds: -g1 (line tables) or -g (full)")
set(CMAKE_C_FLAGS_DEBUG "${QUREL_DEBUG_INFO} -O0")
set(CMAKE_CXX_FLAGS_DEBUG "${QUREL_DEBUG_INFO} -O0")
add_compile_options("$<${QUREL_HEADER_CHECK}:-g0>")

# What the test build leaves on disk: some eighty executables, each linking most of the stack
# with sanitizer data and debug info (24 GB in all before these settings, and growing
# with the code).
#  - Executables are not position independent: the sanitizer data then needs no dynamic
#    relocations (a quarter of each executable).
#  - Their debug sections are compressed (gdb and the sanitizers' symbolizer read them so).
#  - Static libraries are thin: they name their objects instead of holding second copies.
if(QUREL_SANITIZE)
  add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>"
                   -Wl,--compress-debug-sections=zlib)
  foreach(lang C CXX)
    set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
  endforeach()
endif()
