# Compiler launchers. ccache, when the machine has it: CI rebuilds from a fresh clone every
# run. Its settings travel with each compile (the configure step's environment never reaches
# the compiles):
#  - sloppiness: precompiled headers are reusable only when their timestamps are ignored;
#  - base_dir: paths inside the source tree reach the compiler relative to the build
#    directory, so that a clone in another directory hits the same entries. The root
#    CMakeLists.txt maps those relative paths too (-ffile-prefix-map), so that source
#    locations in error texts stay relative to the repository.
# QUREL_CPU_LOG puts scripts/cpu-time in front: it logs each step's CPU time in .cpu_log, which
# scripts/build-cost reads (configure with CCACHE_DISABLE=1 in the build's environment, or
# without ccache, to measure compiles rather than cache look-ups).
option(QUREL_CPU_LOG "Log each compile's CPU time for scripts/build-cost" OFF)
find_program(QUREL_CCACHE ccache)

set(QUREL_LAUNCHER)
if(QUREL_CPU_LOG)
  list(APPEND QUREL_LAUNCHER ${CMAKE_SOURCE_DIR}/scripts/cpu-time)
endif()
if(QUREL_CCACHE)
  list(APPEND QUREL_LAUNCHER /usr/bin/env
       CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
       CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
       ${QUREL_CCACHE})
endif()
if(QUREL_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER ${QUREL_LAUNCHER})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${QUREL_LAUNCHER})
endif()
