# Links: mold where the machine has it (scripts/install-deps installs it). The test build links
# some eighty executables, each with most of the stack, its sanitizer data and compressed debug
# info; mold links one in a third of the CPU time GNU ld takes, and in parallel.
option(QUREL_MOLD "Link with mold when it is installed" ON)
find_program(QUREL_MOLD_PATH mold)
if(QUREL_MOLD AND QUREL_MOLD_PATH)
  add_link_options(-fuse-ld=mold)
  if(QUREL_CPU_LOG)
    # mold leaves its clean-up to a forked child, whose CPU time the launcher would not see.
    add_link_options(-Wl,--no-fork)
  endif()
endif()

# QUREL_CPU_LOG logs each link's CPU time too (QurelCcache puts the launcher before compiles).
if(QUREL_CPU_LOG)
  set(CMAKE_C_LINKER_LAUNCHER ${CMAKE_SOURCE_DIR}/scripts/cpu-time)
  set(CMAKE_CXX_LINKER_LAUNCHER ${CMAKE_SOURCE_DIR}/scripts/cpu-time)
endif()
