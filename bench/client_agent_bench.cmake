add_executable(client_agent_bench ${CMAKE_CURRENT_LIST_DIR}/client_agent_bench.cc)
target_link_libraries(client_agent_bench PRIVATE moonquill_agent_probe moonquill_testing moonquill_base
  nlohmann_json::nlohmann_json benchmark::benchmark)
add_dependencies(client_agent_bench moonquill)
target_compile_definitions(client_agent_bench PRIVATE "MOONQUILL_CLIENT_BINARY=\"$<TARGET_FILE:moonquill>\"")
