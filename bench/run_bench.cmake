add_executable(run_bench ${CMAKE_CURRENT_LIST_DIR}/run_bench.cc)
target_link_libraries(run_bench PRIVATE moonquill_agent_probe moonquill_agent_graph moonquill_agent_sign_test_keys
  moonquill_testing moonquill_base nlohmann_json::nlohmann_json benchmark::benchmark)
add_dependencies(run_bench moonquill)
target_compile_definitions(run_bench PRIVATE "MOONQUILL_CLIENT_BINARY=\"$<TARGET_FILE:moonquill>\"")
