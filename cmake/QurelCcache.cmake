# Use ccache when the machine has it: CI rebuilds from a fresh clone every run.
find_program(QUREL_CCACHE ccache)
if(QUREL_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${QUREL_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${QUREL_CCACHE})
  # Precompiled headers are only reusable by ccache when their timestamps are ignored.
  set(ENV{CCACHE_SLOPPINESS} "pch_defines,time_macros,include_file_mtime,include_file_ctime")
endif()
