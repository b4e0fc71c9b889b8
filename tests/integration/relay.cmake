# The relay client against the development control plane's relay server over loopback.
add_executable(integration_relay ${CMAKE_CURRENT_LIST_DIR}/relay_loopback_test.cc)
target_link_libraries(integration_relay PRIVATE tavrin_devcontrol_core tavrin_relay tavrin_test_support GTest::gtest_main)
gtest_discover_tests(integration_relay DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120)
