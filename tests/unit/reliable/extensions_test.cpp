// The PC's side of the extensions two ends announce: the handshake and its
// tags, keeping the board's DATA past a hole, resending only what a
// selective RESEND presumes lost, and the end of a file with the board's
// report. Scripted board datagrams drive the program's own turns (the
// simulator's PcThreads), and every turn's datagrams pass the link
// simulator's send checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bk_ext.h"
#include "link_test_util.h"
#include "pc_threads.h"
#include "reliable/wire.h"
#include "sim_checks.h"

namespace {

using namespace linktest;

constexpr std::uint32_t kBoardIp = 0x0200000A;  // 10.0.0.2, network order

// One of the board's blocks after a CONNECT or DISCONNECT header.
Bytes WithBlock(std::uint8_t type, std::uint8_t flag, std::uint16_t seq, std::uint8_t role, std::uint32_t tag,
                std::uint32_t peer, std::uint16_t answered = 0, std::uint16_t max_datagram = 1500,
                std::uint16_t keep = 64) {
    Bytes d = Pkt(type, flag, seq);
    d.resize(wire::kHeaderSize + BK_EXT_BLOCK_BYTES);
    const bk_ext_block b{BK_EXT_VERSION, role, tag, peer, answered, max_datagram, keep};
    bk_ext_encode_block(d.data() + wire::kHeaderSize, &b);
    return d;
}

Bytes Request(std::uint32_t tag, std::uint16_t seq = 0) {
    return WithBlock(wire::CONNECT, 0, seq, BK_EXT_REQUEST, tag, 0);
}
Bytes Answer(std::uint32_t tag, std::uint16_t answered) {
    return WithBlock(wire::CONNECT, wire::FLAG_PC_CONTROL, 0, BK_EXT_ANSWER, tag, 0, answered);
}

// An ACK or RESEND carrying the board's end report.
Bytes WithReport(std::uint8_t type, std::uint16_t seq, std::uint8_t status, std::uint64_t stored) {
    Bytes d = Pkt(type, 0, seq);
    d.resize(wire::kHeaderSize + BK_EXT_REPORT_BYTES);
    bk_ext_encode_report(d.data() + wire::kHeaderSize, status, stored);
    return d;
}

// A RESEND n whose list marks DATA n + 1 + i held for each i in `held`.
Bytes Selective(std::uint16_t n, std::set<std::size_t> held, bool timer = false) {
    Bytes d = Pkt(wire::RESEND, 0, n);
    const std::size_t bytes = held.empty() ? 1 : *held.rbegin() / 8 + 1;
    d.resize(wire::kHeaderSize + BK_EXT_SELECTIVE_HEAD + bytes);
    bk_ext_encode_selective_head(d.data() + wire::kHeaderSize, timer ? BK_EXT_SELECTIVE_TIMER : 0);
    for (const std::size_t i : held) bk_ext_list_mark(d.data() + wire::kHeaderSize + BK_EXT_SELECTIVE_HEAD, i);
    return d;
}

std::optional<bk_ext_block> BlockOf(const Bytes& d) {
    bk_ext_block b{};
    if (bk_ext_decode_block(d.data(), d.size(), &b) == 0) return std::nullopt;
    return b;
}

std::uint16_t SeqOf(const Bytes& d) { return wire::DecodeHeader(d)->seq; }

// The held list of a RESEND the PC sent: the offsets i it marks (DATA n + 1 + i).
std::set<std::size_t> HeldIn(const Bytes& d) {
    std::uint8_t bits = 0;
    const std::uint8_t* list = nullptr;
    std::size_t list_bytes = 0;
    std::set<std::size_t> held;
    if (bk_ext_decode_selective(d.data(), d.size(), &bits, &list, &list_bytes) == 0) return held;
    for (std::size_t i = 0; i < list_bytes * 8; ++i)
        if (bk_ext_list_holds(list, list_bytes, i) != 0) held.insert(i);
    return held;
}

// The PC of the program, its turns checked by the link simulator's send checks.
class ExtensionsTest : public ::testing::Test {
protected:
    ExtensionsTest() {
        SetDefaultSettings(settings_);
        settings_.secure_mode = true;
        settings_.target_ip = "10.0.0.2";
        settings_.packet_length = 14;  // 10 payload bytes a packet
        settings_.buffer_size = 16;
        settings_.block_size = 0;
        settings_.queue_size = 100;
        pc_.link().SeedTags(42);
        sink_.on_send = [this](const Bytes& d) { check_.Sent(d, sink_.result < 0); };
    }

public:
    // The datagrams the PC sent in reply to `batch`.
    std::vector<Bytes> Receive(const std::vector<Bytes>& batch) {
        bool resend = false, connect = false, announces = false;
        for (const Bytes& d : batch) {
            resend = resend || d[0] == wire::RESEND;
            connect = connect || d[0] == wire::CONNECT;
            announces = announces || ((d[0] == wire::CONNECT || d[0] == wire::DISCONNECT) && BlockOf(d));
        }
        return Checked(
            sim::PcAction::kReceive, [&] { pc_.Receive(batch); }, resend, connect, announces);
    }
    std::vector<Bytes> Receive(const Bytes& d) { return Receive(std::vector<Bytes>{d}); }
    std::vector<Bytes> Connect() {
        return Checked(sim::PcAction::kConnect, [&] { pc_.Connect(); });
    }
    std::vector<Bytes> Disconnect() {
        return Checked(sim::PcAction::kDisconnect, [&] { pc_.Disconnect(); });
    }
    std::vector<Bytes> Text(const std::string& s) {
        const Bytes t = linktest::Text(s);
        check_.Before(pc_.link(), sim::PcAction::kText, false, t);
        const std::size_t before = sink_.count();
        EXPECT_TRUE(pc_.SendText(t));
        return After(before);
    }
    std::vector<Bytes> Save(std::size_t max) {
        std::vector<QueuedDatagram> taken;
        return Checked(sim::PcAction::kSave, [&] { pc_.TakeQueued(taken, max); });
    }
    // Starts sending `file` and lets the sender run until it sleeps.
    std::vector<Bytes> StartFile(const Bytes& file) {
        file_ = file;
        check_.BeginFile(file_, settings_.block_size.load());
        std::vector<Bytes> sent = Checked(sim::PcAction::kOther, [&] { pc_.StartSend(file_); });
        for (Bytes& d : RunSender()) sent.push_back(std::move(d));
        return sent;
    }
    std::vector<Bytes> RunSender() {
        std::vector<Bytes> sent;
        // A sender that never sleeps again would spin here: a bounded number of turns.
        for (int turns = 0; pc_.sending() && (pc_.sender_woken() || pc_.PollSender()); ++turns) {
            if (turns == 1000) {
                ADD_FAILURE() << "the sender keeps waking without an end";
                break;
            }
            for (Bytes& d : Checked(sim::PcAction::kSenderStep, [&] { pc_.StepSender(); })) sent.push_back(d);
        }
        if (!pc_.sending()) check_.EndFile();
        return sent;
    }

    // The board opens a connection with the extensions, tag `tag`.
    void OpenByBoard(std::uint32_t tag = 500, std::uint16_t keep = 64) {
        const std::vector<Bytes> answer =
            Receive(WithBlock(wire::CONNECT, 0, 0, BK_EXT_REQUEST, tag, 0, 0, 1500, keep));
        ASSERT_EQ(answer.size(), 1u);
        ASSERT_TRUE(Ext().in_use);
    }

