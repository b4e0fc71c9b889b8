# The soak's three-minute form: every fault kind once on the sanitizer build, with the goals of
# the long run (needs root). Long and busy (three nodes, iperf3, shaped links), so labelled for
# selection on its own. A node's RSS steps up by several MiB at the first faults that hit it and
# stays there; so soon after warm-up only gross growth is a failure. The sanitizer build's node
# settles near 60 MiB, so 25 % is about 15 MiB.
if(TARGET tavrin AND TARGET tavrin-devcontrol)
  add_test(NAME soak_short
    COMMAND bash ${CMAKE_SOURCE_DIR}/bench/soak.sh --duration 180 --fault-interval 20 --warmup 20
      --rss-growth 25 --build ${CMAKE_BINARY_DIR})
  # COST is its run time in seconds: without timings from an earlier run (a fresh clone) ctest
  # would start it among the last and leave the other job slot idle while it runs.
  set_tests_properties(soak_short PROPERTIES
    TIMEOUT 480
    COST 220
    LABELS "integration;root;soak")
endif()
# How the soak reads its logs: recovery times, paths, resources.
add_test(NAME soak_report COMMAND python3 ${CMAKE_SOURCE_DIR}/bench/soak_report_test.py)
