add_executable(answer_memory ${CMAKE_CURRENT_LIST_DIR}/answer_memory.cc)
target_link_libraries(answer_memory PRIVATE moonquill_testing moonquill_base fmt::fmt)
add_dependencies(answer_memory moonquill)
target_compile_definitions(answer_memory PRIVATE "MOONQUILL_CLIENT_BINARY=\"$<TARGET_FILE:moonquill>\"")
