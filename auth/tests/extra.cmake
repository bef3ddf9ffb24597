# These tests change machine-wide things (PAM service files, the test user,
# /bin/login sessions on ptys): none may run beside another test.
if(TARGET test_auth)
  # The tests check stored passwords with crypt().
  target_link_libraries(test_auth PRIVATE crypt)
  # One test installs the example service file of etc/pam.d.
  target_compile_definitions(test_auth PRIVATE PSV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  psv_tests_run_alone(auth)
endif()