    LinkExtensions Ext() {
        return pc_.link().Inspect([](const LinkCore& c) { return c.extensions; });
    }
    std::uint16_t RecvSeq() {
        return pc_.link().Inspect([](const LinkCore& c) { return c.recv_seq; });
    }
    std::uint16_t SendSeq() {
        return pc_.link().Inspect([](const LinkCore& c) { return c.send_seq; });
    }
    std::vector<Bytes> Queued() {
        return pc_.link().Inspect([](const LinkCore& c) {
            std::vector<Bytes> q;
            ReceiveQueue copy = c.receive_queue;
            while (auto p = copy.TakeFront()) q.push_back(p->data);
            return q;
        });
    }

protected:
    Settings settings_;
    RecordingSink sink_;
    sim::PcThreads pc_{settings_, sink_, kBoardIp};
    sim::PcSendCheck check_;
    Bytes file_;

private:
    template <class Fn>
    std::vector<Bytes> Checked(sim::PcAction action, Fn&& act, bool resend = false, bool connect = false,
                               bool announces = false) {
        check_.Before(pc_.link(), action, resend, {}, connect, announces);
        const std::size_t before = sink_.count();
        act();
        return After(before);
    }
    std::vector<Bytes> After(std::size_t before) {
        if (const auto wrong = check_.After(pc_.link())) ADD_FAILURE() << *wrong;
        const std::vector<Bytes> all = sink_.sent();
        return std::vector<Bytes>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    }
};

// ---- Opening and closing -------------------------------------------------

// What the PC sends back, as the rows below name it.
enum class Reply { kNothing, kBare, kAnswerBlock, kAcceptBlock };

struct HandshakeCase {
    const char* name;
    // Brings the PC to the state the row starts from; returns the tag the
    // connection's board uses there (0: none).
    std::function<void(ExtensionsTest&)> setup;
    std::function<Bytes(ExtensionsTest&)> datagram;  // what the board sends then
    Reply reply;
    bool connected;
    bool in_use;
    std::uint32_t board_tag;  // the connection's board tag afterwards (when in use)
    bool same_own_tag;        // the PC kept its tag (the same connection)
    bool counters_restarted;  // both numbers went back to 0
};

// Connected with the extensions, board tag 500, and a text numbered and
// acknowledged, so a restart shows in send_seq.
void OpenedWithData(ExtensionsTest& t) {
    t.OpenByBoard(500);
    t.Text("ab");
    t.Receive(Pkt(wire::ACK, 0, 0));
    ASSERT_EQ(t.SendSeq(), 1);
}

void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }

class HandshakeTable : public ExtensionsTest, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(HandshakeTable, ReplyAndState) {
    const HandshakeCase& c = GetParam();
    c.setup(*this);
    const std::uint32_t own_before = Ext().own_tag;
    const std::uint16_t send_before = SendSeq();
    const std::vector<Bytes> sent = Receive(c.datagram(*this));
    const LinkExtensions x = Ext();

    switch (c.reply) {
        case Reply::kNothing:
            EXPECT_TRUE(sent.empty());
            break;
        case Reply::kBare:
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].size(), wire::kHeaderSize);
            EXPECT_EQ(sent[0][1], wire::FLAG_PC_CONTROL);
            EXPECT_EQ(SeqOf(sent[0]), 0);
            break;
        case Reply::kAnswerBlock:
        case Reply::kAcceptBlock: {
            ASSERT_GE(sent.size(), 1u);
            const auto b = BlockOf(sent[0]);
            ASSERT_TRUE(b);
            EXPECT_EQ(sent[0][1], wire::FLAG_PC_CONTROL);
            EXPECT_EQ(SeqOf(sent[0]), 0);
            EXPECT_EQ(b->role, c.reply == Reply::kAnswerBlock ? BK_EXT_ANSWER : BK_EXT_ACCEPT);
            EXPECT_NE(b->tag, 0u);
            // A DISCONNECT's answer names the connection it closed.
            EXPECT_EQ(b->tag, c.connected ? x.own_tag : x.closed_own_tag);
            EXPECT_EQ(b->peer_tag, c.connected ? x.board_tag : x.closed_board_tag);
            EXPECT_EQ(b->max_datagram, wire::kMaxAccepted);
            EXPECT_EQ(b->keep, kPcKeep);
            break;
        }
    }
    EXPECT_EQ(pc_.link().connected(), c.connected);
    EXPECT_EQ(x.in_use, c.in_use);
    if (c.in_use) {
        EXPECT_EQ(x.board_tag, c.board_tag);
        EXPECT_NE(x.own_tag, 0u);
        if (own_before != 0) {
            EXPECT_EQ(x.own_tag == own_before, c.same_own_tag);
        }
    }
    if (c.counters_restarted)
        EXPECT_EQ(SendSeq(), 0);
    else
        EXPECT_EQ(SendSeq(), send_before);
}

const auto kNoSetup = [](ExtensionsTest&) {};

INSTANTIATE_TEST_SUITE_P(
    Extensions, HandshakeTable,
    ::testing::Values(
        HandshakeCase{"BoardOpensWithItsBlock", kNoSetup, [](ExtensionsTest&) { return Request(500); },
                      Reply::kAnswerBlock, true, true, 500, false, true},
        HandshakeCase{"BoardOpensBare", kNoSetup, [](ExtensionsTest&) { return Pkt(wire::CONNECT, 0, 0); },
                      Reply::kBare, true, false, 0, false, true},
        // Its answer was lost: the same answer again, nothing restarts.
        HandshakeCase{"BoardRepeatsItsRequest", OpenedWithData, [](ExtensionsTest&) { return Request(500); },
                      Reply::kAnswerBlock, true, true, 500, true, false},
        HandshakeCase{"RequestOfAnotherTagIsANewConnection", OpenedWithData,
                      [](ExtensionsTest&) { return Request(77); }, Reply::kAnswerBlock, true, true, 77, false, true},
        // The board answers a copy of the PC's request, keeping its counters.
        HandshakeCase{"AnswerNamingTheConnectionIsAcceptedAgain", OpenedWithData,
                      [](ExtensionsTest&) { return Answer(500, 0); }, Reply::kAcceptBlock, true, true, 500, true,
                      false},
        // The board restarted its numbers on a late copy of the PC's request.
        HandshakeCase{"AnswerAheadWithoutARequestRestarts", OpenedWithData,
                      [](ExtensionsTest&) { return Answer(501, 0); }, Reply::kAcceptBlock, true, true, 501, false,
                      true},
        HandshakeCase{"AnswerNotAheadWithoutARequestIsALateCopy", OpenedWithData,
                      [](ExtensionsTest&) { return Answer(499, 0); }, Reply::kNothing, true, true, 500, true, false},
        HandshakeCase{"AnswerWithoutARequestWhileNotConnectedOpensNothing", kNoSetup,
                      [](ExtensionsTest&) { return Answer(9, 0); }, Reply::kNothing, false, false, 0, false, false},
        HandshakeCase{"AnAcceptFromTheBoardChangesNothing", OpenedWithData,
                      [](ExtensionsTest&) { return WithBlock(wire::CONNECT, 2, 0, BK_EXT_ACCEPT, 900, 0); },
                      Reply::kNothing, true, true, 500, true, false},
        // A board of the protocol: the connection goes on without them.
        HandshakeCase{"BareConnectEndsTheExtensions", OpenedWithData,
                      [](ExtensionsTest&) { return Pkt(wire::CONNECT, 0, 0); }, Reply::kNothing, true, false, 0, false,
                      true},
        HandshakeCase{
            "BlockDisconnectNamingTheConnectionIsAnswered", OpenedWithData,
            [](ExtensionsTest& t) { return WithBlock(wire::DISCONNECT, 0, 0, BK_EXT_REQUEST, 500, t.Ext().own_tag); },
            Reply::kAnswerBlock, false, false, 0, false, false},
        HandshakeCase{
            "BlockDisconnectNamingAnotherConnectionIsIgnored", OpenedWithData,
            [](ExtensionsTest& t) { return WithBlock(wire::DISCONNECT, 0, 0, BK_EXT_REQUEST, 499, t.Ext().own_tag); },
            Reply::kNothing, true, true, 500, true, false},
        HandshakeCase{"BareDisconnectEndsTheConnection", OpenedWithData,
                      [](ExtensionsTest&) { return Pkt(wire::DISCONNECT, 0, 0); }, Reply::kBare, false, false, 0, false,
                      false},
        // The answer to the board's DISCONNECT was lost: it asks again.
        HandshakeCase{"RepeatOfTheClosedConnectionsDisconnectIsAnsweredAgain",
                      [](ExtensionsTest& t) {
                          OpenedWithData(t);
                          t.Receive(WithBlock(wire::DISCONNECT, 0, 0, BK_EXT_REQUEST, 500, t.Ext().own_tag));
                      },
                      [](ExtensionsTest& t) {
                          return WithBlock(wire::DISCONNECT, 0, 0, BK_EXT_REQUEST, 500, t.Ext().closed_own_tag);
                      },
                      Reply::kAnswerBlock, false, false, 0, false, false},
        // ... also once the next connection is open.
        HandshakeCase{"LateRequestOfTheClosedConnectionRestartsNothing",
                      [](ExtensionsTest& t) {
                          OpenedWithData(t);
                          t.Receive(WithBlock(wire::DISCONNECT, 0, 0, BK_EXT_REQUEST, 500, t.Ext().own_tag));
                          t.Receive(Request(501));
                          t.Text("cd");
                      },
                      [](ExtensionsTest&) { return Request(500); }, Reply::kNothing, true, true, 501, true, false},
        // The board restarted with a new tag: a late copy of its old request
        // does not take the connection back.
        HandshakeCase{"LateRequestOfTheReplacedConnectionRestartsNothing",
                      [](ExtensionsTest& t) {
                          OpenedWithData(t);
                          t.Receive(Request(501));
                          t.Text("cd");
                      },
                      [](ExtensionsTest&) { return Request(500); }, Reply::kNothing, true, true, 501, true, false},
        // A late copy of the request of the connection that ended.
        HandshakeCase{"LateRequestOfTheClosedConnectionOpensNothing",
                      [](ExtensionsTest& t) {
                          OpenedWithData(t);
                          t.Receive(WithBlock(wire::DISCONNECT, 0, 0, BK_EXT_REQUEST, 500, t.Ext().own_tag));
                      },
                      [](ExtensionsTest&) { return Request(500); }, Reply::kNothing, false, false, 0, false, false}),
    [](const ::testing::TestParamInfo<HandshakeCase>& i) { return std::string(i.param.name); });

