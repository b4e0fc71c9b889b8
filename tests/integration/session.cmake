# The real `tavrin up` against the development control plane, each node in a network namespace
# of its own (needs root).
if(TARGET tavrin AND TARGET tavrin-devcontrol)
  foreach(case pin ca wrong_pin no_trust approval key_expiry revoke control_restart mesh
      subnet_router second_signal silent_dns)
    add_test(NAME session_${case}
      COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/session_test.sh ${case})
    set_tests_properties(session_${case} PROPERTIES
      ENVIRONMENT "TAVRIN=$<TARGET_FILE:tavrin>;DEVCONTROL=$<TARGET_FILE:tavrin-devcontrol>"
      TIMEOUT 180
      LABELS "integration;root")
  endforeach()
endif()
