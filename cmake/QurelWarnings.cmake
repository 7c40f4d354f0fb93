# One warning set for our own targets (not for third-party code compiled in-tree).
set(QUREL_WARNING_FLAGS -Wall -Wextra -Wpedantic)
if(QUREL_WERROR)
  list(APPEND QUREL_WARNING_FLAGS -Werror)
endif()

function(qurel_set_warnings target)
  target_compile_options(${target} PRIVATE ${QUREL_WARNING_FLAGS})
endfunction()
