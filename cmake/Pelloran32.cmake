# libPelloran32.so: the J2534 04.04 library.
# The classes are an object library that unit tests link directly; the load
# and unload hooks and the exported functions (Vantrel/Entry*.cpp,
# Vantrel/Export*.cpp) go only into the shared library.
file(GLOB_RECURSE PELLORAN32_ALL CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/Vantrel/*.cpp
  ${PROJECT_SOURCE_DIR}/Src/*.cpp)
set(PELLORAN32_CORE ${PELLORAN32_ALL})
list(FILTER PELLORAN32_CORE EXCLUDE REGEX "/Vantrel/(Entry|Export)[^/]*\\.cpp$")
set(PELLORAN32_EXPORTS ${PELLORAN32_ALL})
list(FILTER PELLORAN32_EXPORTS INCLUDE REGEX "/Vantrel/Export[^/]*\\.cpp$")
set(PELLORAN32_ENTRY ${PELLORAN32_ALL})
list(FILTER PELLORAN32_ENTRY INCLUDE REGEX "/Vantrel/Entry[^/]*\\.cpp$")

add_library(pelloran32_core OBJECT ${PELLORAN32_CORE})
target_include_directories(pelloran32_core PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(pelloran32_core PUBLIC pelloran_common pelloran_platform
  spdlog::spdlog fmt::fmt PkgConfig::LIBUSB PkgConfig::BLUEZ PkgConfig::CJSON PkgConfig::CURL
  Threads::Threads ${CMAKE_DL_LIBS})

# The load hook's object is linked last: initialisers run in link order, so
# every other object's statics are ready when the hook builds the library's
# central object (a C host has no earlier C++ initialisation to lean on).
add_library(pelloran32_entry OBJECT ${PELLORAN32_ENTRY})
target_link_libraries(pelloran32_entry PUBLIC pelloran32_core)

add_library(Pelloran32 SHARED ${PELLORAN32_EXPORTS})
target_link_libraries(Pelloran32 PRIVATE pelloran32_core pelloran32_entry)
target_link_options(Pelloran32 PRIVATE -Wl,--no-undefined -Wl,--exclude-libs,ALL
  -Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/Pelloran32.map)
set_property(TARGET Pelloran32 APPEND PROPERTY LINK_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/Pelloran32.map)
install(TARGETS Pelloran32 LIBRARY DESTINATION lib)
pelloran_install_registration(Pelloran32 pelloran32.json)
