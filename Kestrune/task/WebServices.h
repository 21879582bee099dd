#pragma once

#include <string>

namespace kestrune {

// Where the maker's web services are. Each base address is a key of section
// "Settings" of the settings file that the default file does not list;
// absent or empty, the built-in placeholder counts (a name under ".invalid",
// which never resolves). Tests point them at a local server. Read at every
// call; any thread.
//
// serviceFlavour: 1 the China addresses, 0 the international ones.

// The firmware list by serial number (JSON POST).
std::string firmwareListUrl(int serviceFlavour);
// The version service (SOAP POST; GET for the warm-up).
std::string versionServiceUrl(int serviceFlavour);
// The namespace URI of the version service's operations.
std::string versionServiceNamespace();
// The system-package query of a serial number, the serial percent-encoded.
std::string systemPackageQueryUrl(const std::string& serial);
// The firmware-information service: the download address (and, where the
// service gives them, size and digest) of one image of a serial number.
std::string firmwareInfoUrl(const std::string& serial, const std::string& softType);

// The flavour asked first: 1 when the user's locale is Chinese (2052), else 0.
int firstServiceFlavour();

// Escapes for the peers: RFC 3986 percent-encoding of everything but the
// unreserved characters; XML escaping of & < > " '.
std::string percentEncode(const std::string& text);
std::string xmlEscape(const std::string& text);

}  // namespace kestrune
