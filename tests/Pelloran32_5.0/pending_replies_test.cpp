// How the answers of the box's system side (7E) find their requests at one
// post, once the box has shown how it numbers its answers: by the byte
// alone for a box that repeats it; in turn, by kind, for a box that numbers
// its answers itself.
#include "passthru0500/base/RequestCall.h"

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <optional>
#include <vector>

namespace {

using pelloran50::ByteBuffer;
using pelloran50::PendingReplies;
using pelloran50::PendingReply;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kSetUp = 0x5D;  // announced (7E 5D 01), then its result (7E 5D 02 status)
constexpr uint8_t kRead = 0x53;   // answered once

// A request of the system side waiting at the post.
struct Request {
    uint8_t sub = 0;
    uint8_t sequence = 0;
    bool announced = false;        // its result may follow an announcement
    std::optional<uint64_t> left;  // its place in the order of departure; none: not gone yet
};

// An answer from the box: 7E, the sub-command, its sequence byte, data.
struct Answer {
    uint8_t sub = 0;
    uint8_t sequence = 0;
    Bytes data;
};

class Post {
public:
    Post(const std::vector<Request>& requests, common::AnswerForm form) {
        common::RequestBook& book = m_Device.SystemSideRequests();
        if (form == common::AnswerForm::OwnNumbering) {
            book.NoteOwnNumbering();
        } else if (form == common::AnswerForm::RepeatsTheByte) {
            book.NoteAnswerByByte(98);
            book.NoteAnswerByByte(99);
        }
        for (const Request& request : requests) {
            PendingReply& wait = m_Waits.emplace_back();
            wait.Head.Command = 0x3E;
            wait.Head.SubCommand = request.sub;
            wait.Head.Confirmation = common::ConfirmationRule::None;
            wait.Head.Sequence = book.BeginWait(wait.Head, request.sequence).Sequence;
            if (request.announced)
                wait.ResultMarkAt = 2;
            if (request.left)
                wait.Departure->Note(*request.left);
            m_Replies.Add(wait);
        }
    }
    // Whether some request took it.
    bool Deliver(const Answer& answer) {
        Bytes bytes{0x7E, answer.sub};
        bytes.insert(bytes.end(), answer.data.begin(), answer.data.end());
        common::ReplyHead head{0x7E, answer.sub, answer.sequence, std::nullopt};
        if (!answer.data.empty())
            head.Operation = answer.data[0];
        return m_Replies.Claim(head, ByteBuffer(bytes.data(), static_cast<int32_t>(bytes.size())), &m_Device);
    }
    // The data of the answers each request took, in the order of the requests.
    std::vector<std::vector<Bytes>> Taken() {
        std::vector<std::vector<Bytes>> taken;
        for (PendingReply& wait : m_Waits) {
            std::vector<Bytes>& mine = taken.emplace_back();
            for (const ByteBuffer& reply : wait.Replies)
                mine.emplace_back(reply.Data() + 2, reply.Data() + reply.Size());
        }
        return taken;
    }

private:
    pelloran50::INioCallback m_Device;
    std::list<PendingReply> m_Waits;
    PendingReplies m_Replies;
};

TEST(PendingReplies, AnswersFindTheirRequestsAsTheBoxNumbersThem) {
    using Form = common::AnswerForm;
    struct Case {
        const char* name;
        Form form;
        std::vector<Request> requests;
        std::vector<Answer> answers;
        std::vector<std::vector<Bytes>> taken;
        int dropped;
    } cases[] = {
        {"own numbering: in the order the requests left, not the order they registered",
         Form::OwnNumbering,
         {{kRead, 5, false, 2}, {kRead, 6, false, 1}},
         {{kRead, 0, {0x0A}}, {kRead, 0, {0x0B}}},
         {{{0x0B}}, {{0x0A}}},
         0},
        {"own numbering: a request that has not left yet has no answer",
         Form::OwnNumbering,
         {{kRead, 5, false, std::nullopt}, {kRead, 6, false, 1}},
         {{kRead, 0, {0x0A}}, {kRead, 0, {0x0B}}},
         {{}, {{0x0A}}},
         1},
        {"own numbering: a request holding its answer unread takes no second one",
         Form::OwnNumbering,
         {{kRead, 5, false, 1}, {kRead, 6, false, 2}},
         {{kRead, 0, {0x0A}}, {kRead, 0, {0x0B}}, {kRead, 0, {0x0C}}},
         {{{0x0A}}, {{0x0B}}},
         1},
        {"own numbering: both announced before either result",
         Form::OwnNumbering,
         {{kSetUp, 5, true, 1}, {kSetUp, 6, true, 2}},
         {{kSetUp, 0, {0x01, 0x00}},
          {kSetUp, 0, {0x01, 0x00}},
          {kSetUp, 0, {0x02, 0x00}},
          {kSetUp, 0, {0x02, 0x05}}},
         {{{0x01, 0x00}, {0x02, 0x00}}, {{0x01, 0x00}, {0x02, 0x05}}},
         0},
        {"own numbering: a result without an announcement, then one announced",
         Form::OwnNumbering,
         {{kSetUp, 5, true, 1}, {kSetUp, 6, true, 2}},
         {{kSetUp, 0, {0x02, 0x00}}, {kSetUp, 0, {0x01, 0x00}}, {kSetUp, 0, {0x02, 0x05}}},
         {{{0x02, 0x00}}, {{0x01, 0x00}, {0x02, 0x05}}},
         0},
        {"own numbering: answers of another kind wait for their own kind",
         Form::OwnNumbering,
         {{kRead, 5, false, 1}, {kSetUp, 6, true, 2}},
         {{kSetUp, 0, {0x02, 0x00}}, {kRead, 0, {0x0A}}},
         {{{0x0A}}, {{0x02, 0x00}}},
         0},
        {"the byte repeated: answers by their byte, whatever the order",
         Form::RepeatsTheByte,
         {{kRead, 5, false, 1}, {kRead, 6, false, 2}},
         {{kRead, 6, {0x0B}}, {kRead, 5, {0x0A}}},
         {{{0x0A}}, {{0x0B}}},
         0},
        {"the byte repeated: a stranger, a copy and an answer of another kind answer nothing",
         Form::RepeatsTheByte,
         {{kRead, 5, false, 1}, {kSetUp, 6, true, 2}},
         {{kRead, 7, {0x0C}}, {kRead, 6, {0x0D}}, {kSetUp, 5, {0x02, 0x00}}},
         {{}, {}},
         3},
        {"unsettled: a stranger answers the first request of its kind that left",
         Form::Unsettled,
         {{kRead, 5, false, 2}, {kRead, 6, false, 1}},
         {{kRead, 0, {0x0A}}},
         {{}, {{0x0A}}},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Post post(c.requests, c.form);
        int dropped = 0;
        for (const Answer& answer : c.answers)
            dropped += post.Deliver(answer) ? 0 : 1;
        EXPECT_EQ(post.Taken(), c.taken);
        EXPECT_EQ(dropped, c.dropped);
    }
}

}  // namespace
