add_executable(dns_fixture ${CMAKE_CURRENT_LIST_DIR}/dns_fixture.cc)
target_link_libraries(dns_fixture PRIVATE tavrin_dns dns_test_upstream)
add_test(NAME dns_dig COMMAND ${CMAKE_CURRENT_LIST_DIR}/dns_dig_test.sh $<TARGET_FILE:dns_fixture>)
set_tests_properties(dns_dig PROPERTIES TIMEOUT 120)