// The PC opens: its request is bare; a board's block answer draws the accept,
// a bare answer leaves the plain protocol; a copy of the answer draws the
// same accept and restarts nothing.
TEST_F(ExtensionsTest, PcOpensWithABareRequestAndAcceptsABlockAnswer) {
    const std::vector<Bytes> request = Connect();
    ASSERT_EQ(request.size(), 1u);
    EXPECT_EQ(request[0], Pkt(wire::CONNECT, 0, 0));

    const std::vector<Bytes> accept = Receive(Answer(7, 0));
    ASSERT_EQ(accept.size(), 1u);
    const auto b = BlockOf(accept[0]);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->role, BK_EXT_ACCEPT);
    EXPECT_EQ(b->peer_tag, 7u);
    EXPECT_TRUE(pc_.link().connected());
    EXPECT_TRUE(Ext().in_use);
    EXPECT_EQ(pc_.history().back().kind, EventKind::kConnectedByPc);

    Text("x");
    const std::vector<Bytes> again = Receive(Answer(7, 0));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0], accept[0]);
    EXPECT_EQ(SendSeq(), 1);

    // Its DISCONNECT names both tags; the board's answer naming them closes.
    const std::vector<Bytes> bye = Disconnect();
    ASSERT_EQ(bye.size(), 1u);
    const auto d = BlockOf(bye[0]);
    ASSERT_TRUE(d);
    EXPECT_EQ(SeqOf(bye[0]), 1);
    EXPECT_EQ(d->role, BK_EXT_REQUEST);
    EXPECT_EQ(d->tag, b->tag);
    EXPECT_EQ(d->peer_tag, 7u);
    EXPECT_TRUE(Receive(WithBlock(wire::DISCONNECT, 2, 0, BK_EXT_ANSWER, 7, b->tag)).empty());
    EXPECT_FALSE(pc_.link().connected());
    EXPECT_NE(std::find(pc_.history().begin(), pc_.history().end(), Ev(EventKind::kDisconnectedByPc)),
              pc_.history().end());
}

TEST_F(ExtensionsTest, PcOpensAndABoardOfTheProtocolAnswersBare) {
    Connect();
    EXPECT_TRUE(Receive(Pkt(wire::CONNECT, 2, 0)).empty());
    EXPECT_TRUE(pc_.link().connected());
    EXPECT_FALSE(Ext().in_use);
    // Its DISCONNECT stays the plain one.
    const std::vector<Bytes> bye = Disconnect();
    ASSERT_EQ(bye.size(), 1u);
    EXPECT_EQ(bye[0], Pkt(wire::DISCONNECT, 2, 0));
}

// Tags: never 0, new for every connection, the same sequence from the same
// seed (so the link simulator replays a run), another from another seed.
TEST_F(ExtensionsTest, TagsAreNeverZeroNewPerConnectionAndFollowTheSeed) {
    const auto tags_from = [this](std::uint64_t seed) {
        pc_.link().SeedTags(seed);
        std::vector<std::uint32_t> tags;
        for (std::uint32_t board = 1; board <= 50; ++board) {
            Receive(Request(board));
            tags.push_back(Ext().own_tag);
        }
        return tags;
    };
    for (const std::uint64_t seed : {0ULL, 1ULL, 42ULL, ~0ULL}) {
        const std::vector<std::uint32_t> tags = tags_from(seed);
        EXPECT_EQ(std::count(tags.begin(), tags.end(), 0u), 0);
        EXPECT_EQ(std::set<std::uint32_t>(tags.begin(), tags.end()).size(), tags.size());
        EXPECT_EQ(tags_from(seed), tags);
        EXPECT_NE(tags_from(seed + 7), tags);
    }
}

// ---- Selective receive -----------------------------------------------------

// One DATA of the board's, numbered `seq`, carrying its number as payload.
Bytes BoardData(std::uint16_t seq, std::uint8_t flag = 0) {
    return Pkt(wire::DATA, flag, seq, {static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), 0x5A});
}

struct Arrival {
    std::uint16_t seq;
    std::uint8_t flag = 0;
};

struct ReceiveCase {
    const char* name;
    std::vector<Arrival> arrivals;  // offsets from the first number, in the order they arrive
    std::uint16_t count;            // the board's DATA 0 .. count - 1 must be queued, in order, once
    std::uint16_t start = 0;        // the connection's numbers start here (to cross the wrap)
};

void PrintTo(const ReceiveCase& c, std::ostream* os) { *os << c.name; }

class SelectiveReceiveTable : public ExtensionsTest, public ::testing::WithParamInterface<ReceiveCase> {};

// Every arrival draws the answer the rules give (a model of what arrived):
// in order, ACK of the newest number in order when a hole filled or it asks;
// ahead, RESEND of the hole listing what is held past it, except for one that
// only continues the run seen past the hole (the next number, unflagged),
// of which every BK_EXT_QUIET_RUN-th is answered; behind, ACK of the number
// before the expected one. In the end the queue holds each DATA once, in order.
TEST_P(SelectiveReceiveTable, KeepsPastTheHoleAndAnswersWhatTellsTheBoardSomething) {
    const ReceiveCase& c = GetParam();
    OpenByBoard();
    pc_.link().state_for_test().recv_seq = c.start;
    std::set<std::uint16_t> have;  // offsets arrived
    std::uint16_t expected = 0;    // offset the PC expects
    std::uint16_t newest = 0;      // the highest offset past the hole, while one is open
    unsigned quiet = 0;            // unanswered since the last RESEND
    for (const Arrival& a : c.arrivals) {
        SCOPED_TRACE("DATA +" + std::to_string(a.seq));
        const std::vector<Bytes> sent = Receive(BoardData(static_cast<std::uint16_t>(c.start + a.seq), a.flag));
        const std::uint16_t before = expected;
        const bool open = !have.empty() && *have.rbegin() > before;
        const bool fresh = have.count(a.seq) == 0;
        if (a.seq >= expected) have.insert(a.seq);
        while (have.count(expected) != 0) ++expected;
        const auto number = [&](std::uint16_t offset) { return static_cast<std::uint16_t>(c.start + offset); };
        if (a.seq == before) {
            const bool filled = expected > a.seq + 1;
            if (filled || a.flag == 1 || a.flag == 3) {
                ASSERT_EQ(sent.size(), 1u);
                EXPECT_EQ(sent[0], Pkt(wire::ACK, 0, number(expected - 1)));
            } else {
                EXPECT_TRUE(sent.empty());
            }
        } else if (a.seq > before) {
            const bool continues = open && fresh && a.seq == newest + 1 && a.flag != 1 && a.flag != 3;
            if (!open || a.seq > newest) newest = a.seq;
            if (continues && ++quiet < BK_EXT_QUIET_RUN) {
                EXPECT_TRUE(sent.empty());
                EXPECT_EQ(RecvSeq(), number(expected));
                continue;
            }
            quiet = 0;
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0][0], wire::RESEND);
            EXPECT_EQ(SeqOf(sent[0]), number(expected));
            std::set<std::size_t> held;
            for (const std::uint16_t h : have)
                if (h > expected) held.insert(h - expected - 1u);
            EXPECT_EQ(HeldIn(sent[0]), held);
        } else {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0], Pkt(wire::ACK, 0, number(expected - 1)));
        }
        EXPECT_EQ(RecvSeq(), number(expected));
    }
    std::vector<Bytes> want;
    for (std::uint16_t i = 0; i < c.count; ++i) {
        const Bytes d = BoardData(static_cast<std::uint16_t>(c.start + i));
        want.emplace_back(d.begin() + wire::kHeaderSize, d.end());
    }
    EXPECT_EQ(Queued(), want);
}

