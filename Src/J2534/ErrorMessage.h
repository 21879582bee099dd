#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <atomic>

namespace pelloran32 {

// The one holder of the library's last status and of the table of status
// texts that PassThruGetLastError reports. The last status is one value for
// the whole process, shared by all threads and devices.
// The library's own status codes above 0xF000 that the protocol layer
// gives, all of them here; those with a text have it in the status text
// table (common/StatusTexts.h), the others read "Invalid Error Code!".
inline constexpr int32_t kStatusNoModule = 0xF001;          // no record for the channel
inline constexpr int32_t kStatusEncodeFailed = 0xF002;      // request above 5120 bytes, failed mode command
inline constexpr int32_t kStatusShortReply = 0xF003;        // reply shorter than its decoder needs
inline constexpr int32_t kStatusLengthMismatch = 0xF00A;    // length mismatch, voltage out of range
inline constexpr int32_t kStatusPeriodicRefused = 0xF00E;   // periodic or repeat frame refused by its queue
inline constexpr int32_t kStatusFilterTypeZero = 0xF005;    // filter of type 0
inline constexpr int32_t kStatusUnknownConfigId = 0xF00C;   // USER_ERR_INVALID_REQUEST_CONFIG_ID: no box cell
inline constexpr int32_t kStatusSendRefused = 0xF011;       // a message the send queue refused
inline constexpr int32_t kStatusConnectionExists = 0xF018;  // TP2.0 connection already set up
inline constexpr int32_t kStatusPeriodicLimit = 0xF019;     // periodic queue of the channel full
inline constexpr int32_t kStatusRepeatQueueFull = 0xF01A;   // repeat queue of the channel full
inline constexpr int32_t kStatusTpRequestLength = 0xF020;   // TP2.0 request of a wrong length

class ErrorMessage {
public:
    // The process-wide object, created with its table on first use.
    static ErrorMessage& GetInstance();

    // Records the code as the last status without logging; returns it.
    int32_t SetErrorCode(int32_t code);

    // Records the code; when it has a text, logs it. Every export returns
    // through this.
    int32_t SetStatus(int32_t code);

    // Copies the last status's text (or "Invalid Error Code!") into `text`,
    // NUL-terminated, at most 79 characters (J2534 error buffers hold 80).
    // Returns the last status, which stays recorded. A null buffer is
    // skipped.
    int32_t GetLastErrorText(char* text);

    // The text of a code, null when it has none.
    const char* TextOf(int32_t code) const;

    int32_t LastStatus() const { return m_LastStatus.load(); }

    static constexpr std::size_t kErrorTextSize = 80;

private:
    ErrorMessage();
    std::atomic<int32_t> m_LastStatus{-1};
    std::map<int32_t, std::string> m_Texts;
};

}  // namespace pelloran32
