# These tests change machine-wide things (PAM service files, the test user,
# /bin/login sessions on ptys): none may run beside another test. The
# discovered test names are only known when ctest runs, so a ctest script
# marks them after the discovery script has listed them.
if(TARGET test_auth)
  # The tests check stored passwords with crypt().
  target_link_libraries(test_auth PRIVATE crypt)
  # One test installs the example service file of etc/pam.d.
  target_compile_definitions(test_auth PRIVATE PSV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set(psv_serial_script ${CMAKE_CURRENT_BINARY_DIR}/test_auth_serial.cmake)
  file(WRITE ${psv_serial_script}
    "if(test_auth_TESTS)\n  set_tests_properties(\${test_auth_TESTS} PROPERTIES RUN_SERIAL TRUE)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${psv_serial_script})
endif()
