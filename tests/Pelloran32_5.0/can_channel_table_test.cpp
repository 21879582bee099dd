// The CAN controllers of the box and the channels that hold them: claims,
// the moves that pins force, carriers riding on a controller, releases.
#include "passthru0500/channels/CanChannelTable.h"

#include <gtest/gtest.h>

#include "passthru0500/channels/CarrierChannels.h"
#include "tests/Pelloran32_5.0/CanTestSupport.h"
#include "tests/support/TestHome.h"

namespace {

using namespace pelloran50;
using namespace channeltest;

class CanChannelTableTest : public ::testing::Test {
protected:
    // This body runs before the members are destroyed, so the table lets go of its channels while
    // they and the box still exist. The table is found by the box's address, so one left behind
    // could be met again by a later box at that address.
    ~CanChannelTableTest() override { ReleaseDeviceCanChannels(&m_Box); }

    // The index is the controller number that the select requests carry. The reference is to the
    // live entry, so a call made after a move shows the new holder.
    CanChannelEntry& Entry(int i) { return CanChannelTableOf(&m_Box)->Entries[i]; }
    // The requests after the connect's set-up and cells: the claim's commands.
    std::vector<Bytes> ClaimRequests() {
        std::vector<Bytes> claim;
        // Byte 2 is the request's command. Byte 6 is read only for command 0x06, whose requests
        // must therefore have at least seven bytes. The order of sending is kept, and the tests
        // compare it.
        for (const Bytes& r : m_Box.Requests())
            if (r[2] == 0x01 || (r[2] == 0x06 && r[6] == 0xF0))
                claim.push_back(r);
        return claim;
    }

