# portlogin stays resident beside every login on every port, so each
# instance should own as few pages as possible. The C++ runtime and the
# small helper libraries of the platform (setproctitle, the INI reader) are
# linked in statically, only the parts it uses, and unused sections are
# dropped: all instances then share nearly every page, and none maps a
# library it never calls.
if(TARGET portlogin)
  get_target_property(psv_portlogin_libs portlogin LINK_LIBRARIES)
  set_property(TARGET portlogin PROPERTY LINK_LIBRARIES
    -Wl,-Bstatic ${INIH_LIBRARIES} ${BSD_LIBRARIES} md -Wl,-Bdynamic ${psv_portlogin_libs})
  target_link_options(portlogin PRIVATE -static-libstdc++ -static-libgcc -Wl,--gc-sections -Wl,--as-needed)
endif()