INSTANTIATE_TEST_SUITE_P(
    Extensions, SelectiveReceiveTable,
    ::testing::Values(ReceiveCase{"InOrder", {{0}, {1}, {2, 1}, {3, 3}}, 4},
                      ReceiveCase{"OneLost", {{0}, {2}, {3}, {4, 1}, {1}}, 5},
                      ReceiveCase{"Reordered", {{1}, {0}, {3}, {2}}, 4},
                      ReceiveCase{"DuplicatedPastTheHoleAndBehind", {{0}, {2}, {2}, {1}, {1}, {0}, {3, 1}}, 4},
                      ReceiveCase{"TwoHoles", {{0}, {2}, {5}, {6}, {1}, {4}, {3}, {7, 3}}, 8},
                      ReceiveCase{"AcrossTheWrap", {{0}, {2}, {3}, {1}, {4, 1}}, 5, 65533},
                      ReceiveCase{"ALongRunPastAHole",
                                  {{0},  {2},  {3},  {4},  {5},  {6},  {7},  {8},  {9},  {10}, {11},
                                   {12}, {13}, {14}, {15}, {16}, {17}, {18}, {19}, {20}, {1}},
                                  21},
                      ReceiveCase{"FlaggedNewHolesAndCopiesInARun",
                                  {{0}, {2}, {3}, {4, 1}, {5}, {7}, {8}, {8}, {9}, {10}, {1}, {6, 3}},
                                  11}),
    [](const ::testing::TestParamInfo<ReceiveCase>& i) { return std::string(i.param.name); });

// The board marks its DATA with its tag once it has the PC's accept. Before
// the first marked one, unmarked DATA are the connection's; after it, and
// from the start of a connection the board restarted on a copy of the PC's
// request (it holds its DATA for the accept then), an unmarked DATA is a late
// copy of the old connection's, and so is one with another tag's mark. The
// late ones are dropped: none is queued, none changes the numbers.
TEST_F(ExtensionsTest, TheBoardsMarkTellsItsConnectionsDataFromLateCopies) {
    const auto marked = [](std::uint16_t seq, std::uint8_t flag, std::uint32_t tag) {
        return BoardData(seq, bk_ext_marked_flag(flag, tag));
    };
    const auto payload = [](const Bytes& d) { return Bytes(d.begin() + wire::kHeaderSize, d.end()); };
    Connect();
    const std::vector<Bytes> accept500 = Receive(Answer(500, 0));
    ASSERT_EQ(accept500.size(), 1u);
    EXPECT_TRUE(Receive(BoardData(0)).empty());  // sent before the accept reached the board
    EXPECT_EQ(Receive(marked(1, 1, 500)), (std::vector<Bytes>{Pkt(wire::ACK, 0, 1)}));
    EXPECT_TRUE(Receive(BoardData(2, 1)).empty());    // unmarked after a marked one
    EXPECT_TRUE(Receive(marked(2, 1, 499)).empty());  // another connection's mark
    EXPECT_EQ(RecvSeq(), 2);
    // The board restarted on a copy of the request: its answer, then its old connection's DATA still on the way.
    const std::vector<Bytes> accept501 = Receive(Answer(501, 0));
    ASSERT_EQ(accept501.size(), 1u);
    EXPECT_EQ(BlockOf(accept501[0])->peer_tag, 501u);
    EXPECT_EQ(RecvSeq(), 0);
    // Unmarked under the expected number: the accept again, in case it was
    // lost (the board marks once it has it, and sends from there until then).
    EXPECT_TRUE(Receive(BoardData(1)).empty());
    EXPECT_EQ(Receive(BoardData(0)), accept501);
    EXPECT_TRUE(Receive(marked(0, 0, 500)).empty());
    EXPECT_TRUE(Receive(marked(0, 1, 501)).size() == 1u);
    EXPECT_EQ(RecvSeq(), 1);
    EXPECT_EQ(Queued(), (std::vector<Bytes>{payload(BoardData(0)), payload(BoardData(1)), payload(BoardData(0))}));
}

// Kept DATA count toward the queue: a small queue keeps only what it can take
// with the hole before it, a full one refuses quietly (no RESEND for DATA past
// the refused one), and a save resumes with one RESEND past what it delivered.
// Nothing is lost or queued twice, and the queue never holds more than its size.
TEST_F(ExtensionsTest, KeptDataCountTowardTheQueueAndAFullQueueStillHoldsBack) {
    settings_.queue_size = 4;
    OpenByBoard();
    for (std::uint16_t s = 1; s <= 6; ++s) Receive(BoardData(s));
    // Room for the hole and three past it.
    EXPECT_EQ(pc_.link().Inspect([](const LinkCore& c) { return c.kept.size(); }), 3u);
    const std::vector<Bytes> filled = Receive(BoardData(0));
    ASSERT_EQ(filled.size(), 1u);
    EXPECT_EQ(filled[0], Pkt(wire::ACK, 0, 3));
    EXPECT_EQ(Queued().size(), 4u);
    // The board goes back to 4: the full queue refuses it, and answers nothing past it.
    EXPECT_TRUE(Receive(BoardData(4)).empty());
    EXPECT_TRUE(Receive(BoardData(5)).empty());
    EXPECT_TRUE(Receive(BoardData(3)).empty());
    EXPECT_TRUE(pc_.link().receive_held());
    const std::vector<Bytes> resume = Save(4);
    ASSERT_EQ(resume.size(), 1u);
    EXPECT_EQ(resume[0], Pkt(wire::RESEND, 0, 4));
    for (std::uint16_t s = 4; s <= 6; ++s) Receive(BoardData(s));
    std::vector<Bytes> rest = Queued();
    ASSERT_EQ(rest.size(), 3u);
    for (std::uint16_t s = 4; s <= 6; ++s) EXPECT_EQ(rest[s - 4][1], s);
}

