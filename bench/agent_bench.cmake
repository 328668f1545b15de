add_executable(agent_bench ${CMAKE_CURRENT_LIST_DIR}/agent_bench.cc)
target_link_libraries(agent_bench PRIVATE moonquill_agent_probe moonquill_agent_sign_test_keys moonquill_testing moonquill_url
                      benchmark::benchmark)
