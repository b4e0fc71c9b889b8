# Every program against clients that hang up early or arrive in bursts while its process is
# nearly out of descriptors (needs root).
if(TARGET tavrin AND TARGET tavrin-devcontrol AND TARGET tavrin-wg)
  add_test(NAME descriptor_exhaustion COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/descriptors_test.sh)
  set_tests_properties(descriptor_exhaustion PROPERTIES
    ENVIRONMENT "TAVRIN=$<TARGET_FILE:tavrin>;TAVRIN_WG=$<TARGET_FILE:tavrin-wg>;DEVCONTROL=$<TARGET_FILE:tavrin-devcontrol>"
    TIMEOUT 120
    LABELS "integration;root")
endif()