// The queue shrank under kept data: the hole's delivery stops where the
// queue is full, the kept rest waits under the expected number, and the
// save's resume delivers it first and asks from past it, listing what is
// still kept past the next hole.
TEST_F(ExtensionsTest, KeptDataThatMeetAFullQueueWaitForTheSave) {
    settings_.queue_size = 10;
    OpenByBoard();
    for (const std::uint16_t s : {1, 2, 3, 4, 5, 8}) Receive(BoardData(s));
    settings_.queue_size = 3;
    const std::vector<Bytes> ack = Receive(BoardData(0));
    ASSERT_EQ(ack.size(), 1u);
    EXPECT_EQ(ack[0], Pkt(wire::ACK, 0, 2));
    EXPECT_TRUE(pc_.link().receive_held());
    EXPECT_EQ(RecvSeq(), 3);
    // A copy of a kept one changes nothing while the queue is full.
    EXPECT_TRUE(Receive(BoardData(3)).empty());
    const std::vector<Bytes> resume = Save(3);
    ASSERT_EQ(resume.size(), 1u);
    EXPECT_EQ(resume[0][0], wire::RESEND);
    EXPECT_EQ(SeqOf(resume[0]), 6);
    EXPECT_EQ(HeldIn(resume[0]), std::set<std::size_t>{1});
    std::vector<Bytes> q = Queued();
    ASSERT_EQ(q.size(), 3u);
    for (std::uint16_t s = 3; s <= 5; ++s) EXPECT_EQ(q[s - 3][1], s);
}

// Kept DATA queued by a save's room belong to the connection they came in:
// a board restart after them cuts the queue behind them (not where the last
// receive left it), and what the PC still kept past the next hole is gone
// with the old numbers, so the new connection's DATA of that number is the
// new one's.
TEST_F(ExtensionsTest, ARestartAfterASaveQueuedKeptDataCutsTheQueueBehindThem) {
    settings_.queue_size = 10;
    OpenByBoard();
    for (const std::uint16_t s : {1, 2, 3, 4, 5, 8}) Receive(BoardData(s));
    settings_.queue_size = 3;
    Receive(BoardData(0));
    ASSERT_TRUE(pc_.link().receive_held());
    ASSERT_EQ(Save(3).size(), 1u);  // queues 3 to 5 from what was kept, asks from 6
    ASSERT_EQ(Queued().size(), 3u);
    settings_.queue_size = 20;
    const auto queued_total = [this] { return pc_.link().Inspect([](const LinkCore& c) { return c.queued_total; }); };
    EXPECT_EQ(queued_total(), 6u);
    ASSERT_EQ(Receive(Request(501)).size(), 1u);
    const auto cut = pc_.link().Inspect([](const LinkCore& c) { return c.queue_restart; });
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(cut->first_new, 6u);
    EXPECT_EQ(cut->bytes_before, 6u * 3u);
    EXPECT_TRUE(pc_.link().Inspect([](const LinkCore& c) { return c.kept.empty(); }));
    // The new connection's DATA 0 to 8, marked apart from the old ones.
    const auto fresh = [](std::uint16_t s) { return Bytes{0xB0, static_cast<std::uint8_t>(s)}; };
    for (std::uint16_t s = 0; s <= 8; ++s) Receive(Pkt(wire::DATA, 0, s, fresh(s)));
    const std::vector<Bytes> q = Queued();
    ASSERT_EQ(q.size(), 12u);
    for (std::uint16_t s = 3; s <= 5; ++s)
        EXPECT_EQ(q[s - 3], (Bytes{0, static_cast<std::uint8_t>(s), 0x5A})) << "old " << s;
    for (std::uint16_t s = 0; s <= 8; ++s) EXPECT_EQ(q[3 + s], fresh(s)) << "new " << s;
    EXPECT_EQ(RecvSeq(), 9);
}

// The same hold ended by a larger queue_size instead: the next DATA (here
// the board's copy of the first kept one) finds the kept ones delivered
// first, and is a duplicate then, not queued twice.
TEST_F(ExtensionsTest, ALargerQueueDeliversWhatWasKeptBeforeTheNextDatagram) {
    settings_.queue_size = 10;
    OpenByBoard();
    for (const std::uint16_t s : {1, 2, 3, 4, 5}) Receive(BoardData(s));
    settings_.queue_size = 3;
    Receive(BoardData(0));
    ASSERT_TRUE(pc_.link().receive_held());
    settings_.queue_size = 10;
    EXPECT_EQ(Receive(BoardData(3)), std::vector<Bytes>{Pkt(wire::ACK, 0, 5)});
    std::vector<Bytes> q = Queued();
    ASSERT_EQ(q.size(), 6u);
    for (std::uint16_t s = 0; s <= 5; ++s) EXPECT_EQ(q[s][1], s);
}

// A connection without the extensions answers as the protocol does: no
// list, no ACK of a duplicate, nothing kept.
TEST_F(ExtensionsTest, APlainConnectionKeepsNothingAndAnswersAsBefore) {
    Receive(Pkt(wire::CONNECT, 0, 0));
    EXPECT_EQ(Receive(BoardData(2)), std::vector<Bytes>{Pkt(wire::RESEND, 0, 0)});
    EXPECT_EQ(Receive(BoardData(0)), std::vector<Bytes>{});
    EXPECT_EQ(Receive(BoardData(0)), std::vector<Bytes>{});
    EXPECT_EQ(Receive(BoardData(1, 3)), std::vector<Bytes>{});
    EXPECT_EQ(Queued().size(), 2u);
}

// ---- Selective send --------------------------------------------------------

Bytes FileOf(std::size_t bytes) {
    Bytes f(bytes);
    for (std::size_t i = 0; i < bytes; ++i) f[i] = static_cast<std::uint8_t>(i * 13 + 1);
    return f;
}

std::vector<std::uint16_t> DataSeqs(const std::vector<Bytes>& sent) {
    std::vector<std::uint16_t> seqs;
    for (const Bytes& d : sent)
        if (d[0] == wire::DATA) seqs.push_back(SeqOf(d));
    return seqs;
}

// A RESEND with a list resends what it does not hold and presumes lost (sent
// before one it holds, or any when the board's timer asks), never what it
// holds; each further RESEND that packets on their way draw resends nothing;
// a resend lost is found by a later packet held; a bare RESEND goes back.
TEST_F(ExtensionsTest, SelectiveResendSendsOnlyWhatIsPresumedLost) {
    settings_.buffer_size = 6;
    OpenByBoard();
    const std::vector<Bytes> first = StartFile(FileOf(100));  // 10 packets, a window of 6
    EXPECT_EQ(DataSeqs(first), (std::vector<std::uint16_t>{0, 1, 2, 3, 4, 5}));

    // 1 lost, 2 arrived: 1 goes again; 0 left the list, so the new 6 follows.
    EXPECT_EQ(DataSeqs(Receive(Selective(1, {0}))), (std::vector<std::uint16_t>{1, 6}));
    // 3 lost too, 4 arrived: only 3 (sent before 4) goes; 1 went out after 4.
    EXPECT_EQ(DataSeqs(Receive(Selective(1, {0, 2}))), (std::vector<std::uint16_t>{3}));
    // 5, on its way before the resends, arrives: its RESEND resends nothing.
    EXPECT_TRUE(DataSeqs(Receive(Selective(1, {0, 2, 3}))).empty());
    // The resent 1 was lost: 3 and 6, sent after it, arrive and show it.
    EXPECT_EQ(DataSeqs(Receive(Selective(1, {0, 1, 2, 3, 4}))), (std::vector<std::uint16_t>{1}));
    // The board's timer asks: everything not held goes again, even what is recent.
    EXPECT_EQ(DataSeqs(Receive(Selective(1, {0, 2, 3}, true))), (std::vector<std::uint16_t>{1, 3, 6}));
    // A bare RESEND is the go-back (and 1 leaving makes room for the new 7).
    EXPECT_EQ(DataSeqs(Receive(Pkt(wire::RESEND, 0, 2))), (std::vector<std::uint16_t>{2, 3, 4, 5, 6, 7}));
    // So is a list that holds nothing, without the timer's bit.
    EXPECT_EQ(DataSeqs(Receive(Selective(2, {}))), (std::vector<std::uint16_t>{2, 3, 4, 5, 6, 7}));

    // History: an "Error<n>" line only for the RESENDs that made it resend.
    std::size_t lines = 0;
    for (const Event& e : pc_.history()) lines += e.kind == EventKind::kResendRequested ? 1 : 0;
    EXPECT_EQ(lines, 6u);
}

