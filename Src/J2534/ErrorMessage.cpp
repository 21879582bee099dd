#include "Src/J2534/ErrorMessage.h"

#include <algorithm>
#include <cstring>

#include "Vantrel/LogPrint.h"

namespace pelloran32 {

ErrorMessage::ErrorMessage()
    : m_Texts{
          {0, "USER_ERR_NO_ERROR"},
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
          {19, "Invalid pin number, pin number already in use, or voltage already applied to a different pin."},
          {20, "Channel number is currently connected."},
          {21, "Protocol type in the message does not match the protocol associated with the Channel ID."},
          {22, "Invalid Filter ID value."},
          {23, "No flow control filter Settings or match"},
          {24, "A CAN ID in pPatternMsg or pFlowControlMsg matches an existing ID of FLOW_CONTROL_FILTER."},
          {25, "The desired baud rate cannot be achieved within the tolerance"},
          {26, "Unable to communicate with device"},
          {0xF001, "USER_ERR_GET_PROTOCOL_MODULE_FAILED"},
          {0xF002, "USER_ERR_DIAG_PLATFORM_DECODE_FAILED"},
          {0xF003, "USER_ERR_DIAG_PLATFORM_ENCODE_FAILED"},
          {0xF004, "USER_ERR_DIAG_PLATFORM_FRAME_LENGTH_ERR"},
          {0xF005, "USER_ERR_INVALID_FILTER_TYPE"},
          {0xF006, "USER_ERR_INVALID_FILTER_ID"},
          {0xF007, "USER_ERR_OUT_OF_FILTER_MAX_LENGTH"},
          {0xF008, "USER_ERR_OUT_OF_FILTER_MAX_SIZE"},
          {0xF009, "USER_ERR_INVALID_PIN"},
          {0xF00A, "USER_ERR_VOLTAGE_OUT_RANGE"},
          {0xF00B, "USER_ERR_INVALID_BANDRATE"},
          {0xF00C, "USER_ERR_INVALID_REQUEST_CONFIG_ID"},
          {0xF00D, "USER_ERR_INVALID_RESPONSE_CONFIG_ID"},
          {0xF00E, "USER_ERR_OUT_OF_MAX_SEND_CACHE"},
          {0xF00F, "USER_ERR_OUT_OF_MAX_RECEIVE_CACHE"},
          {0xF010, "USER_ERR_INSERT_SEND_CACHE"},
          {0xF011, "USER_ERR_INSERT_RECEIVE_CACHE"},
          {0xF012, "USER_ERR_MESSAGE_FILTERED_BY_FLOW"},
          {0xF013, "USER_ERR_FIVE_BPS_REVERSE_ADDRESS_ERR"},
          {0xF014, "USER_ERR_FIVE_BPS_TIMEOUT"},
          {0xF015, "USER_ERR_FAST_INIT_TIMEOUT"},
          {0xF016, "USER_ERR_BUS_IS_BUSY"},
          {0xF018, "USER_ERR_CHECKSUM_ERR"},
      } {}

ErrorMessage& ErrorMessage::GetInstance() {
    // Created once even when two threads ask at the same moment; never
    // destroyed, so exports and the unload hook may use it at process exit.
    static ErrorMessage* instance = new ErrorMessage;
    return *instance;
}

const char* ErrorMessage::TextOf(int32_t code) const {
    auto it = m_Texts.find(code);
    return it == m_Texts.end() ? nullptr : it->second.c_str();
}

int32_t ErrorMessage::SetErrorCode(int32_t code) {
    m_LastStatus.store(code);
    return code;
}

int32_t ErrorMessage::SetStatus(int32_t code) {
    m_LastStatus.store(code);
    if (const char* text = TextOf(code)) LOG_PRINT("------------------   Error  -------%s", text);
    return code;
}

int32_t ErrorMessage::GetLastErrorText(char* text) {
    const int32_t last = m_LastStatus.load();
    const char* found = TextOf(last);
    if (found) LOG_PRINT("------------------   Error  -------%s", found);
    if (text != nullptr) {
        const char* source = found ? found : "Invalid Error Code!";
        std::size_t n = std::min(std::strlen(source), kErrorTextSize - 1);
        std::memcpy(text, source, n);
        text[n] = '\0';
    }
    return last;
}

}  // namespace pelloran32
