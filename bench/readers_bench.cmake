add_executable(readers_bench ${CMAKE_CURRENT_LIST_DIR}/readers_bench.cc)
target_link_libraries(readers_bench PRIVATE benchmark::benchmark moonquill_agent_graph)
# The same readers over one given file, for figures beside other tools'.
add_executable(readers_driver ${CMAKE_CURRENT_LIST_DIR}/readers_driver.cc)
target_link_libraries(readers_driver PRIVATE moonquill_agent_graph)
