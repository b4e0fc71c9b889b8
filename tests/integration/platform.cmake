add_executable(platform_netns_check ${CMAKE_CURRENT_LIST_DIR}/platform_netns_check.cc)
target_link_libraries(platform_netns_check PRIVATE tavrin_platform GTest::gtest_main GTest::gmock)
add_test(NAME platform_netns COMMAND ${CMAKE_CURRENT_LIST_DIR}/platform_netns.sh $<TARGET_FILE:platform_netns_check>)
set_tests_properties(platform_netns PROPERTIES TIMEOUT 120)
