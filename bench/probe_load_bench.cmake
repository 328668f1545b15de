add_executable(probe_load ${CMAKE_CURRENT_LIST_DIR}/probe_load.cc)
target_link_libraries(probe_load PRIVATE moonquill_agent_probe moonquill_testing moonquill_base
  nlohmann_json::nlohmann_json)
add_dependencies(probe_load moonquill-agent)
target_compile_definitions(probe_load PRIVATE "MOONQUILL_AGENT_BINARY=\"$<TARGET_FILE:moonquill-agent>\"")
