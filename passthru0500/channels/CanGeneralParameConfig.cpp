// The CAN family's shared behaviour: CAN controller claims through the
// device's CAN-channel table, SET_CONFIG, identifier checks and logical
// children.
#include "passthru0500/channels/CanGeneralParameConfig.h"

#include "j2534/j2534_v0500.h"
#include "passthru0500/channels/BaseLogcalProtocolChannel.h"
#include "passthru0500/channels/BoxChannelCommands.h"
#include "passthru0500/base/LogWrite.h"

namespace pelloran50 {
namespace {

constexpr uint32_t kListenOnlyFlag = 0x00800000;
// A connect flag outside this mask makes both connect checks fail with ERR_FLAG_NOT_SUPPORTED.
constexpr uint32_t kCanConnectFlags = CAN_29BIT_ID | CAN_ID_BOTH | kListenOnlyFlag;
constexpr uint32_t kFlag29BitId = 1u << 18;  // box flag word: 29-bit identifier
constexpr uint8_t kFilterFlag29Bit = 0x10;
constexpr int32_t kListenOnlyStatus = 0x10004;
constexpr uint32_t kConnectorJ1962 = 1;
constexpr uint32_t kConnectorAux3 = 0x10003;
constexpr uint32_t kConnectorAux4 = 0x10004;
// A claim that needs more nested moves than this visits a channel twice.
constexpr int kMaxMoveDepth = 8;

struct EntryPair {
    int primary;
    int alternate;
};

// The controllers a pin word can use, primary first.
EntryPair EntriesForPins(uint32_t pinWord) {
    // Equal indexes mean there is no real alternate: 0x0101 can use entry 1 alone, and pins
    // without a case can use entry 0 alone. The indexes are zero-based; SendSelect adds the 1 the
    // box expects.
    switch (pinWord) {
        case 0x060E:
            return {1, 0};
        case 0x0101:
            return {1, 1};
        case 0x030B:
            return {0, 3};
        case 0x0C0D:
            return {0, 4};
        default:
            return {0, 0};
    }
}

}  // namespace

// Shares its signature with FixedEntry so that Iso15765Entries can pick one of the two through a
// function pointer.
ParameterEntry AnyValueEntry(uint32_t id, uint32_t value, const char* name) {
    return ParameterEntry::Range(id, value, 0, -1, name);
}

ParameterEntry FixedEntry(uint32_t id, uint32_t value, const char* name) {
    ParameterEntry entry(id, value);
    entry.Name = name;
    return entry;
}

// The two upper flags cross over on the way to the box: bit 19 goes to bit 20 and bit 20 to bit
// 19. With CAN_29BIT_ID as 0x100, TxFlags 0x80100 gives 0x140000. Other flags are dropped without
// an error.
uint32_t CanFdTxFlagBits(uint32_t txFlags) {
    uint32_t bits = 0;
    if ((txFlags & CAN_29BIT_ID) != 0)
        bits |= 1u << 18;
    if ((txFlags & 0x80000) != 0)
        bits |= 1u << 20;
    if ((txFlags & 0x100000) != 0)
        bits |= 1u << 19;
    return bits;
}

// The receive word has its own bit positions, so this is not the reverse of CanFdTxFlagBits. A
// word of 0x14000 (bits 16 and 14) gives CAN_29BIT_ID | 0x80000.
uint32_t CanFdRxStatusBits(uint32_t f) {
    uint32_t status = 0;
    if ((f & (1u << 16)) != 0)
        status |= CAN_29BIT_ID;
    if ((f & (1u << 14)) != 0)
        status |= 0x80000;
    if ((f & (1u << 13)) != 0)
        status |= 0x100000;
    if ((f & (1u << 15)) != 0)
        status |= 0x200000;
    return status;
}

// Turns an ISO 15765 STmin byte into microseconds: 0x14 (20 ms) gives 20000 and 0xF3 (300 us)
// gives 300. Values outside both ranges pass unchanged, which keeps the 0xFFFF default of STMIN_TX
// intact.
uint32_t StMinToBox(uint32_t value) {
    if (value <= 0x7F)
        return value * 1000;
    if (value >= 0xF1 && value <= 0xF9)
        return (value - 0xF0) * 100;
    return value;
}

// Translates one J2534 parameter into the box's own cell id and unit and appends it. The N_
// timings are multiplied by 1000, so N_AS_MAX 1000 goes out as 1000000 in cell 50. An id without a
// case appends nothing and reports nothing, so callers may pass a whole table.
void AppendIso15765Cell(uint32_t id, uint32_t value, ConfigCellList* cells) {
    switch (id) {
        case LOOPBACK:
            cells->emplace_back(148, value);
            break;
        case BIT_SAMPLE_POINT:
            cells->emplace_back(129, value);
            break;
        case SYNC_JUMP_WIDTH:
            cells->emplace_back(143, value);
            break;
        case ISO15765_BS:
            cells->emplace_back(52, value);
            break;
        case ISO15765_STMIN:
            cells->emplace_back(108, StMinToBox(value));
            break;
        case BS_TX:
            cells->emplace_back(54, value);
            break;
        case STMIN_TX:
            cells->emplace_back(110, StMinToBox(value));
            break;
        case ISO15765_WAIT_LIMIT:
            cells->emplace_back(69, value);
            break;
        case N_BR_MIN:
            cells->emplace_back(55, value * 1000);
            break;
        case ISO15765_PAD_VALUE:
            cells->emplace_back(63, value);
            break;
        case N_AS_MAX:
            cells->emplace_back(50, value * 1000);
            break;
        case N_AR_MAX:
            cells->emplace_back(48, value * 1000);
            break;
        case N_BS_MAX:
            cells->emplace_back(57, value * 1000);
            break;
        case kParamNCrMax:
            cells->emplace_back(79, value * 1000);
            break;
        case kParamNCsMin:
            cells->emplace_back(81, value * 1000);
            break;
        case CAN_MIXED_FORMAT:
            cells->emplace_back(300, value * 1000);
            break;
        default:
            break;
    }
}

// Builds the default table in a fixed order: common parameters, the caller's `middle` entries,
// then the timings. BuildIso15765PrefixedCells walks a table front to back, so this order is also
// the order of the cells. `acceptAny` changes the kind of entry, not its default value.
std::vector<ParameterEntry> Iso15765Entries(bool acceptAny, const char* waitName,
                                            const std::vector<ParameterEntry>& middle) {
    const auto entry = acceptAny ? AnyValueEntry : FixedEntry;
    std::vector<ParameterEntry> table = {
        entry(LOOPBACK, 0, "LOOPBACK"),
        entry(BIT_SAMPLE_POINT, 80, "BIT_SAMPLE_POINT"),
        entry(SYNC_JUMP_WIDTH, 15, "SYNC_JUMP_WIDTH"),
        entry(ISO15765_BS, 0, "ISO15765_BS"),
        entry(ISO15765_STMIN, 0, "ISO15765_STMIN"),
        entry(BS_TX, 0xFFFF, "BS_TX"),
        entry(STMIN_TX, 0xFFFF, "STMIN_TX"),
        entry(ISO15765_WAIT_LIMIT, 0, waitName),
        entry(CAN_MIXED_FORMAT, 0, "CAN_MIXED_FORMAT"),
    };
    table.insert(table.end(), middle.begin(), middle.end());
    for (const ParameterEntry& timing : {
             entry(N_AR_MAX, 1000, "N_AR_MAX"),
             entry(N_AS_MAX, 1000, "N_AS_MAX"),
             entry(N_BR_MIN, 0, "N_BR_MIN"),
             entry(N_BS_MAX, 1000, "N_BS_MAX"),
             entry(kParamNCrMax, 1000, "N_CR_MAX"),
             entry(kParamNCsMin, 0, "N_CS_MIN"),
         })
        table.push_back(timing);
    return table;
}

std::vector<ParameterEntry> Iso15765PhysicalTable() {
    std::vector<ParameterEntry> table = Iso15765Entries(true, "ISO15765_WAIT_LIMIT");
    table.push_back(AnyValueEntry(ISO15765_PAD_VALUE, 0, "ISO15765_PAD_VALUE"));
    return table;
}

// Puts four fixed cells in front of the translated table. An empty table returns false before
// anything is appended, so `cells` is then unchanged.
bool BuildIso15765PrefixedCells(const std::vector<ParameterEntry>& table, ConfigCellList* cells) {
    if (table.empty())
        return false;
    cells->emplace_back(145, 0);
    cells->emplace_back(228, 8);
    cells->emplace_back(64, 1);
    cells->emplace_back(29, 1);
    for (const ParameterEntry& entry : table)
        AppendIso15765Cell(entry.Id, entry.Value, cells);
    return true;
}

CanGeneralParameConfig::CanGeneralParameConfig(INioCallback* device)
    : BasePhysicalProtocolChannel(device), m_CanTable(CanChannelTableOf(device)) {}

// Children hold a pointer to this object, set in ConnectLogicalChannel, so they have to go before
// it does.
CanGeneralParameConfig::~CanGeneralParameConfig() {
    DeleteLogicalChildren();
}

void CanGeneralParameConfig::MapTxFlags(uint32_t, uint8_t*, uint32_t*) {}

// Sends nothing and counts as success. Callers pass the nominal rate first and the data-phase rate
// second, with 0 for a rate they do not name.
int32_t CanGeneralParameConfig::SendFdChannelSetup(uint32_t, uint32_t) {
    return STATUS_NOERROR;
}

// ---- CAN resources ----

int32_t CanGeneralParameConfig::OpenCanChannel() {
    // Held across the whole claim, including the moves of other channels. PlaceInCanEntry locks
    // again on the same thread, which is why the mutex is recursive.
    std::lock_guard<std::recursive_mutex> lock(m_CanTable->Lock);
    uint32_t pinWord = m_PinWord;
    uint8_t mode = 1;
    m_MoveDepth = 0;
    // Claim mode 1 means a first claim: if the primary entry is free, the box gets the setup
    // without a select.
    return AllocCanResource(&pinWord, &mode, this);
}

int32_t CanGeneralParameConfig::OpenClaimedChannel() {
    const int32_t status = OpenCanChannel();
    if (status != STATUS_NOERROR)
        return status;
    // Set after the claim has succeeded, so a refused claim does not mark the channel connected.
    // The table's DATA_RATE then shows the rate used for the connect.
    m_Connected = true;
    SetParamValue(DATA_RATE, m_BaudRate);
    return STATUS_NOERROR;
}

// Joins a carrier to the entry already named in its slot 0. The lock spans the check and the
// placement, so the owner cannot release the entry in between.
int32_t CanGeneralParameConfig::JoinPresetEntry() {
    m_IsCarrier = true;
    std::lock_guard<std::recursive_mutex> lock(m_CanTable->Lock);
    const int preset = CanTableSlot(0);
    if (preset >= kCanChannelEntries || m_CanTable->Entries[preset].InUse == 0 ||
        m_CanTable->Entries[preset].Owner == nullptr)
        return ERR_NULL_PARAMETER;
    uint32_t pinWord = m_PinWord;
    uint8_t mode = 0xFF;
    m_MoveDepth = 0;
    // The entry is known to be held and m_IsCarrier is set, so this reaches the carrier branch of
    // PlaceInCanEntry. There is no alternate (-1), because a carrier has to stay on its owner's
    // controller.
    return PlaceInCanEntry(&pinWord, preset, -1, &mode, this) ? STATUS_NOERROR : ERR_NOT_SUPPORTED;
}

// Finds the entries for the pins and tries to place `channel` there. A null or zero pin word
// succeeds without claiming anything, so the pins must be set before a claim.
int32_t CanGeneralParameConfig::AllocCanResource(uint32_t* pinWord, uint8_t* claimMode,
                                                 CanGeneralParameConfig* channel) {
    if (pinWord == nullptr || *pinWord == 0)
        return STATUS_NOERROR;
    // Nested moves run on the channel that started the claim and vary just the `channel` argument,
    // so this one counter measures the whole chain. The ninth nested call is refused, which ends
    // two channels displacing each other in turn.
    if (++m_MoveDepth > kMaxMoveDepth) {
        --m_MoveDepth;
        return ERR_RESOURCE_CONFLICT;
    }
    const EntryPair entries = EntriesForPins(*pinWord);
    const bool placed = PlaceInCanEntry(pinWord, entries.primary, entries.alternate, claimMode, channel);
    --m_MoveDepth;
    return placed ? STATUS_NOERROR : ERR_RESOURCE_CONFLICT;
}

// Places a channel in entry a, with b as alternate or -1 for none. A free a is claimed; a carrier
// joins a held one; with a held and b free, either the holder of a or the new channel goes to b;
// with both held, b's owner is moved first. *claimMode steers the box traffic: 1 sends setup, 2
// sends select and setup, 0 records a claim the box already knows. It changes along the way, so
// nested calls see the current state.
bool CanGeneralParameConfig::PlaceInCanEntry(uint32_t* pinWord, int a, int b, uint8_t* claimMode,
                                             CanGeneralParameConfig* channel) {
    std::lock_guard<std::recursive_mutex> lock(m_CanTable->Lock);
    CanChannelEntry* const table = m_CanTable->Entries;
    if (channel == nullptr || !(a == 0 || a == 1 || a == 3 || a == 4))
        return false;
    // An occupied entry 3 or 4 is refused as first choice; a carrier may still join its owner
    // there.
    if ((a == 3 || a == 4) && !m_IsCarrier && table[a].InUse != 0)
        return false;

    if (table[a].InUse == 0 || table[a].Owner == nullptr) {
        // The box is set up before the table is touched, so a failed exchange leaves the entry
        // free.
        if ((*claimMode == 1 || *claimMode == 2) &&
            ApplyCanResource(channel, a, *claimMode) != STATUS_NOERROR)
            return false;
        // Clears carrier bindings left from an earlier use before the new owner goes in.
        table[a].Reset();
        table[a].InUse = 1;
        table[a].Owner = channel;
        table[a].OwnerChannelId = channel->ChannelId();
        // Slot 0 holds the entry a channel occupies; slot 1, set further down, the entry it wanted
        // or was moved from.
        channel->SetCanTableSlot(0, static_cast<uint8_t>(a));
        *claimMode = 1;
        return true;
    }

    if (m_IsCarrier) {
        // A carrier joins the controller of the channel it rides on.
        if (ApplyCanResource(this, a, 2) != STATUS_NOERROR)
            return false;
        BindCarrier(this, a);
        return true;
    }

    CanGeneralParameConfig* const holder = table[a].Owner;
    // Calls that must not displace anyone pass -1 and end here when the entry is taken.
    if (b == -1 || !(b == 0 || b == 1 || b == 3 || b == 4))
        return false;
    channel->SetCanTableSlot(1, static_cast<uint8_t>(a));

    if (table[b].InUse == 0 || table[b].Owner == nullptr) {
        if (*claimMode == 2) {
            // The holder of a is being moved to its alternate b.
            holder->SetCanTableSlot(1, static_cast<uint8_t>(a));
            // Both the holder and its carriers are switched in the box while the table still shows
            // them at a, since RebindCarriers reads the bindings from there.
            if (ApplyCanResource(holder, b, 2) != STATUS_NOERROR || RebindCarriers(a, b) != STATUS_NOERROR)
                return false;
            holder->SetCanTableSlot(0, static_cast<uint8_t>(b));
            // Copies owner, channel id and bindings together, so releasing a carrier by its id
            // still finds it under b.
            table[b] = table[a];
            table[a].Reset();
            return true;
        }
        // The new channel takes the alternate, which it selects itself.
        if (ApplyCanResource(this, b, 2) != STATUS_NOERROR)
            return false;
        *claimMode = 0;
        // Mode 0 makes this call just record entry b; select and setup were sent above, and mode 2
        // would send them again.
        return PlaceInCanEntry(pinWord, b, -1, claimMode, this);
    }

    // Both entries are held from here on. Setting mode 2 tells the nested AllocCanResource calls
    // that they are moving an existing owner.
    CanGeneralParameConfig* const other = table[b].Owner;
    *claimMode = 2;
    int target = b;
    if (a == 1 && other->PinWord() == 0x060E) {
        // A single-wire channel wants controller 1 from a pins-6/14 channel:
        // the holder of 0 steps aside, then the 6/14 channel moves to 0.
        if (table[0].InUse != 0 && table[0].Owner != nullptr) {
            // Example: a 0x0101 channel arrives while 0x060E holds entry 1 and 0x030B holds entry
            // 0, with entry 3 free. The 0x030B channel moves to 3, the 0x060E channel moves to 0,
            // and the newcomer takes 1. The order matters, because the second move needs entry 0
            // empty.
            CanGeneralParameConfig* const owner0 = table[0].Owner;
            uint32_t pins0 = owner0->PinWord();
            if (AllocCanResource(&pins0, claimMode, owner0) != STATUS_NOERROR)
                return false;
        }
        CanGeneralParameConfig* const owner1 = table[1].Owner;
        if (owner1 != nullptr) {
            uint32_t pins1 = owner1->PinWord();
            if (AllocCanResource(&pins1, claimMode, owner1) != STATUS_NOERROR)
                return false;
        }
        target = 1;
    } else if (a == 0 && b == 0) {
        // The newcomer can use entry 0 alone, so its holder must have pins that lead elsewhere. A
        // 0x030B holder can move to a free entry 3; a 0x060E holder keeps entry 0 and the claim is
        // refused.
        const uint32_t pins = other->PinWord();
        if (pins != 0x0101 && pins != 0x030B && pins != 0x0C0D)
            return false;
        uint32_t movedPins = pins;
        if (AllocCanResource(&movedPins, claimMode, other) != STATUS_NOERROR)
            return false;
    } else {
        // Example: 0x060E arrives, 0x0101 holds entry 1 and 0x030B holds entry 0. The owner of the
        // alternate, 0x030B, moves to a free entry 3 and the newcomer takes 0.
        uint32_t movedPins = other->PinWord();
        if (AllocCanResource(&movedPins, claimMode, other) != STATUS_NOERROR)
            return false;
    }
    // A nested allocation can succeed without vacating the target, for instance when the owner's
    // pin word is 0, so the entry is checked again.
    if (table[target].InUse != 0 && table[target].Owner != nullptr)
        return false;  // the move did not free it
    return PlaceInCanEntry(pinWord, target, -1, claimMode, this);
}

// Tells the box which controller the channel uses, counted from 1: entry 3 is sent as 4. The
// request goes out under `channel`'s own box channel and protocol code, since the channel being
// moved is often not this one.
int32_t CanGeneralParameConfig::SendSelect(CanGeneralParameConfig* channel, int entry) {
    ConfigCellList cells{ParameterEntry(kSelectCellId, static_cast<uint32_t>(entry + 1))};
    ByteBuffer payload = BuildConfigCellsPayload(static_cast<uint8_t>(channel->BoxChannel()),
                                                 static_cast<uint8_t>(channel->BoxProtocolCode()), cells);
    std::optional<uint32_t> status;
    const int32_t exchanged = ExchangeChannelCommand(*channel, payload, &status);
    if (exchanged != STATUS_NOERROR)
        return exchanged;
    // A reply too short to carry a status counts as accepted.
    return status.value_or(0) != 0 ? ERR_NOT_SUPPORTED : STATUS_NOERROR;
}

// Sends the electrical setup that must follow a select: pins and rate as cells 0 and 1, or the FD
// setup for types whose facts ask for it.
int32_t CanGeneralParameConfig::SendSetup(CanGeneralParameConfig* channel) {
    if (channel->Facts().Setup == SetupKind::FdRates)
        return channel->SendFdChannelSetup(0, 0);
    ConfigCellList setup{ParameterEntry(0, channel->PinWord()), ParameterEntry(1, channel->BaudRate())};
    return channel->SendConfigCells(setup, 0);
}

// Mode 1 sends the setup, mode 2 the select followed by the setup, and other modes the select
// alone. The table is not changed here; callers update it after success.
int32_t CanGeneralParameConfig::ApplyCanResource(CanGeneralParameConfig* channel, int entry, int mode) {
    if (channel == nullptr)
        return ERR_NULL_PARAMETER;
    // The carrier test looks at the channel running the claim, the facts at the channel being
    // placed. They differ when a claim moves another channel.
    if ((entry == 3 || entry == 4) && !m_IsCarrier && !channel->Facts().TakesCanEntries3And4)
        return ERR_RESOURCE_CONFLICT;
    if (mode == 1)
        return SendSetup(channel);
    const int32_t status = SendSelect(channel, entry);
    if (status != STATUS_NOERROR)
        return status;
    return mode == 2 ? SendSetup(channel) : STATUS_NOERROR;
}

// Points the carriers of `from` at entry `to` in the box, stopping at the first failure, which is
// reported as ERR_TIMEOUT whatever its cause. The caller moves the bindings themselves.
int32_t CanGeneralParameConfig::RebindCarriers(int from, int to) {
    if (from < 0 || from >= kCanChannelEntries)
        return ERR_NOT_SUPPORTED;
    for (CanChannelBinding& binding : m_CanTable->Entries[from].Bindings) {
        if (binding.InUse != 0 && binding.Carrier != nullptr &&
            ApplyCanResource(binding.Carrier, to, 2) != STATUS_NOERROR)
            return ERR_TIMEOUT;
    }
    return STATUS_NOERROR;
}

void CanGeneralParameConfig::BindCarrier(CanGeneralParameConfig* carrier, int entry) {
    if (carrier == nullptr || entry < 0 || entry >= kCanChannelEntries)
        return;
    const CarrierKind kind = carrier->Facts().Carrier;
    if (kind == CarrierKind::None)
        return;
    // The fixed index per kind lets one J1939 and one TP 2.0 carrier share an entry. The saved
    // channel id is what ReleaseCanChannelEntry later matches.
    CanChannelBinding& binding = m_CanTable->Entries[entry].Bindings[kind == CarrierKind::J1939 ? 0 : 1];
    binding.InUse = 1;
    binding.ChannelId = carrier->ChannelId();
    binding.Carrier = carrier;
}

// Children go before the controller they depend on. An id that is not in the table changes no
// entry and still returns success.
int32_t CanGeneralParameConfig::ReleaseChannel(uint32_t channelId) {
    DeleteLogicalChildren();
    ReleaseCanChannelEntry(*m_CanTable, channelId, false);
    return STATUS_NOERROR;
}

// ---- Logical children ----

int32_t CanGeneralParameConfig::LogicalConnect(uint32_t protocolId, uint32_t flags, void* descriptor,
                                               unsigned long* channelId) {
    // A limit of 0 means no limit.
    if (m_MaxLogicalChildren != 0 && CountLogicalChildren() >= m_MaxLogicalChildren)
        return ERR_EXCEEDED_LIMIT;
    return ConnectLogicalChannel(protocolId, flags, descriptor, channelId);
}

int32_t CanGeneralParameConfig::LogicalDisconnect(uint32_t channelId) {
    return DisconnectLogicalChannel(channelId);
}

int32_t CanGeneralParameConfig::ConnectLogicalChannel(uint32_t protocolId, uint32_t flags, void* descriptor,
                                                      unsigned long* channelId) {
    if (m_ListenOnly) {
        LOG_WRITE(1, "The current channel is in listening mode.");
        return kListenOnlyStatus;
    }
    BaseLogcalProtocolChannel* const child = NewLogicalChannel(protocolId);
    if (child == nullptr)
        return ERR_PROTOCOL_ID_NOT_SUPPORTED;
    // The child sends under the parent's box channel and protocol code, so these must be in place
    // before Connect runs.
    child->SetBoxProtocolCode(m_BoxProtocolCode);
    child->SetBoxChannel(m_BoxChannel);
    child->SetParentConnected(m_Connected);
    child->SetProtocolId(protocolId);
    child->SetFlags(flags);
    child->SetParent(this);
    // Written before Connect, so the id is usable only when the result is STATUS_NOERROR.
    if (channelId != nullptr)
        *channelId = child->ChannelId();
    const int32_t status = child->Connect(protocolId, flags, descriptor);
    // A child is published after a successful Connect; a failed one is abandoned instead.
    if (status != STATUS_NOERROR)
        AbandonLogicalChild(child);
    else
        child->Publish();
    return status;
}

int32_t CanGeneralParameConfig::DisconnectLogicalChannel(uint32_t channelId) {
    // The low 16 bits of a logical channel id are the child's index: 0x00010002 names child 2.
    const uint32_t index = channelId & 0xFFFF;
    BaseLogcalProtocolChannel* const child = GetLogicalChannel(index);
    if (child == nullptr)
        return ERR_INVALID_CHANNEL_ID;
    const int32_t status = child->Disconnect(channelId);
    // A failed disconnect keeps the child and its messages, so the caller can try again.
    if (status != STATUS_NOERROR)
        return status;
    // Periodic and repeat messages are removed while the child still exists, because
    // RemoveLogicalChild takes away the channel they belong to.
    if (m_Device != nullptr)
        m_Device->RemovePeriodicMsg(channelId, 0, false);
    child->ClearRepeatMsgs();
    RemoveLogicalChild(index);
    return STATUS_NOERROR;
}

// ---- Message checks ----

int32_t CanGeneralParameConfig::CheckCanId(const PASSTHRU_MSG* msg) const {
    if (msg == nullptr)
        return ERR_INVALID_MSG;
    // The identifier is the first four data bytes, big-endian: 00 00 07 E0 gives 0x7E0. Shorter
    // messages count as 0 here and pass the range checks.
    const uint32_t id = msg->DataLength > 3
                            ? (static_cast<uint32_t>(MsgDataByte(*msg, 0)) << 24) |
                                  (static_cast<uint32_t>(MsgDataByte(*msg, 1)) << 16) |
                                  (static_cast<uint32_t>(MsgDataByte(*msg, 2)) << 8) | MsgDataByte(*msg, 3)
                            : 0;
    // Matters for messages of two or three bytes, whose `id` is 0: bytes 07 E0 give 0x07E0 and
    // fail the 11-bit checks below. From four bytes on, an 11-bit id already has these bytes zero.
    const uint32_t upper =
        msg->DataLength > 1 ? (static_cast<uint32_t>(MsgDataByte(*msg, 0)) << 8) | MsgDataByte(*msg, 1) : 0;
    const bool msg29 = (msg->TxFlags & CAN_29BIT_ID) != 0;
    if (msg29) {
        // A 29-bit message may carry 0 or 0x7FF to 0x1FFFFFFF, so 0x7DF with the 29-bit flag is
        // refused.
        if (id != 0 && (id < 0x7FF || id > 0x1FFFFFFF))
            return ERR_INVALID_MSG;
    } else if (id > 0x7FF) {
        return ERR_INVALID_MSG;
    }
    // A channel opened for both id lengths needs no more than the range check; the tests below tie
    // the message to the channel's connect flags.
    if ((m_Flags & CAN_ID_BOTH) != 0)
        return STATUS_NOERROR;
    if ((m_Flags & CAN_29BIT_ID) != 0 && !msg29)
        return ERR_INVALID_MSG;
    if (m_Flags == 0 && (msg29 || upper != 0))
        return ERR_INVALID_MSG;
    if (!msg29 && upper != 0)
        return ERR_INVALID_MSG;
    return STATUS_NOERROR;
}

int32_t CanGeneralParameConfig::CheckCanTxFlags(const PASSTHRU_MSG* msg, uint32_t* flagWord) {
    if (msg == nullptr)
        return ERR_NULL_PARAMETER;
    // Four identifier bytes plus up to eight data bytes.
    if (msg->DataLength < 4 || msg->DataLength > 12 ||
        (msg->TxFlags & ~static_cast<unsigned long>(CAN_29BIT_ID)) != 0)
        return ERR_INVALID_MSG;
    const int32_t status = CheckCanId(msg);
    if (status != STATUS_NOERROR)
        return status;
    // Added after the checks have passed, so a refused message leaves the caller's flag word as it
    // was.
    if ((msg->TxFlags & CAN_29BIT_ID) != 0 && flagWord != nullptr)
        *flagWord |= kFlag29BitId;
    return STATUS_NOERROR;
}

int32_t CanGeneralParameConfig::CheckCanFilterMsg(const PASSTHRU_MSG* pattern, uint8_t* filterFlags) {
    if (pattern == nullptr)
        return ERR_NULL_PARAMETER;
    if ((pattern->TxFlags & ~static_cast<unsigned long>(CAN_29BIT_ID)) != 0)
        return ERR_FLAG_NOT_SUPPORTED;
    // Set before the identifier check, so *filterFlags may have changed even when an error is
    // returned.
    if ((pattern->TxFlags & CAN_29BIT_ID) != 0 && filterFlags != nullptr)
        *filterFlags |= kFilterFlag29Bit;
    return CheckCanId(pattern);
}

int32_t CanGeneralParameConfig::CheckCanConnectParams(uint32_t flags, uint32_t connector, uint32_t count,
                                                      const unsigned long* pins) {
    if ((flags & ~kCanConnectFlags) != 0)
        return ERR_FLAG_NOT_SUPPORTED;
    if (pins == nullptr || count != 2)
        return ERR_NULL_PARAMETER;
    if (connector == kConnectorJ1962) {
        // First pin in the high byte: pins 6 and 14 give 0x060E. EntriesForPins compares the whole
        // word, so swapped pins (0x0E06) miss that case.
        m_PinWord = static_cast<uint32_t>(((pins[0] & 0xFF) << 8) | (pins[1] & 0xFF));
        return STATUS_NOERROR;
    }
    if (connector == kConnectorAux4) {
        m_PinWord = 0x0C0D;
        return STATUS_NOERROR;
    }
    if (connector == kConnectorAux3) {
        // These connector pins are translated to the pin words used elsewhere, so 3/4 competes for
        // the same entries as 6/14. The order counts: 4/3 is refused. 6/7 becomes 0x020F, which
        // has no case in EntriesForPins and so uses entry 0.
        if (pins[0] == 3 && pins[1] == 4)
            m_PinWord = 0x060E;
        else if (pins[0] == 8 && pins[1] == 9)
            m_PinWord = 0x030B;
        else if (pins[0] == 6 && pins[1] == 7)
            m_PinWord = 0x020F;
        else
            return ERR_NULL_PARAMETER;
        return STATUS_NOERROR;
    }
    return ERR_NULL_PARAMETER;
}

int32_t CanGeneralParameConfig::TakeCarrierPins(uint32_t count, const unsigned long* pins) {
    if (pins == nullptr || count == 0)
        return ERR_NULL_PARAMETER;
    // A single pin stays in the low byte, so pin 1 gives 0x0001; pins beyond the second are
    // ignored.
    m_PinWord = count == 1 ? static_cast<uint32_t>(pins[0] & 0xFF)
                           : static_cast<uint32_t>(((pins[0] & 0xFF) << 8) | (pins[1] & 0xFF));
    return STATUS_NOERROR;
}

int32_t CanGeneralParameConfig::CheckFtConnectParams(uint32_t flags, uint32_t connector, uint32_t count,
                                                     const unsigned long* pins) {
    if ((flags & ~kCanConnectFlags) != 0)
        return ERR_FLAG_NOT_SUPPORTED;
    // Accepts just the J1962 connector with exactly two pins, without the auxiliary connector
    // mappings.
    if (connector != kConnectorJ1962 || count != 2 || pins == nullptr)
        return ERR_NULL_PARAMETER;
    m_PinWord = static_cast<uint32_t>(((pins[0] & 0xFF) << 8) | (pins[1] & 0xFF));
    return STATUS_NOERROR;
}

// ---- Configuration ----

bool CanGeneralParameConfig::BuildCanConfigCells(const std::vector<ParameterEntry>& entries,
                                                 ConfigCellList* cells) {
    // An entry may yield several cells, one or none; ids without a case are skipped. On false,
    // cells appended before the refused entry remain in the list.
    if (entries.empty())
        return false;
    for (const ParameterEntry& entry : entries) {
        switch (entry.Id) {
            case kParamEchoPhysicalChannelTx:
                cells->emplace_back(148, entry.Value);
                break;
            case FD_CAN_DATA_PHASE_RATE:
                cells->emplace_back(229, entry.Value);
                break;
            case HS_CAN_TERMINATION:
                // The J2534 value is recoded: 0 goes out as 0 and 3 as 1; other values stop the
                // build.
                if (entry.Value == 0)
                    cells->emplace_back(145, 0);
                else if (entry.Value == 3)
                    cells->emplace_back(145, 1);
                else
                    return false;
                break;
            case kMarkerClassicCan:
                // Classic CAN sends this cell in addition to the three it shares with the FD
                // marker.
                cells->emplace_back(145, 0);
                [[fallthrough]];
            case kMarkerFdCan:
                cells->emplace_back(228, 8);
                cells->emplace_back(300, 2);
                cells->emplace_back(29, 0);
                break;
            default:
                break;
        }
    }
    return true;
}

// Walks the list in order. Rate changes go to the box at once, other values are collected and sent
// together at the end. An error therefore ends the walk with earlier rate changes already in
// effect. Parameters not in this channel's table are skipped.
int32_t CanGeneralParameConfig::SetCanConfig(SCONFIG_LIST* list) {
    if (list == nullptr || (list->NumOfParams != 0 && list->ConfigPtr == nullptr))
        return ERR_NULL_PARAMETER;
    ConfigCellList updates;
    bool specialApplied = false;
    // The entries' ranges and names; the values go into the table once the
    // box has them.
    const std::vector<ParameterEntry> table = CopyParamTable();
    for (unsigned long i = 0; i < list->NumOfParams; ++i) {
        SCONFIG& config = list->ConfigPtr[i];
        const uint32_t parameter = static_cast<uint32_t>(config.Parameter);
        const ParameterEntry* match = nullptr;
        for (const ParameterEntry& entry : table) {
            if (entry.Id == parameter) {
                match = &entry;
                break;
            }
            LOG_WRITE(1, "Parameter (0x%08x) : Value : 0x%08x", parameter,
                      static_cast<uint32_t>(config.Value));
        }
        if (match == nullptr)
            continue;
        LOG_WRITE(1, "Parameter (0x%08x) : %s,Value : 0x%08x", parameter, match->Name.c_str(),
                  static_cast<uint32_t>(config.Value));
        const ParameterEntry entry = *match;
        if (parameter == DATA_RATE) {
            const RateChange change = Facts().DataRate;
            if (change == RateChange::Refused)
                return ERR_IOCTL_PARAM_ID_NOT_SUPPORTED;
            uint32_t rate = static_cast<uint32_t>(config.Value);
            if (!CheckBaudRate(&rate))
                return ERR_IOCTL_VALUE_NOT_SUPPORTED;
            // The rate as CheckBaudRate leaves it is what the box, the caller's list and the
            // updates all receive.
            config.Value = rate;
            const int32_t status =
                change == RateChange::FdRates ? SendFdChannelSetup(rate, 0) : SendBaudRate(rate);
            if (status != STATUS_NOERROR)
                return ERR_IOCTL_VALUE_NOT_SUPPORTED;
            // BuildCanConfigCells has no case for DATA_RATE, so this adds no cell; the rate has
            // already been sent.
            updates.emplace_back(DATA_RATE, rate);
        } else if (parameter == kParamHsDataRate || parameter == kParamNsDataRate) {
            const uint32_t fixed = parameter == kParamHsDataRate ? 83333 : 33333;
            // These two parameters accept just their fixed rate, and nothing is sent for them.
            if (config.Value != fixed)
                return ERR_IOCTL_VALUE_NOT_SUPPORTED;
            specialApplied = true;
        } else if (parameter == kParamSwCanSpeedChange) {
            // 0 selects 33300 and 13 selects 83300; other values are accepted without any
            // exchange.
            if (config.Value == 0 || config.Value == 13) {
                if (SendBaudRate(config.Value == 0 ? 33300 : 83300) != STATUS_NOERROR)
                    return ERR_IOCTL_VALUE_NOT_SUPPORTED;
            }
            specialApplied = true;
        } else {
            if (!AcceptConfigCell(entry, static_cast<uint32_t>(config.Value), updates))
                return ERR_IOCTL_VALUE_NOT_SUPPORTED;
            if (parameter == FD_CAN_DATA_PHASE_RATE &&
                SendFdChannelSetup(0, static_cast<uint32_t>(config.Value)) != STATUS_NOERROR)
                return ERR_IOCTL_VALUE_NOT_SUPPORTED;
        }
    }
    // Separates a list whose parameters needed no cells, which succeeds, from an empty list or one
    // with no known parameter, which fails.
    if (updates.empty())
        return specialApplied ? STATUS_NOERROR : ERR_IOCTL_ID_NOT_SUPPORTED;

    ConfigCellList cells{ParameterEntry(kTargetCellId, 0)};
    BuildCanConfigCells(updates, &cells);
    // The target cell is always present, so a size of 1 means there is nothing to configure and
    // the exchange is left out.
    if (cells.size() > 1) {
        if (SendConfigCells(cells, 1) != STATUS_NOERROR)
            return ERR_TIMEOUT;
        StoreConfigCells(updates);
    }
    return STATUS_NOERROR;
}

}  // namespace pelloran50
