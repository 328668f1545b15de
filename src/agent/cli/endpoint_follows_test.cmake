# The client's default endpoint follows the collector's URL unless it is
# given, also when one build folder is configured again and again.
#   cmake -DSOURCE_DIR=<project> -DSCRATCH_DIR=<folder> -DGENERATOR=<gen> -P endpoint_follows_test.cmake
# Configures the programs alone (no tests, no benchmarks) in SCRATCH_DIR,
# which it empties first.
foreach(var SOURCE_DIR SCRATCH_DIR GENERATOR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${SCRATCH_DIR}")
set(failures 0)

# Configures the scratch folder with the given arguments.
function(configure)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${SCRATCH_DIR}" -G "${GENERATOR}"
            -DMOONQUILL_BUILD_TESTS=OFF -DMOONQUILL_BUILD_BENCH=OFF ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "configuring with ${ARGN} failed:\n${out}")
  endif()
endfunction()

# Checks that the cache holds `agent` and `client` and that the client's
# settings are compiled with `client`.
function(expect step agent client)
  file(STRINGS "${SCRATCH_DIR}/CMakeCache.txt" collector REGEX "^MOONQUILL_COLLECTOR_URL:")
  file(STRINGS "${SCRATCH_DIR}/CMakeCache.txt" endpoint REGEX "^MOONQUILL_API_ENDPOINT:")
  file(READ "${SCRATCH_DIR}/compile_commands.json" commands)
  string(FIND "${commands}" "-DMOONQUILL_API_ENDPOINT=\\\\\\\"${client}\\\\\\\"" compiled)
  if(NOT collector STREQUAL "MOONQUILL_COLLECTOR_URL:STRING=${agent}"
     OR NOT endpoint STREQUAL "MOONQUILL_API_ENDPOINT:STRING=${client}" OR compiled EQUAL -1)
    message(SEND_ERROR "${step}: want collector ${agent} and endpoint ${client} (compiled in), "
                       "have '${collector}', '${endpoint}' (compiled in: ${compiled})")
    math(EXPR n "${failures} + 1")
    set(failures ${n} PARENT_SCOPE)
  endif()
endfunction()

# One configure of the scratch folder, then what it must hold: the
# collector's URL and the client's endpoint. Each row goes on from the one
# before it; "-" configures with no setting.
function(step name setting agent client)
  if(setting STREQUAL "-")
    configure()
  else()
    configure("${setting}")
  endif()
  expect("${name}" "${agent}" "${client}")
  set(failures ${failures} PARENT_SCOPE)
endfunction()

set(one https://one.example.invalid)
set(two https://two.example.invalid)
set(api https://api.example.invalid)
step("defaults" - https://moonquill.invalid https://moonquill.invalid)
step("collector set on a second configure" -DMOONQUILL_COLLECTOR_URL=${one} ${one} ${one})
step("collector changed" -DMOONQUILL_COLLECTOR_URL=${two} ${two} ${two})
step("configured again without settings" - ${two} ${two})
step("endpoint given" -DMOONQUILL_API_ENDPOINT=${api} ${two} ${api})
step("collector changed after the endpoint was given" -DMOONQUILL_COLLECTOR_URL=${one} ${one} ${api})
step("collector set to the given endpoint" -DMOONQUILL_COLLECTOR_URL=${api} ${api} ${api})
step("a given endpoint stays given when the collector passes by it" -DMOONQUILL_COLLECTOR_URL=${two} ${two} ${api})
step("endpoint no longer given" -UMOONQUILL_API_ENDPOINT ${two} ${two})
step("collector changed once more" -DMOONQUILL_COLLECTOR_URL=${one} ${one} ${one})

file(REMOVE_RECURSE "${SCRATCH_DIR}")
configure(-DMOONQUILL_COLLECTOR_URL=${one} -DMOONQUILL_API_ENDPOINT=${api})
expect("both given on the first configure" ${one} ${api})
step("collector changed after both were given" -DMOONQUILL_COLLECTOR_URL=${two} ${two} ${api})

file(REMOVE_RECURSE "${SCRATCH_DIR}")
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} step(s) failed")
endif()
