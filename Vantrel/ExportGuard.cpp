/*
 * Turns the exception that an export has just caught into a log line and a recorded ERR_FAILED, so
 * that nothing is thrown across the C interface.
 */
#include "Vantrel/ExportGuard.h"

#include <exception>

#include "Src/J2534/ErrorMessage.h"
#include "Src/Library/LogPrint.h"
#include "include/j2534/j2534_v0404.h"

namespace pelloran32 {

long ExportFailed(const char* exportName) noexcept {
    try {
        try {
            // Rethrows the exception being handled to learn its type; outside a catch clause this
            // would end the process.
            throw;
        } catch (const std::exception& e) {
            LOG_PRINT("----- %s() ----- failed: exception: %s", exportName, e.what());
        } catch (...) {
            LOG_PRINT("----- %s() ----- failed: unknown exception", exportName);
        }
        return ErrorMessage::GetInstance().SetStatus(ERR_FAILED);
    } catch (...) {
        // Reached when logging or recording throws in turn.
        return ERR_FAILED;
    }
}

}  // namespace pelloran32
