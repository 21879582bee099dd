#pragma once

#include <cstdint>

namespace pelloran32 {

// The box's module codes: the sub-command that names a channel's protocol
// module. Codes 7 to 10 are CAN modules no ProtocolID maps to (a raw CAN and
// an ISO 15765 module on pins 3/11, then on pins 6/14), and so is 23.
enum class ModuleCode : uint8_t {
    None = 0,
    J1850Pwm = 1,
    J1850Vpw = 2,
    CanPs = 3,
    Iso15765Ps = 4,
    Can = 5,
    Iso15765 = 6,
    SpareCan7 = 7,
    SpareIso15765_8 = 8,
    SpareCan9 = 9,
    SpareIso15765_10 = 10,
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
    Spare23 = 23,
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

// Whether `code` lies from `first` to `last`, both included, in code order.
constexpr bool InRange(uint8_t code, ModuleCode first, ModuleCode last) {
    return code >= static_cast<uint8_t>(first) && code <= static_cast<uint8_t>(last);
}

// Codes 31 to 250 name no module: no record is ever made for them.
constexpr bool IsUnusedModuleCode(uint8_t code) {
    return code >= 31 && code <= 250;
}

// SCI A and B, engine and transmission.
constexpr bool IsSciModule(uint8_t code) {
    return InRange(code, ModuleCode::SciAEngine, ModuleCode::SciBTrans);
}

// The CAN FD modules (raw CAN and ISO 15765), and the GM ones, whose flag
// bits sit elsewhere and whose data-phase rate connect sets.
constexpr bool IsFdCanModule(uint8_t code) {
    return Is(code, ModuleCode::FdCan) || Is(code, ModuleCode::FdIso15765);
}
constexpr bool IsFdCanGmModule(uint8_t code) {
    return Is(code, ModuleCode::FdCanGm) || Is(code, ModuleCode::FdIso15765Gm);
}

// The ISO 15765-type modules: they number filters locally, return transmit
// indications and may carry CAN frames.
constexpr bool IsIso15765ModuleCode(uint8_t code) {
    return Is(code, ModuleCode::Iso15765Ps) || Is(code, ModuleCode::Iso15765) ||
           Is(code, ModuleCode::SwIso15765Ps) || Is(code, ModuleCode::FtIso15765Ps) ||
           Is(code, ModuleCode::FdIso15765Gm) || Is(code, ModuleCode::FdIso15765);
}

// Codec families: which family slots a channel record's codec gets.
constexpr bool IsJ1850CodecFamily(uint8_t code) {
    return Is(code, ModuleCode::J1850Pwm) || Is(code, ModuleCode::J1850Vpw);
}
// CAN modules 3 to 14, TP2.0 and the four CAN FD modules; also the channels
// whose connect flag byte carries the CAN bits.
constexpr bool IsCanCodecFamily(uint8_t code) {
    return InRange(code, ModuleCode::CanPs, ModuleCode::FtIso15765Ps) || Is(code, ModuleCode::Tp20) ||
           InRange(code, ModuleCode::FdCanGm, ModuleCode::FdIso15765);
}
// ISO 9141, ISO 14230, UART echo byte and Honda DiagH: the initialisation
// commands of the K-line family.
constexpr bool IsKLineCodecFamily(uint8_t code) {
    return Is(code, ModuleCode::Iso9141) || Is(code, ModuleCode::Iso14230) ||
           Is(code, ModuleCode::UartEchoByte) || Is(code, ModuleCode::HondaDiagH);
}
constexpr bool IsUartCodecFamily(uint8_t code) {
    return Is(code, ModuleCode::GmUart) || Is(code, ModuleCode::J1939);
}

// The K-line channels of connect and receive: the K-line-only connect flag,
// the final K-line configuration cell and start-of-message indications
// without bytes. The UART echo-byte module is not one of them.
constexpr bool IsKLineConnectChannel(uint8_t code) {
    return Is(code, ModuleCode::Iso9141) || Is(code, ModuleCode::Iso14230) ||
           Is(code, ModuleCode::HondaDiagH);
}

// The CAN modules BUS_ON accepts: the CAN codec family without TP2.0.
constexpr bool AcceptsBusOn(uint8_t code) {
    return IsCanCodecFamily(code) && !Is(code, ModuleCode::Tp20);
}

}  // namespace pelloran32
