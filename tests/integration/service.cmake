# The systemd unit that `install` writes, its command line run by hand in a network namespace
# against the development control plane, with a notify socket listening (needs root).
if(TARGET tavrin AND TARGET tavrin-devcontrol)
  add_executable(service_scratch_install ${CMAKE_CURRENT_LIST_DIR}/service_scratch_install.cc)
  target_link_libraries(service_scratch_install PRIVATE tavrin_cli)
  add_test(NAME service_unit_by_hand COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/service_unit_test.sh)
  set_tests_properties(service_unit_by_hand PROPERTIES
    ENVIRONMENT "TAVRIN=$<TARGET_FILE:tavrin>;DEVCONTROL=$<TARGET_FILE:tavrin-devcontrol>;INSTALL_HELPER=$<TARGET_FILE:service_scratch_install>"
    TIMEOUT 120
    LABELS "integration;root")
endif()
