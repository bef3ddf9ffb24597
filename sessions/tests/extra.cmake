# sess_probe: a session process the tests start (sessions/tests/probe).
add_executable(sess_probe ${CMAKE_SOURCE_DIR}/sessions/tests/probe/sess_probe.cpp)
psv_link(sess_probe sessions)
if(TARGET test_sessions)
  add_dependencies(test_sessions sess_probe)
endif()

# The end-to-end tests run portsrv and portctl; the tools are defined later
# in the configuration, so the dependency is added once it is complete.
function(psv_sessions_tool_deps)
  foreach(t portsrv portctl)
    if(TARGET ${t} AND TARGET test_sessions)
      add_dependencies(test_sessions ${t})
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL psv_sessions_tool_deps)
