# Two engines in two network namespaces: ping through the tunnel, then an inbound policy that
# drops the pings and counts them.
add_executable(engine_node ${CMAKE_CURRENT_LIST_DIR}/engine_node.cc)
target_link_libraries(engine_node PRIVATE tavrin_engine)
add_test(NAME integration_engine_filter
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/engine_filter_test.sh $<TARGET_FILE:engine_node>)
set_tests_properties(integration_engine_filter PROPERTIES TIMEOUT 120)
