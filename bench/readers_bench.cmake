add_executable(readers_bench ${CMAKE_CURRENT_LIST_DIR}/readers_bench.cc)
target_link_libraries(readers_bench PRIVATE benchmark::benchmark moonquill_agent_graph)
