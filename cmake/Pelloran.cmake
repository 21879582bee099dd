# Pelloran: the device-manager program.
# Its box access, tasks and utilities (Kestrune/ without the window layer) are
# an object library that the unit tests link directly. The program target
# joins once the program start exists.
pkg_check_modules(LOG4CPLUS REQUIRED IMPORTED_TARGET log4cplus)
pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(LIBNM REQUIRED IMPORTED_TARGET libnm)

file(GLOB PELLORAN_DM_CORE CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/Kestrune/scanner/*.cpp
  ${PROJECT_SOURCE_DIR}/Kestrune/connection/*.cpp
  ${PROJECT_SOURCE_DIR}/Kestrune/session/*.cpp
  ${PROJECT_SOURCE_DIR}/Kestrune/task/*.cpp
  ${PROJECT_SOURCE_DIR}/Kestrune/schedule/*.cpp
  ${PROJECT_SOURCE_DIR}/Kestrune/utils/*.cpp)

add_library(pelloran_dm_core OBJECT ${PELLORAN_DM_CORE})
target_include_directories(pelloran_dm_core PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(pelloran_dm_core PUBLIC pelloran_common pelloran_platform
  PkgConfig::LOG4CPLUS PkgConfig::MINIZIP PkgConfig::ZLIB PkgConfig::CJSON PkgConfig::CURL PkgConfig::BLUEZ PkgConfig::LIBNM Threads::Threads)

# The serial-prefix file and the log configuration, read from the program's folder.
include(GNUInstallDirs)
foreach(file SerialPrefixes.json log4cplus.properties)
  configure_file(${PROJECT_SOURCE_DIR}/Kestrune/data/${file} ${CMAKE_BINARY_DIR}/${file} COPYONLY)
  install(FILES ${PROJECT_SOURCE_DIR}/Kestrune/data/${file} DESTINATION ${CMAKE_INSTALL_BINDIR})
endforeach()

# The window layer (core, headless and GTK backends, skins and languages).
add_subdirectory(${PROJECT_SOURCE_DIR}/Kestrune/ui ${CMAKE_BINARY_DIR}/Kestrune/ui)

# The program: its windows over the window layer, and the entry, which picks
# the GTK backend when there is a display.
add_library(pelloran_program STATIC
  ${PROJECT_SOURCE_DIR}/Kestrune/AppStart.cpp
  ${PROJECT_SOURCE_DIR}/Kestrune/ConfigWifiTask.cpp
  ${PROJECT_SOURCE_DIR}/Kestrune/DlgUpg.cpp
  ${PROJECT_SOURCE_DIR}/Kestrune/WifiConnectWnd.cpp)
target_link_libraries(pelloran_program PUBLIC pelloran_ui)
add_executable(Pelloran ${PROJECT_SOURCE_DIR}/Kestrune/main.cpp)
target_link_libraries(Pelloran PRIVATE pelloran_program pelloran_ui_gtk)
pelloran_ui_skin_beside(Pelloran)
install(TARGETS Pelloran RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
