# libPelloran32_5.0.so: the J2534 05.00 library.
# The classes are an object library that unit tests link directly; the load
# and unload hooks and the exported functions (passthru0500/device/Entry*.cpp,
# passthru0500/device/Export*.cpp) go only into the shared library.
file(GLOB_RECURSE PELLORAN50_ALL CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/passthru0500/base/*.cpp
  ${PROJECT_SOURCE_DIR}/passthru0500/device/*.cpp
  ${PROJECT_SOURCE_DIR}/passthru0500/channels/*.cpp)
set(PELLORAN50_CORE ${PELLORAN50_ALL})
list(FILTER PELLORAN50_CORE EXCLUDE REGEX "/passthru0500/device/(Entry|Export)[^/]*\\.cpp$")
set(PELLORAN50_EXPORTS ${PELLORAN50_ALL})
list(FILTER PELLORAN50_EXPORTS INCLUDE REGEX "/passthru0500/device/Export[^/]*\\.cpp$")
set(PELLORAN50_ENTRY ${PELLORAN50_ALL})
list(FILTER PELLORAN50_ENTRY INCLUDE REGEX "/passthru0500/device/Entry[^/]*\\.cpp$")

add_library(pelloran50_core OBJECT ${PELLORAN50_CORE})
target_include_directories(pelloran50_core PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(pelloran50_core PUBLIC pelloran_common pelloran_platform
  spdlog::spdlog fmt::fmt Threads::Threads ${CMAKE_DL_LIBS})

# The load hook's object is linked last: initialisers run in link order, so
# every other object's statics are ready when the hook builds the library's
# instance object (a C host has no earlier C++ initialisation to lean on).
add_library(pelloran50_entry OBJECT ${PELLORAN50_ENTRY})
target_link_libraries(pelloran50_entry PUBLIC pelloran50_core)

add_library(Pelloran32_5.0 SHARED ${PELLORAN50_EXPORTS})
target_link_libraries(Pelloran32_5.0 PRIVATE pelloran50_core pelloran50_entry)
target_link_options(Pelloran32_5.0 PRIVATE -Wl,--no-undefined -Wl,--exclude-libs,ALL
  -Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/Pelloran32_5.0.map)
set_property(TARGET Pelloran32_5.0 APPEND PROPERTY LINK_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/Pelloran32_5.0.map)
# The script names every export the library will have, also those not built
# yet; linkers that refuse such names by default (lld) are told to accept them.
include(CheckLinkerFlag)
check_linker_flag(CXX -Wl,--undefined-version PELLORAN_HAVE_UNDEFINED_VERSION)
if(PELLORAN_HAVE_UNDEFINED_VERSION)
  target_link_options(Pelloran32_5.0 PRIVATE -Wl,--undefined-version)
endif()
install(TARGETS Pelloran32_5.0 LIBRARY DESTINATION lib)
pelloran_install_registration(Pelloran32_5.0 pelloran32_5.0.json)
