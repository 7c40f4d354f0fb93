# A library's surface: every header of its include/ outside an internal/ directory, what the
# floor above it may include. The headers under an internal/ directory are public only so that
# the library's own tests, benchmarks and fuzz targets reach its machinery.
#
# qurel_surface_test(<library>)
#   The library's tests-surface/public_headers_test.cpp includes every surface header
#   (configuring fails when one is missing there) and is compiled, into <library>-tests, with a
#   stand-in for each internal header that fails the build when included: a surface header
#   that reaches the machinery, even through another header, does not compile. It is compiled
#   on its own, without a precompiled header, so that its light-headers guard sees what the
#   surface pulls in.
#
# qurel_surface_only(<target> <library directory>...)
#   Compiles <target>'s own sources with the stand-ins of those libraries' internal headers
#   (directories relative to the repository root): the target may include their surface only.

# Sets `var` to the directories of stand-ins for the internal headers of the libraries in
# `library_dirs`, one directory per library; a stand-in whose header left internal/ is removed.
function(qurel_internal_stand_ins var)
  set(dirs)
  foreach(library_dir IN LISTS ARGN)
    get_filename_component(library_dir ${library_dir} ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
    get_filename_component(library ${library_dir} NAME)
    set(stand_ins ${CMAKE_BINARY_DIR}/surface-stand-ins/${library})
    file(GLOB_RECURSE internal CONFIGURE_DEPENDS RELATIVE ${library_dir}/include ${library_dir}/include/*.hpp)
    list(FILTER internal INCLUDE REGEX "(^|/)internal/")
    file(GLOB_RECURSE stale RELATIVE ${stand_ins} ${stand_ins}/*.hpp)
    foreach(header IN LISTS stale)
      if(NOT header IN_LIST internal)
        file(REMOVE ${stand_ins}/${header})
      endif()
    endforeach()
    foreach(header IN LISTS internal)
      file(CONFIGURE OUTPUT ${stand_ins}/${header}
           CONTENT "#error \"${header} is internal to ${library}: include its surface only\"\n")
    endforeach()
    list(APPEND dirs ${stand_ins})
  endforeach()
  set(${var} ${dirs} PARENT_SCOPE)
endfunction()

function(qurel_surface_only target)
  qurel_internal_stand_ins(stand_ins ${ARGN})
  target_include_directories(${target} BEFORE PRIVATE ${stand_ins})
endfunction()

function(qurel_surface_test library)
  if(NOT QUREL_BUILD_TESTS)
    return()
  endif()
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  set(test ${dir}/tests-surface/public_headers_test.cpp)
  file(GLOB_RECURSE surface CONFIGURE_DEPENDS RELATIVE ${dir}/include ${dir}/include/*.hpp)
  list(FILTER surface EXCLUDE REGEX "(^|/)internal/")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${test})
  file(READ ${test} text)
  foreach(header IN LISTS surface)
    string(FIND "${text}" "#include <${header}>" listed)
    if(listed EQUAL -1)
      message(FATAL_ERROR "${test} must include the surface header ${header}")
    endif()
  endforeach()
  file(RELATIVE_PATH library_dir ${CMAKE_SOURCE_DIR} ${dir})
  set(check ${library}-surface)
  add_library(${check} OBJECT ${test})
  target_link_libraries(${check} PRIVATE ${library} qurel-test-support GTest::gtest)
  qurel_set_warnings(${check})
  qurel_surface_only(${check} ${library_dir})
  target_link_libraries(${library}-tests PRIVATE ${check})
endfunction()
