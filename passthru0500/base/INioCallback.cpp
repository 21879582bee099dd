#include "passthru0500/base/INioCallback.h"

#include <utility>

#include "passthru0500/base/Utilities.h"

namespace pelloran50 {

namespace {

// The system side's sequence bytes are chosen at random below this.
constexpr uint16_t kSystemSideSequences = 100;
// The system side answers the requests of the 3E family with 7E.
constexpr uint8_t kSystemSideReply = 0x7E;

}  // namespace

INioCallback::INioCallback()
    : m_MainUnitRequests(256, &SteadyClockMs),
      m_SystemSideRequests(kSystemSideSequences, &SteadyClockMs, common::AnswerBytes::MayBeOwn) {}

uint64_t SendTicket::NextDepartureOrder() {
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1) + 1;
}

common::RequestBook& INioCallback::RequestsAnsweredBy(uint8_t replyCommand) {
    return replyCommand == kSystemSideReply ? m_SystemSideRequests : m_MainUnitRequests;
}

void INioCallback::OnReceive(const uint8_t* /*data*/, uint16_t /*length*/) {}

void INioCallback::SendDirect(const uint8_t* /*data*/, uint16_t /*length*/, bool /*useAltTransport*/) {}

void INioCallback::QueueSendFrame(SendFrameItem /*item*/) {}

void INioCallback::QueueSendFrames(std::vector<SendFrameItem> items) {
    for (SendFrameItem& item : items)
        QueueSendFrame(std::move(item));
}

bool INioCallback::WithdrawFrame(const SendFrameItem& /*item*/) {
    return false;
}

bool INioCallback::TakeSendRoom(size_t /*frames*/) {
    return true;
}

void INioCallback::AddPeriodicMsg(PeriodicMsgRequest /*request*/) {}

bool INioCallback::RemovePeriodicMsg(uint32_t /*channelId*/, uint32_t /*msgId*/, bool /*single*/) {
    return true;
}

void INioCallback::RemovePeriodicMsgsOf(uint32_t channelId, const BaseProtocolChannel* /*owner*/) {
    RemovePeriodicMsg(channelId, 0, false);
}

uint32_t INioCallback::SetEthActivation(uint8_t* /*state*/, uint8_t /*mode*/) {
    return 0;
}

uint32_t INioCallback::ReadBoxTimestamp() {
    return 0;
}

bool INioCallback::IsRoutingThread() const {
    return false;
}

bool INioCallback::IsRouting() const {
    return false;
}

bool INioCallback::ReadWhileWaiting(std::chrono::steady_clock::time_point /*until*/,
                                    const std::function<bool()>& /*done*/) {
    return false;
}

void INioCallback::OnReceiveExe(const uint8_t* /*data*/, uint16_t /*length*/) {}

}  // namespace pelloran50
