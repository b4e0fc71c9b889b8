# Two nodes without UDP between them talk through the relay, move to a direct path once one
# opens and recover from a relay outage (needs root).
if(TARGET tavrin AND TARGET tavrin-devcontrol)
  add_test(NAME relay_path COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/relay_path_test.sh)
  set_tests_properties(relay_path PROPERTIES
    ENVIRONMENT "TAVRIN=$<TARGET_FILE:tavrin>;DEVCONTROL=$<TARGET_FILE:tavrin-devcontrol>"
    TIMEOUT 300
    LABELS "integration;root")
endif()
