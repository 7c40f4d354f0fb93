# qurel_library(<name> [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...] [PCH ...] [TEST_PCH ...]
#               [TEST_LABELS ...] [TEST_TIMEOUT seconds])
#
# Declares one library from the directory layout:
#   include/**/*.hpp  public headers (a header set, each checked to compile on its own:
#                     qurel_check_headers)
#   src/**/*.cpp      sources (none: the library is header-only, an INTERFACE target)
#   tests/*.cpp       one GoogleTest executable <name>-tests, registered with CTest
# PCH lists heavy headers to precompile for the library (Boost.Asio, nlohmann, spdlog).
set(QUREL_TEST_TIMEOUT_DEFAULT 120)

# Unity builds: the sources of a target are compiled in batches, each batch one translation
# unit, which saves the headers and the code generation the sources of a batch share. Every
# source must therefore be unity-safe: no file-local name (anonymous namespace, static) that
# another source of the same target also defines. Each unit compiles anew the templates and
# inline functions it uses (GoogleTest's and GoogleMock's most of all in tests), so that 16
# sources a batch compile in 10-20 % less CPU time than two batches of 8, for little more memory
# (the precompiled headers and the largest functions set a compile's peak).
option(QUREL_UNITY_BUILD "Compile the sources of each target in batches" ON)
set(QUREL_UNITY_BATCH_SIZE 16 CACHE STRING "Sources per unity batch")

