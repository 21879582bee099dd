#pragma once

namespace pelloran32 {

// The answer of an export whose work threw: called from the export's catch
// clause, it logs the exception with the export's name, records ERR_FAILED
// for PassThruGetLastError and returns it. Never throws.
long ExportFailed(const char* exportName) noexcept;

}  // namespace pelloran32
