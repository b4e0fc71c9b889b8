# Two nodes behind two masquerading home routers that drop unsolicited packets reach a direct
# path through both NATs (needs root).
if(TARGET tavrin AND TARGET tavrin-devcontrol)
  add_test(NAME nat_traversal COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/nat_traversal_test.sh)
  set_tests_properties(nat_traversal PROPERTIES
    ENVIRONMENT "TAVRIN=$<TARGET_FILE:tavrin>;DEVCONTROL=$<TARGET_FILE:tavrin-devcontrol>"
    TIMEOUT 240
    LABELS "integration;root")
endif()
