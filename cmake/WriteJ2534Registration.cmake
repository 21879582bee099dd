# Runs at install time (see J2534Registration.cmake): writes
# $HOME/.passthru/${PELLORAN_REGISTRATION_FILE} with NAME, VENDOR,
# FUNCTION_LIB and one boolean per protocol served.

# A staged install (DESTDIR, as packaging does) is not where the library will
# live, and the packager's home is not the user's.
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  message(STATUS "DESTDIR install: ~/.passthru/${PELLORAN_REGISTRATION_FILE} not written")
  return()
endif()
if("$ENV{HOME}" STREQUAL "")
  message(WARNING "HOME is not set: ~/.passthru/${PELLORAN_REGISTRATION_FILE} not written")
  return()
endif()

function(pelloran_json_text out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

pelloran_json_text(name "${PELLORAN_REGISTRATION_NAME}")
pelloran_json_text(vendor "${PELLORAN_REGISTRATION_VENDOR}")
pelloran_json_text(library "${PELLORAN_REGISTRATION_LIBRARY}")
set(json "{\n  \"NAME\": ${name},\n  \"VENDOR\": ${vendor},\n  \"FUNCTION_LIB\": ${library}")
foreach(protocol IN LISTS PELLORAN_REGISTRATION_PROTOCOLS)
  string(APPEND json ",\n  \"${protocol}\": true")
endforeach()
string(APPEND json "\n}\n")

set(folder "$ENV{HOME}/.passthru")
set(file "${folder}/${PELLORAN_REGISTRATION_FILE}")
file(MAKE_DIRECTORY "${folder}")
# Whole or not at all: a reader never sees half a file.
file(WRITE "${file}.tmp" "${json}")
file(RENAME "${file}.tmp" "${file}")
message(STATUS "Registered: ${file}")
