# Named sets of targets, so a script builds what it starts and no more (the
# whole tree, with every suite and benchmark, is several times larger):
#
#   kestrum_program   the program folder an installation lays out (the
#                     program, its plug-ins, the libraries they load, the
#                     serial printer driver)
#   kestrum_tryout    what scripts/run.sh starts without a site's settings:
#                     the program, its plug-ins and libraries, the local test
#                     peer and the printer emulator (the try-out's printer;
#                     the serial printer driver is not copied into its
#                     program folder, so it is not built for it)
#
# Included after every folder was added; a target that a partial tree lacks
# is left out.
add_custom_target(kestrum_program)
foreach(target IN LISTS KESTRUM_INSTALL_PROGRAMS KESTRUM_INSTALL_LIBRARIES KESTRUM_INSTALL_DRIVERS)
  if(TARGET ${target})
    add_dependencies(kestrum_program ${target})
  endif()
endforeach()

add_custom_target(kestrum_tryout)
foreach(target IN LISTS KESTRUM_INSTALL_PROGRAMS KESTRUM_INSTALL_LIBRARIES
                   ITEMS firstrun_test_peer driver_printeremulator)
  if(TARGET ${target})
    add_dependencies(kestrum_tryout ${target})
  endif()
endforeach()
