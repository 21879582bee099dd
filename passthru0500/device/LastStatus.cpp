/*
 * Records the latest status in one heap-allocated atomic holder and turns codes into text. Set
 * stores the code through Instance and then has LogCode write it, while CopyText reads it back for
 * the application. Both find the words through StatusText, which searches this library's table
 * before the shared user table. Release deletes the holder, and a later Instance call would make a
 * new one that starts again at -1.
 */
#include "passthru0500/device/LastStatus.h"

#include <array>
#include <atomic>
#include <mutex>

#include "common/StatusTexts.h"
#include "passthru0500/base/LogWrite.h"

namespace pelloran50 {
namespace {

// The texts are reported word for word (applications may match them),
// including their doubled blanks and their lower-case start.
constexpr std::array<common::StatusTextRow, 50> kStatusTexts{{
    {0x00, common::kNoErrorText},
    {0x01, "Device cannot support requested."},
    {0x02, "Invalid ChannelID value."},
    {0x03, "Invalid ProtocolID value, unsupported  ProtocolID."},
    {0x04, "NULL pointer supplied where a valid pointer is required."},
    {0x05, "Invalid value for Ioctl parameter."},
    {0x06, "Invalid flag values."},
    {0x07, "Undefined error."},
    {0x08, "Device ID invalid, or connect device fail."},
    {0x09, "Timeout."},
    {0x0A, "Invalid message structure pointed to by pMsg."},
    {0x0B, "Invalid TimeInterval value."},
    {0x0C, "Exceeded maximum number of message IDs or allocated space."},
    {0x0D, "Invalid MsgID value."},
    {0x0E, "Device is currently open."},
    {0x0F, "Invalid IoctlID value."},
    {0x10, "Protocol message buffer empty, no messages available to read."},
    {0x11, "Protocol message buffer full. All the messages specified may not have been transmitted."},
    {0x12, "Indicates a buffer overflow occurred and messages were lost."},
    {0x13, "Invalid pin number, pin number already in use, or voltage already applied to a different pin."},
    {0x14, "physical communication channel attempting to be established would cause a resource conflict."},
    {0x15, "Protocol type in the message does not match the protocol associated with the Channel ID."},
    {0x16, "Invalid Filter ID value."},
    {0x17, "No flow control filter Settings or match."},
    {0x18,
     "The <LocalAddress> and <RemoteAddress> parameter structures in the logical channel descriptors are the "
     "same."},
    {0x19, "The desired baud rate cannot be achieved within the tolerance."},
    {0x1A, "Unable to communicate with device."},
    {0x1B, "The corresponding pass-thru device is not currently open."},
    {0x1C, "A parameter that is required to be NULL is not set to NULL."},
    {0x1D,
     "Filter types that are not allowed to be used for the given channel ID within the reserved range."},
    {0x1E,
     "The configuration Parameter ID (for the IOCTL ID values GET_CONFIG and  SET_CONFIG) is unknown or not "
     "applicable."},
    {0x1F, "Programming voltage is currently being applied to another pin. "},
    {0x20,
     "The specified <PinNumber> is currently in use(either for voltage, ground, or by another channel)."},
    {0x21, "Physical vehicle bus initialization failed."},
    {0x22, "Associated device could not be opened."},
    {0x23, "The allocated <DataBuffer> is too small to hold the received message."},
    {0x24,
     "Logical communication channel is not allowed for the designated physical communication channel and "
     "protocol ID combination."},
    {0x25, "<SelectType> is either invalid or unknown."},
    {0x26, "Concurrent call is made."},
    {0x27,
     "One or more elements in the structure pointed to  by <pChannelDescriptor> are either invalid,  "
     "unknown."},
    {0x10001, "The activation line process fails."},
    {0x10003, "The physical communication channel is not configured correctly."},
    {0x10004, "The current channel is in listening mode."},
    {0x10005, "The physical channel link status of the Ethernet is down."},
    {0x10006, "An general stack error occurs."},
    {0x10007, "The socket is not connected or lost connection."},
    {0x10008, "It was not possible to establish a connection with the remote endpoint."},
    {0x10009, "The remote host used a 'hard close' on the remote socket."},
    {0x1000A, "The remote host closed the socket connection."},
    {0x1000B, "The link is UP when this function is called."},
}};

// Trivially destructible: the unload releases the holder after the static
// destructors have run at process exit.
std::mutex HolderMutex;
std::atomic<LastStatus*> Holder{nullptr};

}  // namespace

// Compares the code with each row in turn, so gaps in the numbering need no special handling:
// 0x10003 finds its row, while 0x10002 matches nothing in the first table and goes on to the
// second. The first match wins if both tables hold a code. Callers must handle the null result.
const char* StatusText(int32_t code) {
    for (const auto& row : kStatusTexts) {
        if (row.code == code)
            return row.text;
    }
    for (const auto& row : common::kUserStatusTexts) {
        if (row.code == code)
            return row.text;
    }
    return nullptr;
}

LastStatus& LastStatus::Instance() {
    // Every export records its status here: once made, the holder is found
    // without the lock.
    if (LastStatus* holder = Holder.load(std::memory_order_acquire))
        return *holder;
    // Threads that both saw null above line up here, and only the first one allocates.
    std::lock_guard<std::mutex> lock(HolderMutex);
    // The second look is needed because another thread may have stored the holder while this one
    // waited. Relaxed order is enough, since the mutex already orders this load after that store.
    LastStatus* holder = Holder.load(std::memory_order_relaxed);
    if (holder == nullptr) {
        holder = new LastStatus;
        // Release pairs with the acquire load on the fast path, so a thread that sees the pointer
        // also sees the constructed object.
        Holder.store(holder, std::memory_order_release);
    }
    return *holder;
}

// Returning the code unchanged lets an export record and return its result in one statement. The
// store comes before LogCode, which takes no argument and reads the holder.
int32_t LastStatus::Set(int32_t code) {
    Instance().m_Status.store(code);
    LogCode();
    return code;
}

void LastStatus::LogCode() {
    // The first calls of a poll run are still logged; from a count of 2 on, the line is left out
    // so that repeated polling does not fill the log. Recording in Set happens regardless.
    if (PollRepeatCount.load() >= 2 || !IsLogOn())
        return;
    // The status is read once, so the number and the text in a line belong together. It may be
    // another thread's status if that thread recorded one after Set stored its own.
    const int32_t status = Instance().Status();
    if (const char* text = StatusText(status)) {
        LOG_WRITE(0, "ErrorCode :0x%08x (%s)", static_cast<uint32_t>(status), text);
    } else {
        LOG_WRITE(0, "ErrorCode :0x%08x ", static_cast<uint32_t>(status));
    }
}

int32_t LastStatus::CopyText(char* buffer) {
    // One read serves both the text and the return value, so they agree even when another thread
    // records a new status meanwhile.
    const int32_t status = Instance().Status();
    const char* text = StatusText(status);
    // Before anything is recorded the status is -1, which has no text, so the caller gets the
    // invalid-code text along with -1.
    common::CopyErrorText(buffer, text != nullptr ? text : common::kInvalidErrorCodeText);
    return status;
}

void LastStatus::Release() {
    // The lock keeps this apart from a creation in progress, but not from users of a reference
    // that Instance already handed out. No other thread may still be using the holder when this
    // runs. A second call deletes null, which does nothing.
    std::lock_guard<std::mutex> lock(HolderMutex);
    delete Holder.exchange(nullptr);
}

}  // namespace pelloran50
