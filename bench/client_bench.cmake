add_executable(client_bench ${CMAKE_CURRENT_LIST_DIR}/client_bench.cc)
target_link_libraries(client_bench PRIVATE benchmark::benchmark moonquill_cli moonquill_testing)
add_dependencies(client_bench moonquill)
target_compile_definitions(client_bench PRIVATE "MOONQUILL_CLIENT_BINARY=\"$<TARGET_FILE:moonquill>\"")
