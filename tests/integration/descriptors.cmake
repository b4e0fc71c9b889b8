# The daemon and the control plane against clients that hang up early or arrive in bursts while
# the process is nearly out of descriptors (needs root).
if(TARGET tavrin AND TARGET tavrin-devcontrol)
  add_test(NAME descriptor_exhaustion COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/descriptors_test.sh)
  set_tests_properties(descriptor_exhaustion PROPERTIES
    ENVIRONMENT "TAVRIN=$<TARGET_FILE:tavrin>;DEVCONTROL=$<TARGET_FILE:tavrin-devcontrol>"
    TIMEOUT 180
    LABELS "integration;root")
endif()
