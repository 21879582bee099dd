#pragma once

#include <atomic>
#include <cstdint>

namespace pelloran50 {

// The status that the library's exports returned last, one value for the
// whole process: a status recorded by one thread can be overwritten by
// another's before the application reads it. PassThruGetLastError reports
// its text and leaves it recorded.
class LastStatus {
public:
    // The holder, created on first use (also when two threads record at the
    // same moment); the last status is -1 until a status is recorded.
    static LastStatus& Instance();

    // Records `code`, logs it (LogCode) and returns it. Every export returns
    // through this.
    static int32_t Set(int32_t code);

    // Logs "ErrorCode :0x%08x (<text>)", or "ErrorCode :0x%08x " for a code
    // without a text; nothing during a poll run.
    static void LogCode();

    // Copies the last status's text, or "Invalid Error Code!", into `buffer`:
    // at most 79 characters and a terminating zero (the J2534 error buffer
    // holds 80). Returns the last status, which stays recorded. A null buffer
    // is left alone.
    static int32_t CopyText(char* buffer);

    // Deletes the holder; for the unload.
    static void Release();

    int32_t Status() const { return m_Status.load(); }

private:
    LastStatus() = default;
    std::atomic<int32_t> m_Status{-1};
};

// The text of a status code of this library: the J2534 05.00 codes, the
// extended codes from 0x10001 and the library's own codes from 0xF001. Null
// for a code without a text (0x10002, 0xF017, -1, box statuses).
const char* StatusText(int32_t code);

}  // namespace pelloran50
