# modem_probe: GetModemState in a program that runs with the pty emulation
# preloaded (connect/tests/probe).
add_executable(modem_probe ${CMAKE_SOURCE_DIR}/connect/tests/probe/modem_probe.cpp)
psv_link(modem_probe connect)
if(TARGET test_connect)
  add_dependencies(test_connect modem_probe)
endif()
