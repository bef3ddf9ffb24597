# sess_probe: a session process the tests start (sessions/tests/probe).
add_executable(sess_probe ${CMAKE_SOURCE_DIR}/sessions/tests/probe/sess_probe.cpp)
psv_link(sess_probe sessions)
if(TARGET test_sessions)
  add_dependencies(test_sessions sess_probe)
endif()
