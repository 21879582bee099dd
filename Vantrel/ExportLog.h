#pragma once

// Texts that the exports' log lines share; log readers match them.
namespace pelloran32 {

inline constexpr const char* kApiBeginMarker = "   >>>>>>>>>>>>>>>>api_begin>>>>>>>>>>>>>>>>>   ";
inline constexpr const char* kApiEndMarker = "   <<<<<<<<<<<<<<<<<api_end<<<<<<<<<<<<<<<<   \r\n";
inline constexpr const char* kNotOpenLine =
    "------------------------------   J2534_ERR_DEVICE_NOT_OPEN  --------------------------------";
inline constexpr const char* kNotConnectedLine =
    "------------------------------   J2534_ERR_DEVICE_NOT_CONNECT  --------------------------------";

}  // namespace pelloran32
