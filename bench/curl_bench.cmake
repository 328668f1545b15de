add_executable(curl_bench ${CMAKE_CURRENT_LIST_DIR}/curl_bench.cc)
target_link_libraries(curl_bench PRIVATE moonquill_cli moonquill_agent_log moonquill_testing moonquill_base)
add_dependencies(curl_bench moonquill-page-server)
target_compile_definitions(curl_bench PRIVATE "PAGE_SERVER_BINARY=\"$<TARGET_FILE:moonquill-page-server>\"")
