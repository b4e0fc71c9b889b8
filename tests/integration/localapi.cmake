# The daemon-client commands against the real daemon over its Unix socket (needs root).
if(TARGET tavrin AND TARGET tavrin-devcontrol)
  add_test(NAME localapi_commands COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/localapi_test.sh)
  set_tests_properties(localapi_commands PROPERTIES
    ENVIRONMENT "TAVRIN=$<TARGET_FILE:tavrin>;DEVCONTROL=$<TARGET_FILE:tavrin-devcontrol>;TAVRIN_BASH_COMPLETION=${TAVRIN_BASH_COMPLETION}"
    TIMEOUT 180
    COST 90  # seconds, so that a fresh clone's ctest starts it early (see soak.cmake)
    LABELS "integration;root")
endif()