// Past what the board keeps behind the hole it dropped what came, and its list
// cannot say so: a selective RESEND resends none of it (once, resending those
// at every RESEND the packets in flight drew made a 15,000-packet window send 8
// million DATA); they go when the board's expected number reaches them.
TEST_F(ExtensionsTest, SelectiveResendStopsAtWhatTheBoardKeeps) {
    settings_.buffer_size = 6;
    OpenByBoard(500, /*keep=*/2);
    EXPECT_EQ(DataSeqs(StartFile(FileOf(100))), (std::vector<std::uint16_t>{0, 1, 2, 3, 4, 5}));
    // 2 held: 0 and 1, sent before it, go again.
    EXPECT_EQ(DataSeqs(Receive(Selective(0, {1}))), (std::vector<std::uint16_t>{0, 1}));
    // 1 held, resent after everything but 0: 0 and 2 go; 3 to 5, as old, lie past the board's 2.
    EXPECT_EQ(DataSeqs(Receive(Selective(0, {0}))), (std::vector<std::uint16_t>{0, 2}));
    // The board's timer asks for every packet not held, its keep or not.
    EXPECT_EQ(DataSeqs(Receive(Selective(0, {0}, true))), (std::vector<std::uint16_t>{0, 2, 3, 4, 5}));
}

// A board that keeps packets asks with a list once it knows the PC uses the
// extensions. Its bare go-back says the accept was lost (seed 2 of the 5 %
// benchmark row: the whole file then went by go-backs, 4.5 times slower): the
// PC resends as asked and sends its accept again. Nothing else draws one.
struct AcceptCase {
    const char* name;
    std::uint16_t keep;  // what the board announced
    Bytes resend;        // its RESEND, with DATA 0 to 3 in flight
    std::vector<std::uint16_t> resent;
    bool accept;
};

void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.name; }

class AcceptAgainTable : public ExtensionsTest, public ::testing::WithParamInterface<AcceptCase> {};

TEST_P(AcceptAgainTable, OnlyABareGoBackFromABoardThatKeepsDrawsIt) {
    const AcceptCase& c = GetParam();
    settings_.buffer_size = 4;
    OpenByBoard(500, c.keep);
    const LinkExtensions x = Ext();
    EXPECT_EQ(DataSeqs(StartFile(FileOf(40))), (std::vector<std::uint16_t>{0, 1, 2, 3}));
    const std::vector<Bytes> sent = Receive(c.resend);
    EXPECT_EQ(DataSeqs(sent), c.resent);
    const Bytes accept = WithBlock(wire::CONNECT, wire::FLAG_PC_CONTROL, 0, BK_EXT_ACCEPT, x.own_tag, x.board_tag, 0,
                                   static_cast<std::uint16_t>(wire::kMaxAccepted), kPcKeep);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), accept), c.accept ? 1 : 0);
    EXPECT_EQ(sent.size(), c.resent.size() + (c.accept ? 1u : 0u));
}

INSTANTIATE_TEST_SUITE_P(
    Extensions, AcceptAgainTable,
    ::testing::Values(
        AcceptCase{"BareGoBack", 64, Pkt(wire::RESEND, 0, 1), {1, 2, 3}, true},
        AcceptCase{"GoBackWithAnEndReport", 64, WithReport(wire::RESEND, 1, BK_EXT_REPORT_ALL, 10), {1, 2, 3}, true},
        AcceptCase{"Selective", 64, Selective(1, {0}), {1}, false},
        AcceptCase{"EverythingArrived", 64, Pkt(wire::RESEND, 0, 4), {}, false},
        AcceptCase{"NumberNotHeld", 64, Pkt(wire::RESEND, 0, 9), {}, false},
        AcceptCase{"BoardKeepsNothing", 0, Pkt(wire::RESEND, 0, 1), {1, 2, 3}, false}),
    [](const ::testing::TestParamInfo<AcceptCase>& i) { return std::string(i.param.name); });

// A board of the protocol may send any bytes after a RESEND's header: without
// the extensions it is the go-back.
TEST_F(ExtensionsTest, AListFromABoardWithoutTheExtensionsIsAGoBack) {
    settings_.buffer_size = 4;
    Receive(Pkt(wire::CONNECT, 0, 0));
    StartFile(FileOf(40));
    EXPECT_EQ(DataSeqs(Receive(Selective(1, {0, 1, 2}))), (std::vector<std::uint16_t>{1, 2, 3}));
}

// ---- The end of a file -------------------------------------------------------

