# The desktop panel in headless Chromium, driven over its DevTools pipe (needs root, Node.js and
# Debian's chromium, which scripts/setup installs). Screenshots land in tests/browser of the build.
if(TARGET tavrin AND TARGET tavrin-devcontrol)
  find_program(TAVRIN_NODE NAMES node nodejs)
  find_program(TAVRIN_CHROMIUM NAMES chromium)
  add_test(NAME desktop_panel_browser COMMAND bash ${CMAKE_SOURCE_DIR}/tests/browser/panel_test.sh)
  set_tests_properties(desktop_panel_browser PROPERTIES
    ENVIRONMENT "TAVRIN=$<TARGET_FILE:tavrin>;DEVCONTROL=$<TARGET_FILE:tavrin-devcontrol>;NODE=${TAVRIN_NODE};CHROMIUM=${TAVRIN_CHROMIUM};OUT_DIR=${CMAKE_BINARY_DIR}/tests/browser"
    TIMEOUT 300
    LABELS "integration;root")
endif()
