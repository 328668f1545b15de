add_executable(sql_bench ${CMAKE_CURRENT_LIST_DIR}/sql_bench.cc)
target_link_libraries(sql_bench PRIVATE moonquill_agent_graph_sqlparser benchmark::benchmark)
