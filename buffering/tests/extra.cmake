# The end-to-end tests run portsrv and portctl; the tools are defined later
# in the configuration, so the dependency is added once it is complete.
function(psv_buffering_tool_deps)
  foreach(t portsrv portctl)
    if(TARGET ${t} AND TARGET test_buffering)
      add_dependencies(test_buffering ${t})
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL psv_buffering_tool_deps)
