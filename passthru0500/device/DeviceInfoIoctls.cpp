// The device-level information IOCTLs: answered from what the library knows
// of the box (serial number, registered name), from fixed tables and from
// the transport setting. None of them sends a box command.
#include <cctype>
#include <cstring>
#include <vector>

#include "passthru0500/device/BoxCommandDataDeal.h"
#include "passthru0500/base/LogWrite.h"
#include "passthru0500/base/StartupSettings.h"

namespace pelloran50 {
namespace {

// The caller's text buffers hold 80 characters.
constexpr size_t kTextBufferChars = 80;

// Copies the text and a terminating zero, at most 79 characters.
void CopyBoundedText(char* out, const std::string& text) {
    // One place is kept for the terminating zero: a text of 100 characters is cut to 79 and ends
    // at out[79], the last place of the buffer. A shorter text writes only its own length plus
    // one.
    const size_t n = std::min(text.size(), kTextBufferChars - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// The `count` characters from `from` read as one hexadecimal number; 0 when
// the text is shorter or holds a character that is no hex digit.
uint32_t HexField(const std::string& text, size_t from, size_t count) {
    // Checked once for the whole field, so the loop can index without further tests. A text that
    // ends inside the field gives 0 and not a partial number.
    if (text.size() < from + count)
        return 0;
    uint32_t value = 0;
    for (size_t k = from; k < from + count; ++k) {
        const unsigned char c = static_cast<unsigned char>(text[k]);
        if (!std::isxdigit(c))
            return 0;
        // Each digit shifts the value by four bits: "1A" gives 1, then 1 * 16 + 10 = 26. Eight
        // digits fill the 32 bits, so a longer field would lose its leading digits; the callers
        // read 7 and 5.
        value = value * 16 + static_cast<uint32_t>(std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10);
    }
    return value;
}

// A protocol's information table, built by rows: id=value, a bare supported
// id, ranges of bare ids, and unsupported ids.
class InfoTable {
public:
    InfoTable& Value(uint32_t id, uint32_t value) {
        // After id and value, a row holds the supported flag and then the flag that says whether
        // the value counts. Here both are set, so the query reports support and overwrites the
        // caller's Value.
        m_Rows.push_back({id, value, 1, 1});
        return *this;
    }
    InfoTable& Bare(std::initializer_list<uint32_t> ids) {
        // Supported but without a value: the stored 0 is only a filler, and IoctlGetProtocolInfo
        // leaves the caller's Value alone.
        for (uint32_t id : ids)
            m_Rows.push_back({id, 0, 1, 0});
        return *this;
    }
    InfoTable& Range(uint32_t first, uint32_t last) {
        // Both ends are included, so Range(28, 41) adds 14 rows.
        for (uint32_t id = first; id <= last; ++id)
            m_Rows.push_back({id, 0, 1, 0});
        return *this;
    }
    InfoTable& Unsupported(uint32_t id) {
        m_Rows.push_back({id, 0, 0, 0});
        return *this;
    }
    InfoTable& UnsupportedValue(uint32_t id, uint32_t value) {
        // Reports the parameter as unsupported yet still writes a value, unlike Unsupported, which
        // leaves the caller's Value as it came.
        m_Rows.push_back({id, value, 0, 1});
        return *this;
    }
    const ProtocolInfoEntry* Find(uint32_t id) const {
        // The first match wins. A row added later for an id already present, such as one from
        // BusRows, would have no effect.
        for (const auto& row : m_Rows) {
            if (row.ParameterId == id)
                return &row;
        }
        return nullptr;
    }

private:
    std::vector<ProtocolInfoEntry> m_Rows;
};

// The common first rows of the bus protocols: 2=20, 3=20, 4=12, 5=64.
InfoTable BusRows() {
    InfoTable t;
    t.Value(2, 20).Value(3, 20).Value(4, 12).Value(5, 64);
    return t;
}

// The rows for the ProtocolID; an empty table for one without a table.
InfoTable BuildProtocolInfo(uint32_t protocolId) {
    switch (protocolId) {
        case 1:
            // The chained calls return references to the temporary from BusRows, and returning by
            // value copies the finished table before that temporary ends. Returning a reference
            // here would leave it dangling.
            return BusRows().Value(6, 10).Value(9, 10).Bare({7, 8});
        case 2:
            return BusRows().Value(6, 10).Value(9, 10).Value(11, 8).Bare({7, 8, 10, 47, 87});
        case 3:
        case 4:
        case 0x8003:
            return BusRows().Value(6, 12).Value(9, 12).Bare({7, 8, 12, 13, 14}).Range(28, 41).Range(88, 93);
        case 5:
            return BusRows().Value(6, 12).Value(9, 12).Value(104, 64).Bare({7, 8, 16, 48, 54, 63, 87});
        case 7:
            return BusRows().Value(6, 12).Value(9, 12).Bare({7, 8}).Range(42, 46);
        // Protocols that lack some of the common rows, or need another value for one, start from
        // an empty table, since a row from BusRows cannot be removed or overridden.
        case 0x200: {
            InfoTable t;
            t.Value(5, 64).Value(6, 11).Value(9, 11).Bare({8, 19}).Range(49, 53).Range(94, 102).Bare({107});
            return t;
        }
        case 0x8008:
            return BusRows().Value(6, 12).Value(9, 12).Value(104, 64).Bare({7, 8, 48, 87}).Unsupported(106);
        case 0x8009: {
            InfoTable t;
            t.Value(1, 4128).Value(2, 20).Value(3, 20).Value(4, 12).Value(9, 12).Bare({7, 8, 105});
            return t;
        }
        case 0x800A: {
            InfoTable t;
            t.Value(2, 20).Value(3, 20).Value(4, 12).Value(9, 12).Bare({7, 8}).Range(77, 86);
            return t;
        }
        case 0x800B:
            return BusRows().Value(6, 255).Value(9, 255).Bare({7, 8});
        case 0x800D:
            return BusRows().Value(6, 12).Value(9, 12).Bare({7, 8, 62});
        case 0x800F:
            return BusRows().Value(6, 12).Value(9, 12).Value(104, 64).Bare({7, 8, 16, 48, 87});
        case 0x8011:
            return BusRows().Value(6, 12).Value(9, 12).Value(104, 64).Bare({7, 8, 16, 48, 87, 108, 109});
        case 0x8013:
        case 0x8015: {
            InfoTable t;
            t.Value(104, 20).Value(110, 1).Bare({7}).UnsupportedValue(113, 0);
            return t;
        }
        case 0x8200:
            return BusRows().Value(6, 12).Value(9, 12).Value(59, 16).Bare({8}).Range(55, 58).Bare({60, 61});
        case 0x8201: {
            InfoTable t;
            t.Value(5, 64).Value(6, 12).Value(9, 12).Bare({8}).Range(64, 75);
            return t;
        }
        case 0x8203: {
            InfoTable t;
            t.Value(104, 20).Value(115, 20).Value(116, 20).Bare({111, 112});
            return t;
        }
        case 0x8204: {
            InfoTable t;
            t.Value(104, 20).Value(115, 20).Value(116, 20).Bare({114});
            return t;
        }
        default:
            // Not an error: IoctlGetProtocolInfo still succeeds with an empty table and answers
            // the parameters it handles for all protocols.
            return {};
    }
}

}  // namespace

int32_t BoxCommandDataDeal::IoctlGetVciSerialNo(uint32_t /*deviceId*/, void* /*input*/, void* output) {
    LOG_WRITE(1, "IoctlID :0x00030000 ( GetVciSN )");
    if (output == nullptr)
        return ERR_NULL_PARAMETER;
    char* text = static_cast<char*>(output);
    // The log below prints this bounded copy, so it shows exactly what the caller receives.
    CopyBoundedText(text, GetSerialNumber());
    LOG_WRITE(1, "VicSN=%s", text);
    return STATUS_NOERROR;
}

int32_t BoxCommandDataDeal::IoctlGetVciType(uint32_t /*deviceId*/, void* /*input*/, void* output) {
    LOG_WRITE(1, "IoctlID :0x00030001 ( GetVciType )");
    if (output == nullptr)
        return ERR_NULL_PARAMETER;
    char* text = static_cast<char*>(output);
    CopyBoundedText(text, GetRegisteredName());
    LOG_WRITE(1, "VicType=%s", text);
    return STATUS_NOERROR;
}

int32_t BoxCommandDataDeal::IoctlGetDeviceConfig(uint32_t /*deviceId*/, void* input, void* /*output*/) {
    const auto* list = static_cast<const SCONFIG_LIST*>(input);
    if (list == nullptr)
        return ERR_NULL_PARAMETER;
    // A null array is accepted only when the list says it is empty; with a non-zero count it would
    // be read in the loop.
    if (list->ConfigPtr == nullptr)
        return list->NumOfParams == 0 ? STATUS_NOERROR : ERR_NULL_PARAMETER;
    for (unsigned long n = 0; n < list->NumOfParams; ++n)
        LOG_WRITE(1, "Parameter = 0x%08x", static_cast<unsigned>(list->ConfigPtr[n].Parameter));
    return STATUS_NOERROR;
}

// Returns the Supported flag for one parameter, 1 or 0, and edits Value in place. Most ids merge
// their bits into what the caller left there, 85 replaces it, and 86 reads it as input first.
uint32_t BoxCommandDataDeal::GetDeviceInfoValue(SPARAM* param) {
    const uint32_t id = static_cast<uint32_t>(param->Parameter);
    switch (id) {
        case 1:
            // Characters 5 to 11 of the serial number, read as hexadecimal. A serial number
            // shorter than 12 characters adds 0, but the parameter still counts as supported.
            param->Value |= HexField(GetSerialNumber(), 5, 7);
            return 1;
        case 2:
        case 3:
        case 4:
        case 5:
        case 13:
        case 14:
        case 15:
        case 16:
        case 18:
        case 20:
        case 82:
            param->Value |= 0x10000;
            return 1;
        case 6:
        case 49:
        case 76:
            param->Value |= 0x40000;
            return 1;
        case 22:
            param->Value |= 0xA;
            return 1;
        case 73:
            // The first five characters, the part that parameter 1 leaves out.
            param->Value |= HexField(GetSerialNumber(), 0, 5);
            return 1;
        case 84:
            param->Value |= 1;
            return 1;
        case 85:
            param->Value = 36000;
            return 1;
        case 86:
            // Value is a question here: only 1 is supported and is answered with 0x10001. Another
            // value comes back unchanged with Supported 0.
            if (param->Value != 1)
                return 0;
            param->Value = 0x10001;
            return 1;
        case 87:
            param->Value |= static_cast<uint32_t>(GetTransferType());
            return 1;
        default:
            return 0;
    }
}

int32_t BoxCommandDataDeal::IoctlGetDeviceInfo(uint32_t /*deviceId*/, void* /*input*/, void* output) {
    auto* list = static_cast<SPARAM_LIST*>(output);
    if (list == nullptr)
        return ERR_NULL_PARAMETER;
    if (list->ParamPtr == nullptr)
        return list->NumOfParams == 0 ? STATUS_NOERROR : ERR_NULL_PARAMETER;
    for (unsigned long n = 0; n < list->NumOfParams; ++n) {
        SPARAM& p = list->ParamPtr[n];
        // Value may be an input as well, so it is not cleared before the call. An unknown id does
        // not fail the IOCTL; it only gets Supported 0, and the loop goes on.
        p.Supported = GetDeviceInfoValue(&p);
        LOG_WRITE(1, "Parameter = 0x%08x,Value = 0x%08x,Supported = :0x%08x",
                  static_cast<unsigned>(p.Parameter), static_cast<unsigned>(p.Value),
                  static_cast<unsigned>(p.Supported));
    }
    return STATUS_NOERROR;
}

int32_t BoxCommandDataDeal::IoctlGetResourceInfo(uint32_t /*deviceId*/, void* input, void* output) {
    if (input == nullptr)
        return ERR_IOCTL_VALUE_NOT_SUPPORTED;
    const unsigned long kind = *static_cast<const unsigned long*>(input);
    if (kind > 3)
        return ERR_IOCTL_VALUE_NOT_SUPPORTED;
    auto* query = static_cast<ResourceQuery*>(output);
    if (query == nullptr)
        return ERR_NULL_PARAMETER;
    // Reads one pin of the caller's list, or 0 when the list is missing or too short. No
    // comparison below looks for pin 0, so a missing pin leads to the answer 0 without a separate
    // test.
    const auto pin = [&](unsigned long n) -> unsigned long {
        return query->ResourceListPtr != nullptr && n < query->NumOfResources ? query->ResourceListPtr[n] : 0;
    };
    switch (kind) {
        case 1:
        case 3:
            query->Answer = 1;
            return STATUS_NOERROR;
        case 2: {
            const unsigned long first = pin(0);
            // On the J1962 connector, first pins 6, 9 and 11 to 15 give 1. Pin 10 or another
            // connector gives 0.
            const bool programmable = first == 6 || first == 9 || (first >= 11 && first <= 15);
            query->Answer = query->Connector == J1962_CONNECTOR && programmable ? 1 : 0;
            return STATUS_NOERROR;
        }
        default:
            break;
    }
    // Only kind 0 gets here, as 1 to 3 have returned and larger ones were refused. The protocols
    // below replace this answer or return an error; after an error the return code counts, not
    // Answer.
    query->Answer = 1;
    const unsigned long protocolId = query->ProtocolID;
    // A missing list counts as no pins, whatever NumOfResources says, so the two exact pin tests
    // below fail for it.
    const unsigned long count = query->ResourceListPtr != nullptr ? query->NumOfResources : 0;
    if (query->Connector == J1962_CONNECTOR && protocolId == 1) {
        query->Answer = count == 1 && pin(0) == 2 ? 1 : 0;
    } else if (query->Connector == J1962_CONNECTOR && protocolId == 2) {
        // The order matters: pins 2 and 10 give 1, while 10 and 2 give 0. On another connector
        // this protocol falls through to the plain count test at the end.
        query->Answer = count == 2 && pin(0) == 2 && pin(1) == 10 ? 1 : 0;
    } else if (protocolId == 0x8205 || protocolId == 0x8206) {
        return ERR_LOG_CHAN_NOT_ALLOWED;
    } else if (protocolId == 0x8013) {
        return ERR_NOT_SUPPORTED;
    } else if (protocolId == 0x8015) {
        query->Answer = query->NumOfResources >= 4 ? 1 : 0;
    } else {
        query->Answer = query->NumOfResources <= 2 ? 1 : 0;
    }
    return STATUS_NOERROR;
}

int32_t BoxCommandDataDeal::IoctlGetProtocolInfo(uint32_t /*deviceId*/, void* input, void* output) {
    if (input == nullptr)
        return ERR_NULL_PARAMETER;
    const uint32_t protocolId = static_cast<uint32_t>(*static_cast<const unsigned long*>(input));
    if (protocolId != 0)
        LOG_WRITE(1, "ProtocolID :0x%08x,IoctlID :0x0000800D (GetProtocolInfo)", protocolId);
    auto* list = static_cast<SPARAM_LIST*>(output);
    if (list == nullptr)
        return ERR_NULL_PARAMETER;
    if (list->ParamPtr == nullptr)
        return list->NumOfParams == 0 ? STATUS_NOERROR : ERR_NULL_PARAMETER;
    // Built per call: two calls never share one table.
    const InfoTable table = BuildProtocolInfo(protocolId);
    for (unsigned long n = 0; n < list->NumOfParams; ++n) {
        SPARAM& p = list->ParamPtr[n];
        // Parameters 26 and 27 are answered before the table is searched, so they are supported
        // for every protocol id, even one without a table. For 26 the caller's Value stays as it
        // was.
        if (p.Parameter == 26) {
            p.Supported = 1;
            continue;
        }
        if (p.Parameter == 27) {
            p.Supported = 1;
            p.Value = 1;
            continue;
        }
        // A parameter without a row keeps both fields as the caller passed them. For protocol 1,
        // parameter 2 gets Supported 1 and Value 20, while parameter 7 gets Supported 1 and keeps
        // its Value.
        if (const ProtocolInfoEntry* row = table.Find(static_cast<uint32_t>(p.Parameter))) {
            p.Supported = row->Supported;
            if (row->ValueValid != 0)
                p.Value = row->Value;
        }
        LOG_WRITE(1, "SPARAM num :%d,Parameter :0x%08x ,Value :0x%08x,Supported :0x%08x", static_cast<int>(n),
                  static_cast<unsigned>(p.Parameter), static_cast<unsigned>(p.Value),
                  static_cast<unsigned>(p.Supported));
    }
    return STATUS_NOERROR;
}

}  // namespace pelloran50
