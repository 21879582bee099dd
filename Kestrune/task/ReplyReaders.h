#pragma once

#include <string>

#include "Kestrune/utils/DeviceInfoRecord.h"

namespace kestrune {

// The readers of what the web services and the box's system side answer,
// apart from the requests that fetch it: pure, no I/O, any thread.

// The firmware list (a JSON object whose "result" is a non-empty array):
// elements with a "softType" "1" fill record.download, with "3" (only for
// alphanumeric serials) record.j2534: "version" the latest version,
// "softPackageName" the name, "downloadLink" the address, each when the
// element has it. Alphanumeric serials also take numeric soft types (as
// their integer text) and note the type in the block. False, record
// untouched, for a reply of another shape.
bool readFirmwareListReply(const std::string& reply, DeviceInfoRecord& record, bool alphanumeric);

// The firmware-information reply: the "data" object's "downloadLink" into
// address, its numeric "size" into size (-1 without one) and its "md5" into
// md5 ("" without one). False without a "data" object, without a
// "downloadLink" (outputs untouched then) or with an empty address.
bool readImageInfoReply(const std::string& reply, std::string& address, long long& size, std::string& md5);

// The system-package reply: the "data" object's "path" into address. 0, or
// -1 (address untouched) without a "data" object or a "path".
int readPackageUrlReply(const std::string& reply, std::string& address);

// The version service's answer: the text between the first `open` and the
// first `close` tag ("" when the close tag comes first); false unless both
// are found past the reply's first character.
bool versionTagText(const std::string& reply, const std::string& open, const std::string& close,
                    std::string& text);

// The two system version texts of a 6C 0A reply, as "name-version" pairs:
// record.systemParts takes the first (name before the first '-', version
// after it); record.system takes the second's version (after its first '-')
// and, for its name, the text before that '-' up to where the first text's
// name begins inside it, without the separator in front of that.
void splitSystemVersions(const std::string& first, std::string second, DeviceInfoRecord& record);

}  // namespace kestrune
