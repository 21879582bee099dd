#pragma once

#include <cstdint>

namespace pelloran32 {

// The box's module codes: the sub-command that names a channel's protocol
// module. Codes 7 to 10 are CAN modules no ProtocolID maps to.
enum class ModuleCode : uint8_t {
    None = 0,
    J1850Pwm = 1,
    J1850Vpw = 2,
    CanPs = 3,
    Iso15765Ps = 4,
    Can = 5,
    Iso15765 = 6,
    SwCanPs = 11,
    SwIso15765Ps = 12,
    FtCanPs = 13,
    FtIso15765Ps = 14,
    Iso9141 = 15,
    Iso14230 = 16,
    SciAEngine = 17,
    SciATrans = 18,
    SciBEngine = 19,
    SciBTrans = 20,
    GmUart = 21,
    J1708 = 22,
    J1939 = 24,
    UartEchoByte = 25,
    HondaDiagH = 26,
    Tp20 = 27,
    FdCanGm = 251,
    FdIso15765Gm = 252,
    FdCan = 253,
    FdIso15765 = 254,
    Other = 255,
};

constexpr bool Is(uint8_t code, ModuleCode named) {
    return code == static_cast<uint8_t>(named);
}

// Codec families: which family slots a channel record's codec gets.
constexpr bool IsJ1850CodecFamily(uint8_t code) {
    return Is(code, ModuleCode::J1850Pwm) || Is(code, ModuleCode::J1850Vpw);
}
// CAN modules 3 to 14, TP2.0 and the four CAN FD modules; also the channels
// whose connect flag byte and transmit flag byte carry the CAN bits.
constexpr bool IsCanCodecFamily(uint8_t code) {
    constexpr auto kFirstCan = static_cast<uint8_t>(ModuleCode::CanPs);
    constexpr auto kLastCan = static_cast<uint8_t>(ModuleCode::FtIso15765Ps);
    constexpr auto kFirstFd = static_cast<uint8_t>(ModuleCode::FdCanGm);
    constexpr auto kLastFd = static_cast<uint8_t>(ModuleCode::FdIso15765);
    return (code >= kFirstCan && code <= kLastCan) || Is(code, ModuleCode::Tp20) ||
           (code >= kFirstFd && code <= kLastFd);
}
// ISO 9141, ISO 14230, UART echo byte and Honda DiagH: the initialisation
// commands of the K-line family.
constexpr bool IsKLineCodecFamily(uint8_t code) {
    return Is(code, ModuleCode::Iso9141) || Is(code, ModuleCode::Iso14230) || Is(code, ModuleCode::UartEchoByte) ||
           Is(code, ModuleCode::HondaDiagH);
}
constexpr bool IsUartCodecFamily(uint8_t code) {
    return Is(code, ModuleCode::GmUart) || Is(code, ModuleCode::J1939);
}

// The K-line channels of connect and receive: the K-line-only connect flag,
// the final K-line configuration cell and start-of-message indications
// without bytes. The UART echo-byte module is not one of them.
constexpr bool IsKLineConnectChannel(uint8_t code) {
    return Is(code, ModuleCode::Iso9141) || Is(code, ModuleCode::Iso14230) || Is(code, ModuleCode::HondaDiagH);
}

// The CAN modules BUS_ON accepts: the CAN codec family without TP2.0.
constexpr bool AcceptsBusOn(uint8_t code) {
    return IsCanCodecFamily(code) && !Is(code, ModuleCode::Tp20);
}

}  // namespace pelloran32