struct EndCase {
    const char* name;
    // What the board sends once it has the file's packets 0 .. 2; `bytes` is the file's size.
    std::function<std::vector<Bytes>(std::uint64_t bytes)> board;
    std::optional<TransferOutcome> outcome;  // nothing: still waiting
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class EndOfFileTable : public ExtensionsTest, public ::testing::WithParamInterface<EndCase> {};

// The last DATA carries flag 3; the file is sent only once the last one is
// acknowledged and a report covering it counts every byte the PC numbered
// since the connection started (here a text of 2 bytes before the file).
TEST_P(EndOfFileTable, SentOnlyWithAReportOfEveryByte) {
    const EndCase& c = GetParam();
    OpenByBoard();
    Text("hi");
    Receive(Pkt(wire::ACK, 0, 0));
    const std::vector<Bytes> sent = StartFile(FileOf(25));  // packets 1, 2, 3: 10, 10 and 5 bytes
    ASSERT_EQ(DataSeqs(sent), (std::vector<std::uint16_t>{1, 2, 3}));
    EXPECT_EQ(sent.back()[1], BK_FLAG_LAST);
    for (const Bytes& d : c.board(27)) {
        Receive(d);
        RunSender();
    }
    EXPECT_EQ(pc_.outcome(), c.outcome);
    if (c.outcome == TransferOutcome::kBoardShortWrite) {
        const auto it = std::find_if(pc_.history().begin(), pc_.history().end(),
                                     [](const Event& e) { return e.kind == EventKind::kBoardShortWrite; });
        ASSERT_NE(it, pc_.history().end());
        EXPECT_EQ(it->code, 27);
        // The sender's failure line follows it.
        ASSERT_NE(it + 1, pc_.history().end());
        EXPECT_EQ((it + 1)->kind, EventKind::kSendFailed);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Extensions, EndOfFileTable,
    ::testing::Values(
        EndCase{"ReportOfEveryByte", [](std::uint64_t n) { return std::vector<Bytes>{WithReport(wire::ACK, 3, 0, n)}; },
                TransferOutcome::kSent},
        EndCase{"ShortCount", [](std::uint64_t n) { return std::vector<Bytes>{WithReport(wire::ACK, 3, 0, n - 5)}; },
                TransferOutcome::kBoardShortWrite},
        EndCase{"SomeTakenButNotStored",
                [](std::uint64_t n) { return std::vector<Bytes>{WithReport(wire::ACK, 3, 1, n)}; },
                TransferOutcome::kBoardShortWrite},
        // The ACK was lost: the board's probe (RESEND of the next number) carries the report.
        EndCase{"LostAckRecoveredByTheProbe",
                [](std::uint64_t n) { return std::vector<Bytes>{WithReport(wire::RESEND, 4, 0, n)}; },
                TransferOutcome::kSent},
        EndCase{"AckWithoutAReportWaitsForOne", [](std::uint64_t) { return std::vector<Bytes>{Pkt(wire::ACK, 0, 3)}; },
                std::nullopt},
        EndCase{"AckWithoutAReportThenTheProbe",
                [](std::uint64_t n) {
                    return std::vector<Bytes>{Pkt(wire::ACK, 0, 3), WithReport(wire::RESEND, 4, 0, n)};
                },
                TransferOutcome::kSent},
        // The connection ends before a report came: not known to be stored.
        EndCase{"AckThenDisconnectWithoutAReport",
                [](std::uint64_t) {
                    return std::vector<Bytes>{Pkt(wire::ACK, 0, 3), Pkt(wire::DISCONNECT, 0, 0)};
                },
                TransferOutcome::kConnectionClosed},
        EndCase{"ShortReportThenDisconnect",
                [](std::uint64_t n) {
                    return std::vector<Bytes>{WithReport(wire::ACK, 3, 0, n - 1), Pkt(wire::DISCONNECT, 0, 0)};
                },
                TransferOutcome::kBoardShortWrite},
        // A report on an older number is a copy of the previous file's.
        EndCase{"ReportOnAnOlderNumberIsStale",
                [](std::uint64_t n) {
                    return std::vector<Bytes>{WithReport(wire::ACK, 2, 0, n), Pkt(wire::ACK, 0, 3),
                                              WithReport(wire::RESEND, 3, 0, n)};
                },
                std::nullopt}),
    [](const ::testing::TestParamInfo<EndCase>& i) { return std::string(i.param.name); });

// The count starts again after each flag 3 DATA: the second file's report
// counts only its own bytes.
TEST_F(ExtensionsTest, EachFilesReportCountsSinceThePreviousEnd) {
    OpenByBoard();
    StartFile(FileOf(15));  // 0, 1
    Receive(WithReport(wire::ACK, 1, 0, 15));
    RunSender();
    ASSERT_EQ(pc_.outcome(), TransferOutcome::kSent);
    const std::vector<Bytes> second = StartFile(FileOf(12));  // 2, 3
    ASSERT_EQ(DataSeqs(second), (std::vector<std::uint16_t>{2, 3}));
    // A copy of the first file's report, late, says nothing of the second.
    Receive(WithReport(wire::ACK, 1, 0, 12));
    RunSender();
    EXPECT_TRUE(pc_.sending());
    Receive(WithReport(wire::ACK, 3, 0, 12));
    RunSender();
    EXPECT_EQ(pc_.outcome(), TransferOutcome::kSent);
}

// A text the socket refused keeps no number: its bytes are not counted.
TEST_F(ExtensionsTest, ARefusedTextIsNotCountedInTheReport) {
    OpenByBoard();
    sink_.result = -1;
    const Bytes text = linktest::Text("no");
    check_.Before(pc_.link(), sim::PcAction::kText, false, text);
    EXPECT_FALSE(pc_.SendText(text));
    sink_.result = 0;
    StartFile(FileOf(25));
    Receive(WithReport(wire::ACK, 2, 0, 25));
    RunSender();
    EXPECT_EQ(pc_.outcome(), TransferOutcome::kSent);
}

// Without the extensions the last DATA asks with flag 1 and its ACK ends the file.
TEST_F(ExtensionsTest, APlainConnectionEndsTheFileAsBefore) {
    Receive(Pkt(wire::CONNECT, 0, 0));
    const std::vector<Bytes> sent = StartFile(FileOf(25));
    EXPECT_EQ(sent.back()[1], wire::FLAG_ACK_REQUEST);
    Receive(Pkt(wire::ACK, 0, 2));
    RunSender();
    EXPECT_EQ(pc_.outcome(), TransferOutcome::kSent);
}

// A new connection with nothing of the file acknowledged renumbers it: into
// a connection without the extensions the last DATA goes with flag 1, and
// its ACK alone ends the file.
TEST_F(ExtensionsTest, RenumberedIntoAPlainConnectionTheLastAsksWithFlagOne) {
    OpenByBoard();
    StartFile(FileOf(25));
    const std::vector<Bytes> again = Receive(Pkt(wire::CONNECT, 0, 0));
    ASSERT_EQ(DataSeqs(again), (std::vector<std::uint16_t>{0, 1, 2}));
    EXPECT_EQ(again.back()[1], wire::FLAG_ACK_REQUEST);
    Receive(Pkt(wire::ACK, 0, 2));
    RunSender();
    EXPECT_EQ(pc_.outcome(), TransferOutcome::kSent);
}

// ---- The send checks that guard the plain protocol -----------------------------

struct CheckCase {
    const char* name;
    bool extensions;  // the connection uses them
    sim::PcAction action;
    bool announces;  // the batch carried a block
    Bytes sent;      // what the PC is made to send
    bool wrong;      // the check must object
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class SendCheckTable : public ::testing::TestWithParam<CheckCase> {};

// link-sim's checks let a block, a list or flag 3 out only between ends that
// announced the extensions, and only as the PC writes them.
TEST_P(SendCheckTable, BytesPastTheHeaderOnlyWhereTheyAreDue) {
    const CheckCase& c = GetParam();
    PcLink link;
    LinkCore& core = link.state_for_test();
    core.connected = true;
    core.send_seq = 5;
    if (c.extensions) core.extensions = LinkExtensions{true, 11, 22, 1500, 64};
    sim::PcSendCheck check;
    check.Before(link, c.action, c.action == sim::PcAction::kReceive, {}, false, c.announces);
    check.Sent(c.sent, false);
    const std::optional<std::string> wrong = check.After(link);
    EXPECT_EQ(wrong.has_value(), c.wrong) << wrong.value_or("no objection");
}

Bytes PcBlockDatagram(std::uint8_t type, std::uint16_t seq, std::uint8_t role, std::uint32_t own, std::uint32_t peer) {
    const BlockDatagram d = EncodeBlockDatagram(type, seq, role, own, peer, 0);
    return Bytes(d.begin(), d.end());
}

INSTANTIATE_TEST_SUITE_P(
    Extensions, SendCheckTable,
    ::testing::Values(
        CheckCase{"AnswerBlockToAnAnnouncingBoard", false, sim::PcAction::kReceive, true,
                  PcBlockDatagram(wire::CONNECT, 0, BK_EXT_ANSWER, 3, 4), false},
        CheckCase{"AnswerBlockToABoardThatAnnouncedNothing", false, sim::PcAction::kReceive, false,
                  PcBlockDatagram(wire::CONNECT, 0, BK_EXT_ANSWER, 3, 4), true},
        CheckCase{"ARequestBlockInACONNECT", false, sim::PcAction::kReceive, true,
                  PcBlockDatagram(wire::CONNECT, 0, BK_EXT_REQUEST, 3, 4), true},
        CheckCase{"DisconnectRequestNamingTheConnection", true, sim::PcAction::kDisconnect, false,
                  PcBlockDatagram(wire::DISCONNECT, 5, BK_EXT_REQUEST, 11, 22), false},
        CheckCase{"DisconnectRequestNamingAnother", true, sim::PcAction::kDisconnect, false,
                  PcBlockDatagram(wire::DISCONNECT, 5, BK_EXT_REQUEST, 11, 23), true},
        CheckCase{"DisconnectRequestBlockWithoutTheExtensions", false, sim::PcAction::kDisconnect, false,
                  PcBlockDatagram(wire::DISCONNECT, 5, BK_EXT_REQUEST, 11, 22), true},
        CheckCase{"SelectiveListWithTheExtensions", true, sim::PcAction::kReceive, false, Selective(0, {1}), false},
        CheckCase{"SelectiveListWithoutThem", false, sim::PcAction::kReceive, false, Selective(0, {1}), true},
        CheckCase{"AReportFromThePc", true, sim::PcAction::kReceive, false, WithReport(wire::ACK, 0, 0, 1), true},
        // Its accept again, answering a board's go-back, names the connection.
        CheckCase{"AcceptAgainNamingTheConnection", true, sim::PcAction::kReceive, false,
                  PcBlockDatagram(wire::CONNECT, 0, BK_EXT_ACCEPT, 11, 22), false},
        CheckCase{"AcceptAgainNamingAnother", true, sim::PcAction::kReceive, false,
                  PcBlockDatagram(wire::CONNECT, 0, BK_EXT_ACCEPT, 11, 23), true},
        CheckCase{"AcceptAgainWithoutTheExtensions", false, sim::PcAction::kReceive, false,
                  PcBlockDatagram(wire::CONNECT, 0, BK_EXT_ACCEPT, 11, 22), true}),
    [](const ::testing::TestParamInfo<CheckCase>& i) { return std::string(i.param.name); });

// ---- Both directions over a faulty path --------------------------------------

// A path of one direction: each datagram is lost, copied or held back a few
// turns (so later ones overtake it), from a fixed seed.
class FaultyPath {
public:
    explicit FaultyPath(std::uint32_t seed) : state_(seed * 2654435761u + 1) {}
    void Put(const Bytes& d, int now) {
        if (Below(100) < 10) return;  // lost
        const int copies = Below(100) < 5 ? 2 : 1;
        for (int i = 0; i < copies; ++i) in_flight_.push_back({now + 1 + Below(4), d});
    }
    // What arrives at turn `now`, in the order the path delivers it.
    std::vector<Bytes> Take(int now) {
        std::vector<Bytes> due;
        for (auto it = in_flight_.begin(); it != in_flight_.end();) {
            if (it->first <= now) {
                due.push_back(std::move(it->second));
                it = in_flight_.erase(it);
            } else {
                ++it;
            }
        }
        return due;
    }
    bool empty() const { return in_flight_.empty(); }
    int Below(int n) {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return static_cast<int>(state_ % static_cast<std::uint32_t>(n));
    }

private:
    std::uint32_t state_;
    std::deque<std::pair<int, Bytes>> in_flight_;
};

class FaultyPathTest : public ExtensionsTest, public ::testing::WithParamInterface<std::uint32_t> {};

// The board sends 300 DATA into a queue of 20 (now and then 6) that is saved now and then:
// selective answers, kept DATA and the full queue's hold, with 10 % of every
// datagram lost, 5 % copied and reordering both ways. The board resends what
// a list does not hold, goes back on a bare RESEND, and its timer resends its
// oldest packet with flag 1. Every DATA is saved once, in order.
TEST_P(FaultyPathTest, BoardToPcDeliversEveryDatagramOnceInOrder) {
    settings_.queue_size = 20;
    OpenByBoard(500, 0);
    FaultyPath to_pc(GetParam()), to_board(GetParam() + 1000);
    constexpr std::uint16_t kCount = 300;
    constexpr std::uint16_t kWindow = 16;
    std::uint16_t acked = 0, next = 0;  // the board's oldest unacknowledged and next new number
    int last_progress = 0;
    std::vector<std::uint16_t> saved;
    const auto board_send = [&](std::uint16_t s, std::uint8_t flag, int now) { to_pc.Put(BoardData(s, flag), now); };
    int now = 0;
    sink_.on_send = [&](const Bytes& d) {
        check_.Sent(d, false);
        to_board.Put(d, now);
    };
    for (; now < 20000 && !(saved.size() == kCount && acked == kCount); ++now) {
        // The board: new packets while the window has room, flag 1 every 8th and on the window's end.
        while (next < kCount && next - acked < kWindow) {
            const bool flagged = next % 8 == 7 || next + 1 == kCount || next + 1 - acked == kWindow;
            board_send(next, flagged ? 1 : 0, now);
            ++next;
        }
        for (const Bytes& d : to_board.Take(now)) {
            const std::uint16_t n = SeqOf(d);
            if (d[0] == wire::ACK && n >= acked && n < next) {
                acked = static_cast<std::uint16_t>(n + 1);
                last_progress = now;
            } else if (d[0] == wire::RESEND && n >= acked && n <= next) {
                if (n > acked) last_progress = now;
                acked = n;
                const std::set<std::size_t> held = HeldIn(d);
                for (std::uint16_t s = n; s < next; ++s)
                    if (held.count(static_cast<std::size_t>(s - n - 1)) == 0 || s == n) board_send(s, 0, now);
            }
        }
        // Its timer: the oldest unacknowledged packet again, asking.
        if (acked < next && now - last_progress > 40) {
            board_send(acked, 1, now);
            last_progress = now;
        }
        for (const Bytes& d : to_pc.Take(now)) Receive(d);
        // The user shrinks and grows the queue now and then.
        if (now % 53 == 0) settings_.queue_size = settings_.queue_size.load() == 20 ? 6 : 20;
        // The user saves now and then, a few datagrams at a time.
        if (now % 7 == 0) {
            std::vector<QueuedDatagram> taken;
            check_.Before(pc_.link(), sim::PcAction::kSave);
            pc_.TakeQueued(taken, 4);
            if (const auto wrong = check_.After(pc_.link())) ADD_FAILURE() << *wrong;
            for (const QueuedDatagram& q : taken)
                saved.push_back(static_cast<std::uint16_t>((q.data[0] << 8) | q.data[1]));
        }
    }
    std::vector<std::uint16_t> want(kCount);
    for (std::uint16_t i = 0; i < kCount; ++i) want[i] = i;
    EXPECT_EQ(saved, want);
    EXPECT_EQ(acked, kCount) << "after " << now << " turns";
    EXPECT_LE(pc_.link().Inspect([](const LinkCore& c) { return c.receive_queue.count() + c.kept.size(); }), 20u);
}

// The PC sends a file of 400 packets to a board that keeps what arrives past
// a hole and answers every DATA, with the same faults both ways. The PC
// resends only what the lists presume lost; the board's timer asks with
// bit 0 (or probes with a report once it has everything). The file arrives
// whole and in order, and the PC reports it sent only after the report.
TEST_P(FaultyPathTest, PcToBoardResendsWhatIsMissingUntilTheReportCountsEveryByte) {
    settings_.buffer_size = 32;
    settings_.block_size = 8;
    OpenByBoard(500, 64);
    FaultyPath to_pc(GetParam() + 2000), to_board(GetParam() + 3000);
    int now = 0;
    sink_.on_send = [&](const Bytes& d) {
        check_.Sent(d, false);
        to_board.Put(d, now);
    };
    const Bytes file = FileOf(4000 - 3);
    StartFile(file);
    // The board.
    std::uint16_t expect = 0;
    std::map<std::uint16_t, Bytes> kept;  // DATA past the hole, whole
    Bytes stored;
    std::optional<std::uint64_t> report;  // the count its ACKs and RESENDs carry, after a flag 3 DATA
    int last_heard = 0;
    const auto with_report = [&](Bytes d) {
        if (!report) return d;
        d.resize(wire::kHeaderSize + BK_EXT_REPORT_BYTES);
        bk_ext_encode_report(d.data() + wire::kHeaderSize, BK_EXT_REPORT_ALL, *report);
        return d;
    };
    const auto resend_with_list = [&](bool timer) {
        std::set<std::size_t> held;
        for (const auto& [s, payload] : kept) held.insert(static_cast<std::size_t>(s - expect - 1));
        if (held.empty()) return with_report(Pkt(wire::RESEND, 0, expect));
        return Selective(expect, held, timer);
    };
    for (; now < 40000 && pc_.sending(); ++now) {
        for (const Bytes& d : to_board.Take(now)) {
            if (d[0] != wire::DATA) continue;
            last_heard = now;
            const std::uint16_t s = SeqOf(d);
            const Bytes payload(d.begin() + wire::kHeaderSize, d.end());
            if (s == expect) {
                stored.insert(stored.end(), payload.begin(), payload.end());
                bool ends = d[1] == BK_FLAG_LAST;
                ++expect;
                bool filled = false;
                for (auto it = kept.find(expect); it != kept.end(); it = kept.find(expect)) {
                    stored.insert(stored.end(), it->second.begin() + wire::kHeaderSize, it->second.end());
                    ends = ends || it->second[1] == BK_FLAG_LAST;
                    kept.erase(it);
                    ++expect;
                    filled = true;
                }
                if (ends) report = stored.size();
                if (filled || d[1] == 1 || ends) to_pc.Put(with_report(Pkt(wire::ACK, 0, expect - 1)), now);
            } else if (wire::SeqAhead(s, expect) < wire::kSeqHalfSpace) {
                report.reset();
                kept.emplace(s, d);
                to_pc.Put(resend_with_list(false), now);
            } else {
                to_pc.Put(with_report(Pkt(wire::ACK, 0, expect - 1)), now);
            }
        }
        if (now - last_heard > 40) {
            to_pc.Put(resend_with_list(true), now);
            last_heard = now;
        }
        for (const Bytes& d : to_pc.Take(now)) Receive(d);
        RunSender();
    }
    EXPECT_EQ(pc_.outcome(), TransferOutcome::kSent) << "after " << now << " turns";
    EXPECT_TRUE(stored == file) << stored.size() << " bytes stored of " << file.size();
}

INSTANTIATE_TEST_SUITE_P(Extensions, FaultyPathTest, ::testing::Range(1u, 41u));

}  // namespace
