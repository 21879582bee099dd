/*
 * Keeps the process's last status and turns codes into text through one table, built once in the
 * constructor and only read afterwards. SetErrorCode and SetStatus write the atomic status, and
 * SetStatus also logs the code's text. GetLastErrorText reads that status back and copies its text
 * out. Readers take no lock, because the table does not change after construction and the status
 * is a single atomic value.
 */
#include "Src/J2534/ErrorMessage.h"

#include "Src/Library/LogPrint.h"
#include "common/StatusTexts.h"
#include "common/LoadLifetime.h"

namespace pelloran32 {

ErrorMessage::ErrorMessage()
    : m_Texts{
          {0, common::kNoErrorText},
          {1, "Device cannot support requested."},
          {2, "Invalid ChannelID value."},
          {3, "Invalid ProtocolID value, unsupported  ProtocolID, or there is a resource conflict."},
          {4, "NULL pointer supplied where a valid pointer is required."},
          {5, "Invalid value for Ioctl parameter."},
          {6, "Invalid flag values."},
          {7, "Undefined error."},
          {8, "Device ID invalid, or connect device fail."},
          {9, "Timeout."},
          {10, "Invalid message structure pointed to by pMsg."},
          {11, "Invalid TimeInterval value."},
          {12, "Exceeded maximum number of message IDs or allocated space."},
          {13, "Invalid MsgID value."},
          {14, "Device is currently open."},
          {15, "Invalid IoctlID value."},
          {16, "Protocol message buffer empty, no messages available to read."},
          {17, "Protocol message buffer full. All the messages specified may not have been transmitted."},
          {18, "Indicates a buffer overflow occurred and messages were lost."},
          {19,
           "Invalid pin number, pin number already in use, or voltage already applied to a different pin."},
          {20, "Channel number is currently connected."},
          {21, "Protocol type in the message does not match the protocol associated with the Channel ID."},
          {22, "Invalid Filter ID value."},
          {23, "No flow control filter Settings or match"},
          {24, "A CAN ID in pPatternMsg or pFlowControlMsg matches an existing ID of FLOW_CONTROL_FILTER."},
          {25, "The desired baud rate cannot be achieved within the tolerance"},
          {26, "Unable to communicate with device"},
      } {
    // emplace leaves an existing key alone, so a row here with a code from 0 to 26 would not
    // replace the text above.
    for (const common::StatusTextRow& row : common::kUserStatusTexts)
        m_Texts.emplace(row.code, row.text);
}

ErrorMessage& ErrorMessage::GetInstance() {
    // Created once even when two threads ask at the same moment; freed
    // after the unload hook, so exports and the hook may use it at process exit.
    static ErrorMessage* instance = common::FreeAtUnload(new ErrorMessage);
    return *instance;
}

// The pointer belongs to the table's string and stays valid as long as the object lives, so
// callers neither free it nor copy it for safekeeping.
const char* ErrorMessage::TextOf(int32_t code) const {
    auto it = m_Texts.find(code);
    return it == m_Texts.end() ? nullptr : it->second.c_str();
}

int32_t ErrorMessage::SetErrorCode(int32_t code) {
    m_LastStatus.store(code);
    return code;
}

int32_t ErrorMessage::SetStatus(int32_t code) {
    // Stored before the lookup, so a code without a text is recorded as well.
    m_LastStatus.store(code);
    // Code 0 has a row too, so a success is logged through this same line.
    if (const char* text = TextOf(code))
        LOG_PRINT("------------------   Error  -------%s", text);
    return code;
}

int32_t ErrorMessage::GetLastErrorText(char* text) {
    // Read once: the text copied and the code returned then belong together even when another
    // thread records a new status in between.
    const int32_t last = m_LastStatus.load();
    const char* found = TextOf(last);
    if (found)
        LOG_PRINT("------------------   Error  -------%s", found);
    common::CopyErrorText(text, found ? found : common::kInvalidErrorCodeText);
    return last;
}

}  // namespace pelloran32
