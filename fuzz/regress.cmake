# Runs one fuzz target on its committed seeds and then for SECONDS more, from a fresh scratch
# corpus (WORK) so the seed folder is only read. Fails on any finding, or when seeds are missing.
# Usage: cmake -DFUZZER=<binary> -DSEEDS=<dir> -DWORK=<dir> -DSECONDS=<n> -P regress.cmake
file(GLOB seed_files ${SEEDS}/*)
if(NOT seed_files)
  message(FATAL_ERROR "no seeds in ${SEEDS}")
endif()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus ${WORK}/crashes)
# A fixed seed: the same mutations each run, so a failure here is a regression, not luck.
execute_process(COMMAND ${FUZZER} -seed=1 -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=2048
                        -artifact_prefix=${WORK}/crashes/ ${WORK}/corpus ${SEEDS}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${FUZZER}: finding (exit ${rc}); inputs in ${WORK}/crashes")
endif()
