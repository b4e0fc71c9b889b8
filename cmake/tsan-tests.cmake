# The tests of the modules that run threads, for the ThreadSanitizer build (TAVRIN_TSAN).
enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)
foreach(name wg magicsock relay localapi desktop session client)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/unit/${name} ${CMAKE_BINARY_DIR}/tests/unit/${name})
endforeach()
# The relay server and the rest of the development control plane, over loopback.
include(${CMAKE_SOURCE_DIR}/tests/integration/relay.cmake)
include(${CMAKE_SOURCE_DIR}/tests/integration/devcontrol.cmake)
