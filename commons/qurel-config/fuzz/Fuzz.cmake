# The JSON5 reader's fuzz target.
# - The g++ test build replays the seed corpus under the sanitizers (a CTest test).
# - A clang-16 build makes the libFuzzer target:
#     cmake -S . -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
#       -DCMAKE_CXX_FLAGS="-D__cpp_concepts=202002L -Wno-macro-redefined" -DQUREL_SANITIZE=ON \
#       -DQUREL_BUILD_TESTS=OFF -DQUREL_CONFIG_FUZZ=ON
#     cmake --build build/fuzz --target qurel-config-fuzz-json5
#     build/fuzz/commons/qurel-config/qurel-config-fuzz-json5 commons/qurel-config/fuzz/corpus/json5_parse
set(fuzz_dir ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
option(QUREL_CONFIG_FUZZ "Build the libFuzzer target of the JSON5 reader (clang only)" OFF)

if(QUREL_BUILD_TESTS)
  add_executable(qurel-config-fuzz-json5-replay ${fuzz_dir}/json5_parse.cpp ${fuzz_dir}/replay_main.cpp)
  target_link_libraries(qurel-config-fuzz-json5-replay PRIVATE qurel-config)
  qurel_set_warnings(qurel-config-fuzz-json5-replay)
  add_test(NAME qurel-config-fuzz-json5-replay
           COMMAND qurel-config-fuzz-json5-replay ${fuzz_dir}/corpus/json5_parse)
endif()

if(QUREL_CONFIG_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUREL_CONFIG_FUZZ needs clang (clang++-16)")
  endif()
  target_compile_options(qurel-config PRIVATE -fsanitize=fuzzer-no-link)
  add_executable(qurel-config-fuzz-json5 ${fuzz_dir}/json5_parse.cpp)
  target_link_libraries(qurel-config-fuzz-json5 PRIVATE qurel-config)
  target_compile_options(qurel-config-fuzz-json5 PRIVATE -fsanitize=fuzzer)
  target_link_options(qurel-config-fuzz-json5 PRIVATE -fsanitize=fuzzer)
endif()
