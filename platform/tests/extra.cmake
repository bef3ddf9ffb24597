# The tool tests run portctl, defined later in the configuration.
function(psv_platform_tool_deps)
  if(TARGET portctl AND TARGET test_platform)
    add_dependencies(test_platform portctl)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL psv_platform_tool_deps)
