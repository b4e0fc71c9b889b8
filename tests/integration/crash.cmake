# `tavrin up` killed again and again in a network namespace of its own (needs root); one case
# per host facility, so that they run side by side.
if(TARGET tavrin AND TARGET tavrin-devcontrol)
  foreach(case router resolver)
    add_test(NAME crash_cleanup_${case} COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/crash_test.sh ${case})
    set_tests_properties(crash_cleanup_${case} PROPERTIES
      ENVIRONMENT "TAVRIN=$<TARGET_FILE:tavrin>;DEVCONTROL=$<TARGET_FILE:tavrin-devcontrol>"
      TIMEOUT 240
      LABELS "integration;root")
  endforeach()
endif()
