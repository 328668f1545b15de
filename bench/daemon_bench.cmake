add_executable(daemon_bench ${CMAKE_CURRENT_LIST_DIR}/daemon_bench.cc)
target_link_libraries(daemon_bench PRIVATE moonquill_agent_probe moonquill_testing moonquill_base
  nlohmann_json::nlohmann_json benchmark::benchmark)
add_dependencies(daemon_bench moonquill-agent)
target_compile_definitions(daemon_bench PRIVATE "MOONQUILL_AGENT_BINARY=\"$<TARGET_FILE:moonquill-agent>\"")
