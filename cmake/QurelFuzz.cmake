# Fuzz targets. Each target is one source defining LLVMFuzzerTestOneInput, with a seed corpus
# in fuzz/corpus/<name>/.
#  - Fuzz build (-DQUREL_FUZZ=ON, clang-16; see scripts/fuzz): <name>-fuzzer, a libFuzzer
#    program with AddressSanitizer and UndefinedBehaviorSanitizer, built by the target
#    `fuzzers`. Undefined behaviour stops the run as a crash does, so libFuzzer keeps the input
#    (as the test build's sanitizers stop a test); logging is off (fuzz/quiet_logs.cpp).
#    clang-16 needs __cpp_concepts raised to compile libstdc++ 12's std::expected.
#  - Test build: <name>-replay feeds every seed to the same function under the test build's
#    sanitizers, registered with CTest as fuzz-replay.<name>.
option(QUREL_FUZZ "Build the libFuzzer targets (clang-16 only)" OFF)

if(QUREL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "QUREL_FUZZ needs clang-16 (CXX=clang++-16): clang 14 cannot compile std::expected")
  endif()
  add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined
                      -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(fuzzers)
endif()

set(QUREL_FUZZ_CORPUS_DIR ${CMAKE_SOURCE_DIR}/fuzz/corpus)
# Operation-sequence targets include <FuzzedDataProvider.h>, plain C++ that clang-16 ships;
# both builds find it here (libclang-rt-16-dev), g++'s replay too.
set(QUREL_FUZZED_DATA_PROVIDER_DIR /usr/lib/llvm-16/lib/clang/16/include/fuzzer)

# qurel_fuzz_target(<name> SOURCE file DEPS libs...)
function(qurel_fuzz_target name)
  cmake_parse_arguments(ARG "" "SOURCE" "DEPS" ${ARGN})
  if(QUREL_FUZZ)
    add_executable(${name}-fuzzer ${ARG_SOURCE} ${CMAKE_SOURCE_DIR}/fuzz/quiet_logs.cpp)
    target_link_libraries(${name}-fuzzer PRIVATE ${ARG_DEPS} qurel-log)
    target_include_directories(${name}-fuzzer SYSTEM PRIVATE ${QUREL_FUZZED_DATA_PROVIDER_DIR})
    target_link_options(${name}-fuzzer PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzzers ${name}-fuzzer)
  elseif(QUREL_BUILD_TESTS)
    add_executable(${name}-replay ${ARG_SOURCE} ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(${name}-replay PRIVATE ${ARG_DEPS})
    target_include_directories(${name}-replay SYSTEM PRIVATE ${QUREL_FUZZED_DATA_PROVIDER_DIR})
    qurel_set_warnings(${name}-replay)
    add_test(NAME fuzz-replay.${name} COMMAND ${name}-replay ${QUREL_FUZZ_CORPUS_DIR}/${name})
    set_tests_properties(fuzz-replay.${name} PROPERTIES TIMEOUT ${QUREL_TEST_TIMEOUT_DEFAULT} LABELS fuzz)
  endif()
endfunction()
