# The J2534 registration of an installed library: a diagnostic application on
# Linux finds pass-thru libraries through ~/.passthru/*.json. `cmake --install`
# writes the file for the installing user, naming the library at its installed
# path.
set(PELLORAN_REGISTRATION_NAME "Pelloran" CACHE STRING "NAME written into the J2534 registration files")
set(PELLORAN_REGISTRATION_VENDOR "Pelloran" CACHE STRING "VENDOR written into the J2534 registration files")

# The protocols both libraries serve, as the registration's boolean keys.
set(PELLORAN_REGISTRATION_PROTOCOLS
  CAN ISO15765 ISO9141 ISO14230 J1850PWM J1850VPW SCI_A_ENGINE SCI_A_TRANS SCI_B_ENGINE SCI_B_TRANS)

# pelloran_install_registration(<target> <file name>): after <target> is
# installed into <prefix>/lib, write ~/.passthru/<file name>.
function(pelloran_install_registration target fileName)
  install(CODE "
    set(PELLORAN_REGISTRATION_FILE \"${fileName}\")
    set(PELLORAN_REGISTRATION_LIBRARY \"\${CMAKE_INSTALL_PREFIX}/lib/$<TARGET_FILE_NAME:${target}>\")
    set(PELLORAN_REGISTRATION_NAME \"${PELLORAN_REGISTRATION_NAME}\")
    set(PELLORAN_REGISTRATION_VENDOR \"${PELLORAN_REGISTRATION_VENDOR}\")
    set(PELLORAN_REGISTRATION_PROTOCOLS \"${PELLORAN_REGISTRATION_PROTOCOLS}\")
    include(\"${CMAKE_CURRENT_FUNCTION_LIST_DIR}/WriteJ2534Registration.cmake\")
  ")
endfunction()
