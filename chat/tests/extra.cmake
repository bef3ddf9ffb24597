# The chat tests run the engine in a child program too (chat_run), so that
# the pty modem-line emulation can be preloaded into it, and they start the
# login service for the modem answer tests.
add_executable(chat_run ${CMAKE_SOURCE_DIR}/chat/tests/run/chat_run.cpp)
psv_link(chat_run chat)
if(TARGET test_chat)
  add_dependencies(test_chat chat_run)
endif()
