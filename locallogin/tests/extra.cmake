# These tests change machine-wide things (PAM service files, the test user,
# /bin/login sessions on ptys): none may run beside another test.
if(TARGET test_locallogin)
  psv_tests_run_alone(locallogin)
endif()