function(qurel_library name)
  cmake_parse_arguments(ARG "" "TEST_TIMEOUT" "DEPS;PRIVATE_DEPS;TEST_DEPS;PCH;TEST_PCH;TEST_LABELS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${dir}/include/*.hpp)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/src/*.cpp)

  if(sources)
    add_library(${name} STATIC ${sources})
    target_sources(${name} PUBLIC FILE_SET HEADERS BASE_DIRS ${dir}/include FILES ${headers})
    target_include_directories(${name} PRIVATE ${dir}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    qurel_set_warnings(${name})
    qurel_unity(${name})
    if(ARG_PCH)
      target_precompile_headers(${name} PRIVATE ${ARG_PCH})
    endif()
    qurel_lock_analysis(${name})
  else()
    add_library(${name} INTERFACE)
    target_sources(${name} INTERFACE FILE_SET HEADERS BASE_DIRS ${dir}/include FILES ${headers})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(headers)
    qurel_check_headers(${name})
  endif()

  file(GLOB test_sources CONFIGURE_DEPENDS ${dir}/tests/*.cpp)
  if(QUREL_BUILD_TESTS AND test_sources)
    qurel_test(${name}-tests SOURCES ${test_sources} DEPS ${name} ${ARG_TEST_DEPS}
               PCH ${ARG_TEST_PCH} LABELS ${ARG_TEST_LABELS} TIMEOUT ${ARG_TEST_TIMEOUT})
  endif()
endfunction()

# qurel_check_headers(<target>)
# Checks that every header of the target's header set compiles on its own, as a user of the
# target includes it: one unit per header, holding only its include, in an object library
# <target>_header_check that takes the target's usage requirements. The units are parsed
# and checked but never compiled to code (scripts/syntax-only runs them with -fsyntax-only),
# which is all the check needs; parsing is nearly all of its cost. CMake's own header-set
# verification cannot do that: it makes its targets when the build is generated, out of
# reach of their flags. Target header_checks builds every library's check.
set(QUREL_SYNTAX_ONLY ${CMAKE_SOURCE_DIR}/scripts/syntax-only)
if(NOT TARGET header_checks)
  add_custom_target(header_checks)
endif()

function(qurel_check_headers target)
  get_target_property(headers ${target} HEADER_SET)
  get_target_property(bases ${target} HEADER_DIRS)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(units)
  foreach(header IN LISTS headers)
    get_filename_component(header ${header} ABSOLUTE BASE_DIR ${source_dir})
    set(included)
    foreach(base IN LISTS bases)
      get_filename_component(base ${base} ABSOLUTE BASE_DIR ${source_dir})
      file(RELATIVE_PATH relative ${base} ${header})
      if(NOT relative MATCHES "^\\.\\./")
        set(included ${relative})
        break()
      endif()
    endforeach()
    if(NOT included)
      message(FATAL_ERROR "${header} is in no base directory of ${target}'s header set")
    endif()
    set(unit ${CMAKE_CURRENT_BINARY_DIR}/${target}_header_check/${included}.cpp)
    file(CONFIGURE OUTPUT ${unit} CONTENT "#include <${included}>\n")
    list(APPEND units ${unit})
  endforeach()
  set(check ${target}_header_check)
  add_library(${check} OBJECT EXCLUDE_FROM_ALL ${units})
  target_link_libraries(${check} PRIVATE ${target})
  set(launcher ${QUREL_SYNTAX_ONLY} ${CMAKE_CXX_COMPILER_LAUNCHER})
  set_target_properties(${check} PROPERTIES CXX_COMPILER_LAUNCHER "${launcher}")
  add_dependencies(header_checks ${check})
endfunction()

# qurel_lock_analysis(<target>)
# Clang's lock analysis (scripts/thread-safety-check) of the target's production units as a
# build step of target lock_analysis, so that it runs beside the compiles and again only when
# what its units include changed. The step waits for the target, whose dependencies make the
# generated headers its units may include. One more step runs the check's canary and fails if
# a production unit of the compile database belongs to no target with a step of its own.
if(QUREL_BUILD_TESTS AND NOT TARGET lock_analysis)
  add_custom_target(lock_analysis)
  set(QUREL_LOCK_CHECK ${CMAKE_SOURCE_DIR}/scripts/thread-safety-check)
  set(QUREL_LOCK_LAUNCHER)
  if(QUREL_CPU_LOG)
    set(QUREL_LOCK_LAUNCHER ${CMAKE_SOURCE_DIR}/scripts/cpu-time)
  endif()
  cmake_language(DEFER CALL qurel_lock_analysis_canary)
endif()

function(qurel_lock_analysis target)
  if(NOT TARGET lock_analysis)
    return()
  endif()
  file(RELATIVE_PATH dir ${CMAKE_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR})
  # Relative to the build directory, where the step runs: the name the logs know it by.
  set(stamp ${dir}/lock-analysis/${target}.lock)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/${stamp}
    COMMAND ${QUREL_LOCK_LAUNCHER} ${QUREL_LOCK_CHECK} ${CMAKE_BINARY_DIR} --target ${target} -o ${stamp}
    DEPENDS ${target} ${QUREL_LOCK_CHECK} ${CMAKE_BINARY_DIR}/compile_commands.json
    DEPFILE ${CMAKE_BINARY_DIR}/${stamp}.d
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    COMMENT "Lock analysis of ${target}"
    VERBATIM)
  add_custom_target(${target}_lock_analysis DEPENDS ${CMAKE_BINARY_DIR}/${stamp})
  add_dependencies(lock_analysis ${target}_lock_analysis)
  set_property(GLOBAL APPEND PROPERTY QUREL_LOCK_TARGETS ${target})
endfunction()

function(qurel_lock_analysis_canary)
  get_property(targets GLOBAL PROPERTY QUREL_LOCK_TARGETS)
  list(JOIN targets "\n" lines)
  set(list ${CMAKE_BINARY_DIR}/lock-analysis/targets.txt)
  file(CONFIGURE OUTPUT ${list} CONTENT "${lines}\n")
  set(stamp lock-analysis/canary.lock)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/${stamp}
    COMMAND ${QUREL_LOCK_LAUNCHER} ${QUREL_LOCK_CHECK} ${CMAKE_BINARY_DIR} --canary --targets ${list} -o ${stamp}
    DEPENDS ${QUREL_LOCK_CHECK} ${list} ${CMAKE_BINARY_DIR}/compile_commands.json qurel-sync
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    COMMENT "Lock analysis: the canary, and every production unit has a step"
    VERBATIM)
  add_custom_target(lock_analysis_canary DEPENDS ${CMAKE_BINARY_DIR}/${stamp})
  add_dependencies(lock_analysis lock_analysis_canary)
endfunction()

# qurel_test(<name> SOURCES ... [DEPS ...] [PCH ...] [LABELS ...] [TIMEOUT seconds]
#            [ENVIRONMENT_MODIFICATION "VAR=op:value"])
# A GoogleTest executable whose cases CTest discovers when it runs (not at build time).
function(qurel_test name)
  # SERIAL: the cases run alone (scenarios whose time bounds a busy machine would eat).
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT;ENVIRONMENT_MODIFICATION" "SOURCES;DEPS;PCH;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT ${QUREL_TEST_TIMEOUT_DEFAULT})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  qurel_set_warnings(${name})
  qurel_unity(${name})
  qurel_test_pch(${name} DEPS ${ARG_DEPS} PCH ${ARG_PCH})
  # Before LABELS, whose value may be empty: an empty value last in the list is lost.
  set(environment)
  if(QUREL_SANITIZE)
    # GLib and GStreamer keep one-time allocations for the life of the process; our own leaks
    # are still reported.
    set(environment ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/lsan-gstreamer.supp")
  endif()
  if(ARG_ENVIRONMENT_MODIFICATION)
    list(APPEND environment ENVIRONMENT_MODIFICATION "${ARG_ENVIRONMENT_MODIFICATION}")
  endif()
  if(ARG_SERIAL)
    list(APPEND environment RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    # Listing runs when CTest starts, right after the build; one listing that outlived CMake's
    # 5 s default (it takes 0.1 s) once failed a whole run.
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    # A case that calls GTEST_SKIP (missing privilege, say) shows as skipped, not passed.
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]" ${environment} LABELS "${ARG_LABELS}")
endfunction()

# qurel_exit_test(<prefix> CHILD <source> TEST <source> DEPS ...)
# A test of a process's exit: the program <prefix>-child (built from CHILD, linked with DEPS)
# and the test program <prefix>-tests (built from TEST, linked with qurel-test-support), which
# finds the child's path in QUREL_EXIT_CHILD.
function(qurel_exit_test prefix)
  cmake_parse_arguments(ARG "" "CHILD;TEST" "DEPS" ${ARGN})
  add_executable(${prefix}-child ${ARG_CHILD})
  target_link_libraries(${prefix}-child PRIVATE ${ARG_DEPS})
  qurel_set_warnings(${prefix}-child)
  qurel_test(${prefix}-tests SOURCES ${ARG_TEST} DEPS qurel-test-support)
  target_compile_definitions(${prefix}-tests PRIVATE QUREL_EXIT_CHILD="$<TARGET_FILE:${prefix}-child>")
  add_dependencies(${prefix}-tests ${prefix}-child)
endfunction()

# qurel_test_pch(<test program> [DEPS ...] [PCH headers...])
# Precompiles GoogleTest, GoogleMock and the given headers once for every test program that
# asks for the same headers: the first asker's dependencies give the shared header's flags
# (a program whose flags do not fit fails on -Winvalid-pch, which warnings make an error).
function(qurel_test_pch name)
  cmake_parse_arguments(ARG "" "" "DEPS;PCH" ${ARGN})
  set(holder qurel-test-pch)
  if(ARG_PCH)
    string(MAKE_C_IDENTIFIER "${ARG_PCH}" suffix)
    string(REGEX REPLACE "_+" "-" suffix "${suffix}")
    string(REGEX REPLACE "^-|-$" "" suffix "${suffix}")
    string(APPEND holder "-${suffix}")
  endif()
  if(NOT TARGET ${holder})
    set(main ${CMAKE_BINARY_DIR}/test-pch/${holder}.cpp)
    file(CONFIGURE OUTPUT ${main} CONTENT "// Holds the precompiled header that test programs share.\nint main() { return 0; }\n")
    add_executable(${holder} ${main})
    if(ARG_PCH)
      target_link_libraries(${holder} PRIVATE ${ARG_DEPS})
    endif()
    target_link_libraries(${holder} PRIVATE GTest::gmock GTest::gtest)
    qurel_set_warnings(${holder})
    target_precompile_headers(${holder} PRIVATE <gtest/gtest.h> <gmock/gmock.h> ${ARG_PCH})
  endif()
  target_precompile_headers(${name} REUSE_FROM ${holder})
endfunction()

# qurel_unity(<target>): with QUREL_UNITY_BUILD, replaces the target's sources by batch units
# of QUREL_UNITY_BATCH_SIZE sources each. A batch includes its sources by their paths in the
# repository, found through -iquote <source root>, so that batch files read the same in every
# clone (ccache hits across clones) and the sources keep their own names in error locations.
#
# A directory lists in QUREL_UNITY_ALONE (paths relative to it) the sources that must be
# compiled on their own, say a test of what a header pulls in.
function(qurel_unity target)
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  foreach(path IN LISTS QUREL_UNITY_ALONE)
    get_filename_component(path ${path} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(REMOVE_ITEM sources ${path})
  endforeach()
  list(LENGTH sources count)
  if(NOT QUREL_UNITY_BUILD OR count LESS 2)
    return()
  endif()
  set(batches)
  set(content "")
  set(in_batch 0)
  set(index 0)
  foreach(source IN LISTS sources)
    get_filename_component(source ${source} ABSOLUTE)
    file(RELATIVE_PATH path ${CMAKE_SOURCE_DIR} ${source})
    string(APPEND content "#include \"${path}\"\n")
    math(EXPR in_batch "${in_batch} + 1")
    if(in_batch EQUAL QUREL_UNITY_BATCH_SIZE)
      set(batch ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${index}.cpp)
      file(CONFIGURE OUTPUT ${batch} CONTENT "${content}")
      list(APPEND batches ${batch})
      math(EXPR index "${index} + 1")
      set(content "")
      set(in_batch 0)
    endif()
  endforeach()
  if(in_batch GREATER 0)
    set(batch ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${index}.cpp)
    file(CONFIGURE OUTPUT ${batch} CONTENT "${content}")
    list(APPEND batches ${batch})
  endif()
  set_source_files_properties(${sources} PROPERTIES HEADER_FILE_ONLY ON)
  # g++ takes every source after a batch's first for a header, and then warns about each of
  # its classes (coroutine frames included) that holds a type of internal linkage.
  set_source_files_properties(${batches} PROPERTIES COMPILE_OPTIONS $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  target_sources(${target} PRIVATE ${batches})
  target_compile_options(${target} PRIVATE "SHELL:-iquote ${CMAKE_SOURCE_DIR}")
endfunction()

# Adds every directory matching the patterns that holds a CMakeLists.txt.
function(qurel_add_library_dirs)
  foreach(pattern ${ARGN})
    file(GLOB candidates LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${pattern})
    list(SORT candidates)
    foreach(candidate ${candidates})
      if(IS_DIRECTORY ${candidate} AND EXISTS ${candidate}/CMakeLists.txt)
        add_subdirectory(${candidate})
      endif()
    endforeach()
  endforeach()
endfunction()
