# The development control plane as scripts and nodes meet it: the real executable, TLS with
# its printed pin, the admin interface over loopback HTTP.
add_executable(integration_devcontrol ${CMAKE_CURRENT_LIST_DIR}/devcontrol_test.cc)
target_link_libraries(integration_devcontrol PRIVATE tavrin_devcontrol_core tavrin_test_support GTest::gtest_main)
target_compile_definitions(integration_devcontrol PRIVATE DEVCONTROL_BIN="$<TARGET_FILE:tavrin-devcontrol>"
  TAVRIN_SERVER_BIN="$<TARGET_FILE:tavrin-server>"
  BOOST_PROCESS_USE_STD_FS)
add_dependencies(integration_devcontrol tavrin-devcontrol tavrin-server)
add_test(NAME devcontrol COMMAND integration_devcontrol)
set_tests_properties(devcontrol PROPERTIES TIMEOUT 120)
