# Recovery of a running mesh after the underlay changes (needs root). The cases are independent
# and long (up to two minutes, mostly waiting), so each is its own test for ctest to run in parallel.
if(TARGET tavrin AND TARGET tavrin-devcontrol)
  foreach(case address link sleep control_drop)
    add_test(NAME netchange_${case}
      COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/netchange_test.sh ${case})
    set_tests_properties(netchange_${case} PROPERTIES
      ENVIRONMENT "TAVRIN=$<TARGET_FILE:tavrin>;DEVCONTROL=$<TARGET_FILE:tavrin-devcontrol>"
      TIMEOUT 240
      LABELS "integration;root")
  endforeach()
endif()
