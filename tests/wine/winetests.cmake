# The Wine tests' registration, shared by tests/wine, tests/jvmdouble and
# tests/soak: one CTest test per script and configuration of KV_WINE_CONFIGS.

find_program(KV_PYTHON3 python3 REQUIRED)
set(KV_HARNESS ${CMAKE_SOURCE_DIR}/tests/wine/harness.py)

# The run directory of a configuration; its tests pass it on with these
# options and the configuration's name.
set(KV_WINE_RUN_ROOT ${CMAKE_BINARY_DIR}/tests/wine)
set(KV_WINE_TEST_OPTIONS
  --scmclient $<TARGET_FILE:scmclient>
  --ctrlevent $<TARGET_FILE:ctrlevent>
  --korvane $<TARGET_FILE:korvane>
  --korvane-em $<TARGET_FILE:korvane-em>
  --objdump ${CMAKE_OBJDUMP})

# kv_wine_configured_test(<test> <script> [NO_PREFIX] [ONLY <config>]
#                         [LABELS ...] [TIMEOUT s] [ARGS ...]):
# <script> as <test>.<config> for each configuration (the first alone when it
# needs no prefix; <config> alone with ONLY, when this build has it).
function(kv_wine_configured_test test script)
  cmake_parse_arguments(PARSE_ARGV 2 arg "NO_PREFIX" "ONLY;TIMEOUT" "LABELS;ARGS")
  set(configs ${KV_WINE_CONFIGS})
  if(arg_NO_PREFIX)
    list(GET configs 0 configs)
  endif()
  if(arg_ONLY)
    if(NOT arg_ONLY IN_LIST configs)
      return()
    endif()
    set(configs ${arg_ONLY})
  endif()
  if(NOT arg_LABELS)
    set(arg_LABELS wine)
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 300)
  endif()
  foreach(config IN LISTS configs)
    add_test(NAME ${test}.${config}
      COMMAND ${KV_PYTHON3} ${script} --config ${config}
              --run-dir ${KV_WINE_RUN_ROOT}/run-${config} ${KV_WINE_TEST_OPTIONS} ${arg_ARGS})
    set_tests_properties(${test}.${config} PROPERTIES LABELS "${arg_LABELS}" RUN_SERIAL TRUE
      TIMEOUT ${arg_TIMEOUT})
    if(NOT arg_NO_PREFIX)
      set_tests_properties(${test}.${config} PROPERTIES FIXTURES_REQUIRED wine_prefix.${config})
    endif()
  endforeach()
endfunction()

