# The repeated-run collector, its progress bar, and the curl command's
# reading of curl and its tasks: a library of their own until the client
# library joins them.
add_library(moonquill_cli_collector STATIC collector.cc progress.cc http_head.cc curl_output.cc curl_series.cc)
target_link_libraries(moonquill_cli_collector
  PUBLIC moonquill_base moonquill_url
  PRIVATE moonquill_agent_app moonquill_agent_http moonquill_agent_log fmt::fmt)

if(MOONQUILL_BUILD_TESTS)
  add_executable(moonquill-collector-test-child collector_test_child.cc)
endif()
moonquill_add_test(moonquill_cli_collector_test
  SOURCES collector_test.cc progress_test.cc curl_output_test.cc curl_series_test.cc
  LIBS moonquill_cli_collector moonquill_agent_app moonquill_agent_http moonquill_agent_log moonquill_testing)
if(MOONQUILL_BUILD_TESTS)
  add_dependencies(moonquill_cli_collector_test moonquill-collector-test-child)
  target_compile_definitions(moonquill_cli_collector_test PRIVATE
    "COLLECTOR_CHILD=\"$<TARGET_FILE:moonquill-collector-test-child>\"")
endif()