    testsupport::TestHome m_Home;
    BoxStandIn m_Box;
    // Built from m_Box, so it has to stay declared after it: members are initialised in this order
    // and destroyed in reverse.
    CanChannels m_Can{m_Box};
};

TEST_F(CanChannelTableTest, ChannelsOnTheirPrimaryControllerSendOnlyTheirPinsAndRate) {
    CanGeneralParameConfig& hs = m_Can.Open(CAN, 1, 500000, 6, 14);
    // The whole traffic of a connect, in order: the connect itself, the cells, then pins and rate.
    // No select request appears, since 6/14 lands on controller 1 without one. The pin word holds
    // one pin in each byte: 6 and 14 give 0x060E.
    EXPECT_EQ(m_Box.Requests(),
              (std::vector<Bytes>{
                  {0x40, 0x09, 0x09, 0x01, 0x04, 0x00, 0x00},
                  CellsRequest(1, 4, {{0x1111, 0}, {148, 0}, {145, 0}, {228, 8}, {300, 2}, {29, 0}}),
                  SetupRequest(1, 4, 0x060E, 500000)}));
    EXPECT_TRUE(hs.IsConnected());
    EXPECT_EQ(hs.GetParamValue(DATA_RATE), 500000u);
    EXPECT_EQ(Entry(1).Owner, &hs);
    EXPECT_EQ(hs.CanTableSlot(0), 1);

    m_Box.Forget();
    CanGeneralParameConfig& ms = m_Can.Open(CAN, 2, 250000, 3, 11);
    EXPECT_EQ(ClaimRequests(), (std::vector<Bytes>{SetupRequest(2, 4, 0x030B, 250000)}));
    EXPECT_EQ(Entry(0).Owner, &ms);
}

TEST_F(CanChannelTableTest, SingleWireOnPinOneMovesTheSixFourteenChannelToControllerZero) {
    CanGeneralParameConfig& hs = m_Can.Open(CAN, 1, 500000, 6, 14);
    m_Box.Forget();
    CanGeneralParameConfig& sw = m_Can.Open(CAN, 2, 125000, 1, 1);
    // The holder is moved first, with its own pins and rate, and only then is controller 1 given
    // to the newcomer; in the other order both channels would be on one controller for a while.
    EXPECT_EQ(ClaimRequests(),
              (std::vector<Bytes>{SelectRequest(1, 4, 0), SetupRequest(1, 4, 0x060E, 500000),
                                  SelectRequest(2, 4, 1), SetupRequest(2, 4, 0x0101, 125000)}));
    EXPECT_EQ(Entry(0).Owner, &hs);
    // The channel id carries the box channel in its upper 16 bits, so box channel 1 is 0x10000.
    // Pointer and id have to move together.
    EXPECT_EQ(Entry(0).OwnerChannelId, 0x10000u);
    EXPECT_EQ(Entry(1).Owner, &sw);
    // Slot 0 names the controller held now; slot 1 reads 1, the number of the one just left.
    EXPECT_EQ(hs.CanTableSlot(0), 0);
    EXPECT_EQ(hs.CanTableSlot(1), 1);
}

TEST_F(CanChannelTableTest, SixFourteenArrivingBesidePinOneTakesControllerZeroWithASelection) {
    m_Can.Open(CAN, 1, 125000, 1, 1);
    m_Box.Forget();
    CanGeneralParameConfig& hs = m_Can.Open(CAN, 2, 500000, 6, 14);
    // The channels end up as in the test before, but nothing has to move: the pin 1 channel gets
    // no request, and only the newcomer is sent a selection because controller 0 is not its
    // primary one.
    EXPECT_EQ(ClaimRequests(),
              (std::vector<Bytes>{SelectRequest(2, 4, 0), SetupRequest(2, 4, 0x060E, 500000)}));
    EXPECT_EQ(Entry(0).Owner, &hs);
}

// One row describes the second channel only; the first is the same in each case. firstMovesTo is
// also checked after a refusal, where it names the entry that the first channel must still hold.
struct SecondClaim {
    const char* name;
    uint32_t protocolId;
    unsigned long pin1, pin2;
    int32_t status;
    int entry;  // where the new channel lands; -1 when refused
    int firstMovesTo;
};

class SecondClaimOnControllerZero : public CanChannelTableTest,
                                    public ::testing::WithParamInterface<SecondClaim> {};

// Controller 0 is held by a CAN channel on pins 3/11; a second channel comes.
TEST_P(SecondClaimOnControllerZero, LandsOrIsRefused) {
    const SecondClaim& c = GetParam();
    CanGeneralParameConfig& first = m_Can.Open(CAN, 1, 500000, 3, 11);
    // Made here and connected by hand, so that a refusal is a status to compare.
    CanGeneralParameConfig& second = m_Can.Make(c.protocolId, 2);
    EXPECT_EQ(CanChannels::Connect(second, 500000, c.pin1, c.pin2), c.status);
    // A refused row has entry -1, which must not be used as an index.
    if (c.entry >= 0) {
        EXPECT_EQ(Entry(c.entry).Owner, &second);
    }
    EXPECT_EQ(Entry(c.firstMovesTo).Owner, &first);
}

// Pins 7/8 need controller 0, so the 3/11 holder is pushed to entry 3. Pins 12/13 go to entry 4
// for CAN but are refused for ISO15765, and 6/14 finds entry 1 free; in these three cases the
// first channel stays at 0.
INSTANTIATE_TEST_SUITE_P(Cases, SecondClaimOnControllerZero,
                         ::testing::Values(SecondClaim{"CanOnTwelveThirteen", CAN, 12, 13, 0, 4, 0},
                                           SecondClaim{"IsoOnTwelveThirteen", ISO15765, 12, 13,
                                                       ERR_RESOURCE_CONFLICT, -1, 0},
                                           SecondClaim{"OtherPinsMoveTheHolder", CAN, 7, 8, 0, 0, 3},
                                           SecondClaim{"SixFourteenTakesItsOwn", CAN, 6, 14, 0, 1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CanChannelTableTest, OtherPinsAreRefusedWhenControllerZeroHolderCannotMove) {
    // Unlike the 3/11 holder in the cases above, a holder on 7/8 has no other controller to go to,
    // so the newcomer on 5/9 is turned away.
    m_Can.Open(CAN, 1, 500000, 7, 8);
    CanGeneralParameConfig& second = m_Can.Make(CAN, 2);
    EXPECT_EQ(CanChannels::Connect(second, 500000, 5, 9), ERR_RESOURCE_CONFLICT);
}

// A connected channel need not own an entry: with no pins the connect succeeds and the table stays
// empty.
TEST_F(CanChannelTableTest, PinWordZeroClaimsNothing) {
    CanGeneralParameConfig& channel = m_Can.Make(CAN, 1);
    EXPECT_EQ(CanChannels::Connect(channel, 500000, 0, 0), STATUS_NOERROR);
    EXPECT_TRUE(channel.IsConnected());
    EXPECT_TRUE(ClaimRequests().empty());
    for (int i = 0; i < kCanChannelEntries; ++i)
        EXPECT_EQ(Entry(i).InUse, 0);
}

TEST_F(CanChannelTableTest, AuxiliaryConnectorPinsThreeFourAreSixFourteen) {
    CanGeneralParameConfig& channel = m_Can.Make(CAN, 1);
    EXPECT_EQ(CanChannels::Connect(channel, 500000, 3, 4, 0x10003), STATUS_NOERROR);
    // The pins are translated before the claim, so the table sees 6/14 and picks entry 1, not the
    // entry that pin 3 would suggest.
    EXPECT_EQ(channel.PinWord(), 0x060Eu);
    EXPECT_EQ(Entry(1).Owner, &channel);
}

// The J1939 carrier of a CAN channel: its own box channel, bound to the
// controller of the channel it rides on.
class CarrierTest : public CanChannelTableTest {
protected:
    // The cast relies on Make building a J1939VirtualChannel for J1939_LOGICAL. Slot 0 must be set
    // before the connect, because it names the entry to join; it is a copy of the number the
    // physical channel has at this moment.
    J1939VirtualChannel& Carrier(CanGeneralParameConfig& physical, uint8_t ch) {
        auto& carrier = static_cast<J1939VirtualChannel&>(m_Can.Make(J1939_LOGICAL, ch, physical.Flags()));
        carrier.SetCanTableSlot(0, physical.CanTableSlot(0));
        return carrier;
    }
};

TEST_F(CarrierTest, JoinsTheControllerOfItsChannel) {
    CanGeneralParameConfig& hs = m_Can.Open(CAN, 1, 250000, 6, 14);
    J1939VirtualChannel& carrier = Carrier(hs, 2);
    m_Box.Forget();
    ASSERT_EQ(CanChannels::Connect(carrier, 250000, 6, 14), STATUS_NOERROR);
    // A carrier is always told its controller, even controller 1, which a plain 6/14 channel takes
    // without a selection. It uses 0x0E where the CAN channel uses 4, and no cells are sent.
    EXPECT_EQ(m_Box.Requests(), (std::vector<Bytes>{{0x40, 0x09, 0x09, 0x02, 0x0E, 0x00, 0x00},
                                                    SelectRequest(2, 0x0E, 1),
                                                    SetupRequest(2, 0x0E, 0x060E, 250000)}));
    EXPECT_EQ(Entry(1).Owner, &hs);
    EXPECT_EQ(Entry(1).Bindings[0].Carrier, &carrier);
    EXPECT_EQ(Entry(1).Bindings[0].ChannelId, 0x20000u);

    m_Box.Forget();
    EXPECT_EQ(carrier.Disconnect(carrier.ChannelId()), STATUS_NOERROR);
    // Only the carrier's own box channel is closed. Its binding is freed, while the entry stays
    // with the physical channel.
    EXPECT_EQ(m_Box.Requests(), (std::vector<Bytes>{{0x40, 0x09, 0x0A, 0x02, 0x0E}}));
    EXPECT_EQ(Entry(1).Owner, &hs);
    EXPECT_EQ(Entry(1).Bindings[0].InUse, 0);
}

TEST_F(CarrierTest, RefusesWhatItCannotCarry) {
    CanGeneralParameConfig& fast = m_Can.Open(CAN, 1, 1000000, 6, 14);
    J1939VirtualChannel& tooFast = Carrier(fast, 2);
    EXPECT_EQ(CanChannels::Connect(tooFast, 1000000, 6, 14), 0x10003);
    J1939VirtualChannel& badFlags = Carrier(fast, 3);
    // The flags copied from the physical channel are replaced, and the rate below is 250000, so
    // the flags alone are left as the reason for the refusal.
    badFlags.SetFlags(0x200);
    EXPECT_EQ(CanChannels::Connect(badFlags, 250000, 6, 14), 0x10003);
    J1939VirtualChannel& noEntry = static_cast<J1939VirtualChannel&>(m_Can.Make(J1939_LOGICAL, 4));
    noEntry.SetCanTableSlot(0, 3);  // an entry that no channel holds
    EXPECT_EQ(CanChannels::Connect(noEntry, 250000, 6, 14), ERR_NULL_PARAMETER);
    EXPECT_EQ(Entry(3).InUse, 0);
}

TEST_F(CarrierTest, FollowsItsChannelWhenThatMoves) {
    CanGeneralParameConfig& hs = m_Can.Open(CAN, 1, 250000, 6, 14);
    J1939VirtualChannel& carrier = Carrier(hs, 2);
    ASSERT_EQ(CanChannels::Connect(carrier, 250000, 6, 14), STATUS_NOERROR);
    m_Box.Forget();
    m_Can.Open(CAN, 3, 125000, 1, 1);
    // Three steps in a fixed order: the owner moves to controller 0, its carrier is selected there
    // with its own pins and rate, and only then does the pin 1 channel take controller 1. A
    // carrier left out would stay bound to a controller that now serves other pins.
    EXPECT_EQ(ClaimRequests(),
              (std::vector<Bytes>{SelectRequest(1, 4, 0), SetupRequest(1, 4, 0x060E, 250000),
                                  SelectRequest(2, 0x0E, 0), SetupRequest(2, 0x0E, 0x060E, 250000),
                                  SelectRequest(3, 4, 1), SetupRequest(3, 4, 0x0101, 125000)}));
    EXPECT_EQ(Entry(0).Bindings[0].Carrier, &carrier);
}

TEST_F(CanChannelTableTest, DisconnectFreesOnlyTheChannelsOwnEntry) {
    CanGeneralParameConfig& hs = m_Can.Open(CAN, 1, 500000, 6, 14);
    CanGeneralParameConfig& ms = m_Can.Open(CAN, 2, 500000, 3, 11);
    m_Box.Forget();
    EXPECT_EQ(hs.Disconnect(hs.ChannelId()), STATUS_NOERROR);
    // An owner sends two requests on its way out, 0x02 and then 0x0A, where a carrier sends only
    // the second.
    EXPECT_EQ(m_Box.Requests(),
              (std::vector<Bytes>{{0x40, 0x09, 0x02, 0x01, 0x04}, {0x40, 0x09, 0x0A, 0x01, 0x04}}));
    EXPECT_EQ(Entry(1).InUse, 0);
    EXPECT_EQ(Entry(0).Owner, &ms);
}

TEST_F(CanChannelTableTest, EachDeviceHasItsOwnTable) {
    BoxStandIn otherBox;
    CanChannels other(otherBox);
    // Box channel, pins and rate are the same on both devices, so only the device address can keep
    // the two claims apart; a shared table would see a conflict on controller 1.
    CanGeneralParameConfig& mine = m_Can.Open(CAN, 1, 500000, 6, 14);
    CanGeneralParameConfig& theirs = other.Open(CAN, 1, 500000, 6, 14);
    EXPECT_EQ(Entry(1).Owner, &mine);
    EXPECT_EQ(CanChannelTableOf(&otherBox)->Entries[1].Owner, &theirs);
    // The fixture releases only m_Box, so this table has to be released here, before otherBox goes
    // out of scope. The entry of the first device must survive it.
    ReleaseDeviceCanChannels(&otherBox);
    EXPECT_EQ(Entry(1).Owner, &mine);
}

}  // namespace
