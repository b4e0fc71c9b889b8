# The WireGuard device in network namespaces: against Debian's wireguard-go and itself.
foreach(peer go tavrin)
  add_test(NAME wg_interop_${peer}
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/wg_interop.sh $<TARGET_FILE:tavrin-wg> ${peer})
  add_test(NAME wg_rekey_${peer}
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/wg_rekey.sh $<TARGET_FILE:tavrin-wg> ${peer})
  set_tests_properties(wg_interop_${peer} wg_rekey_${peer} PROPERTIES TIMEOUT 120)
endforeach()
add_test(NAME wg_ipv6 COMMAND ${CMAKE_CURRENT_LIST_DIR}/wg_ipv6.sh $<TARGET_FILE:tavrin-wg>)
set_tests_properties(wg_ipv6 PROPERTIES TIMEOUT 120)
add_test(NAME wg_uapi_fds COMMAND ${CMAKE_CURRENT_LIST_DIR}/wg_uapi_fds.sh $<TARGET_FILE:tavrin-wg>)
set_tests_properties(wg_uapi_fds PROPERTIES TIMEOUT 120)
