# `cmake --install` lays out one self-contained program folder (the install
# prefix, /opt/kestrum by default): the program, its plug-ins and the libraries
# they load, all found beside each other through $ORIGIN, never through the
# build tree. The installation settings and the provisioned key files are the
# site's own: the example settings and an empty "keys" folder are installed
# for them.
#
#   KestrumGUI                        the program
#   libTavCore.so, libKylCore.so      core and wallet plug-ins
#   libkestrum_sqlcipher.so           the "SQLITECIPHER" SQL driver they use
#   libHLVAPI.so                      the fingerprint scanner library
#   libAzimuth.so                     the fiscal cash register's library
#   drivers/driver.printer.SerialPrinter.so
#   kestrum.ini.example               to be copied to kestrum.ini and filled in
#   keys/                             for the provisioned key files

set(KESTRUM_INSTALL_PROGRAMS KestrumGUI)
set(KESTRUM_INSTALL_LIBRARIES TavCore KylCore kestrum_sqlcipher HLVAPI Azimuth)
set(KESTRUM_INSTALL_DRIVERS driver_serialprinter)

foreach(target IN LISTS KESTRUM_INSTALL_PROGRAMS)
  if(TARGET ${target})
    install(TARGETS ${target} RUNTIME DESTINATION .)
  endif()
endforeach()
foreach(target IN LISTS KESTRUM_INSTALL_LIBRARIES)
  if(TARGET ${target})
    install(TARGETS ${target} LIBRARY DESTINATION . RUNTIME DESTINATION .)
  endif()
endforeach()
foreach(target IN LISTS KESTRUM_INSTALL_DRIVERS)
  if(TARGET ${target})
    install(TARGETS ${target} LIBRARY DESTINATION drivers)
  endif()
endforeach()

install(FILES "${PROJECT_SOURCE_DIR}/app/config/kestrum.ini.example" DESTINATION .
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The keys folder holds the site's keys: its owner's only.
install(DIRECTORY DESTINATION keys
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
