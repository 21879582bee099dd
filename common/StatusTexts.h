#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace common {

// Status texts that both J2534 libraries report through PassThruGetLastError.
// Each library keeps its own table of the J2534 codes; the library's own codes
// from 0xF001 and the text of status 0 are the same in both.

struct StatusTextRow {
    int32_t code;
    const char* text;
};

// Status 0 is reported by its internal name, not by a sentence.
inline constexpr const char* kNoErrorText = "USER_ERR_NO_ERROR";

// What a code without a text reports.
inline constexpr const char* kInvalidErrorCodeText = "Invalid Error Code!";

// The library's own codes; 0xF017 has no text.
inline constexpr std::array<StatusTextRow, 23> kUserStatusTexts{{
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
}};

// The J2534 error buffer that an application hands PassThruGetLastError.
inline constexpr std::size_t kErrorTextSize = 80;

// Copies at most kErrorTextSize - 1 characters of `text` and a terminating
// zero into `buffer`; several texts are longer and arrive cut. A null text
// copies an empty one; a null buffer is left alone.
void CopyErrorText(char* buffer, const char* text);

}  // namespace common
