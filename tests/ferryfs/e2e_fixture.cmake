# The end-to-end tests run the installed ferrycp.
foreach(_t IN LISTS test_ferryfs_e2e_TESTS)
  set_tests_properties("${_t}" PROPERTIES FIXTURES_REQUIRED ferrycp_installed)
endforeach()
