# modem_probe: GetModemState in a program that runs with the pty emulation
# preloaded (connect/tests/probe).
add_executable(modem_probe ${CMAKE_SOURCE_DIR}/connect/tests/probe/modem_probe.cpp)
psv_link(modem_probe connect)
if(TARGET test_connect)
  add_dependencies(test_connect modem_probe)
endif()

# The end-to-end tests run portconnect and portsrv; the tools are defined
# later in the configuration, so the dependency is added once it is complete.
function(psv_connect_tool_deps)
  foreach(t portconnect portsrv)
    if(TARGET ${t} AND TARGET test_connect)
      add_dependencies(test_connect ${t})
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL psv_connect_tool_deps)
