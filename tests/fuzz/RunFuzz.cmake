# Runs the fuzz target: first every regression input once, then fuzzing for
# SECONDS from the fixtures and the corpus kept in the build tree.
file(MAKE_DIRECTORY ${CORPUS})
file(GLOB seeds ${SEEDS}/*.class ${SEEDS}/jdk25/*.class)
foreach(s IN LISTS seeds)
  get_filename_component(n ${s} NAME)
  if(NOT EXISTS ${CORPUS}/${n})
    file(COPY ${s} DESTINATION ${CORPUS})
  endif()
endforeach()
file(GLOB regressions ${REGRESSIONS}/*)
list(FILTER regressions EXCLUDE REGEX "README")
if(regressions)
  execute_process(COMMAND ${FUZZ} -close_fd_mask=3 ${regressions} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "a regression input fails again (${rc})")
  endif()
endif()
execute_process(COMMAND ${FUZZ} -max_total_time=${SECONDS} -close_fd_mask=3 -max_len=65536
                        -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 -artifact_prefix=${ARTIFACTS}/ ${CORPUS}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the fuzz target found a failing input (${rc}); the crash-* file above is its reproducer: add it to tests/fuzz/regressions")
endif()
