# qurel_library(<name> [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...] [PCH ...] [TEST_PCH ...]
#               [TEST_LABELS ...] [TEST_TIMEOUT seconds])
#
# Declares one library from the directory layout:
#   include/**/*.hpp  public headers (a header set, each checked to compile on its own)
#   src/**/*.cpp      sources (none: the library is header-only, an INTERFACE target)
#   tests/*.cpp       one GoogleTest executable <name>-tests, registered with CTest
# PCH lists heavy headers to precompile for the library (Boost.Asio, nlohmann, spdlog).
set(QUREL_TEST_TIMEOUT_DEFAULT 120)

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
    if(ARG_PCH)
      target_precompile_headers(${name} PRIVATE ${ARG_PCH})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_sources(${name} INTERFACE FILE_SET HEADERS BASE_DIRS ${dir}/include FILES ${headers})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(headers)
    set_target_properties(${name} PROPERTIES VERIFY_INTERFACE_HEADER_SETS ON)
  endif()

  file(GLOB test_sources CONFIGURE_DEPENDS ${dir}/tests/*.cpp)
  if(QUREL_BUILD_TESTS AND test_sources)
    qurel_test(${name}-tests SOURCES ${test_sources} DEPS ${name} ${ARG_TEST_DEPS}
               PCH ${ARG_TEST_PCH} LABELS ${ARG_TEST_LABELS} TIMEOUT ${ARG_TEST_TIMEOUT})
  endif()
endfunction()

# qurel_test(<name> SOURCES ... [DEPS ...] [PCH ...] [LABELS ...] [TIMEOUT seconds])
# A GoogleTest executable whose cases CTest discovers when it runs (not at build time).
function(qurel_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;PCH;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT ${QUREL_TEST_TIMEOUT_DEFAULT})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  qurel_set_warnings(${name})
  target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <gmock/gmock.h> ${ARG_PCH})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    # A case that calls GTEST_SKIP (missing privilege, say) shows as skipped, not passed.
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]" LABELS "${ARG_LABELS}")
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
