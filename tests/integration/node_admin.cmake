# `tavrin node` against the development control plane's administration API over TLS, with two
# nodes in network namespaces (needs root).
if(TARGET tavrin AND TARGET tavrin-devcontrol)
  add_test(NAME node_admin COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/node_admin_test.sh)
  set_tests_properties(node_admin PROPERTIES
    ENVIRONMENT "TAVRIN=$<TARGET_FILE:tavrin>;DEVCONTROL=$<TARGET_FILE:tavrin-devcontrol>"
    TIMEOUT 180
    LABELS "integration;root")
endif()
