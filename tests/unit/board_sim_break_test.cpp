// board-sim's --break: each mode changes the board's answers in exactly the
// place its rule is about and nowhere else in the same conversation.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "board_engine.h"
#include "options.h"

namespace {

using boardsim::BrokenRule;
using boardsim::Millis;
using boardsim::ParseOptions;
using boardsim::ParseResult;

// Puts the program name and a valid --pc in front of the given words, so a case lists only what it
// tests. Args({"--break", "silent"}) gives five words, the first standing where argv[0] would.
std::vector<std::string> Args(std::initializer_list<const char*> rest) {
    std::vector<std::string> args = {"board-sim", "--pc", "127.0.0.1"};
    for (const char* a : rest) args.emplace_back(a);
    return args;
}

TEST(BoardSimBreak, EveryModeIsAcceptedByName) {
    const std::pair<const char*, BrokenRule> cases[] = {
        {"ack-every-packet", BrokenRule::kAckEveryPacket},
        {"never-resend", BrokenRule::kNeverResend},
        {"resend-wrong-number", BrokenRule::kResendWrongNumber},
        {"ack-duplicate", BrokenRule::kAckDuplicate},
        {"no-disconnect-answer", BrokenRule::kNoDisconnectAnswer},
        {"data-from-one", BrokenRule::kDataFromOne},
        {"silent", BrokenRule::kSilent},
        {"resend-only-on-timer", BrokenRule::kResendOnlyOnTimer},
        {"no-receive-timer", BrokenRule::kNoReceiveTimer},
        {"no-last-flag", BrokenRule::kNoLastFlag},
    };
    // Without --break the options must hold kNone, otherwise an ordinary run would misbehave.
    EXPECT_EQ(ParseOptions(Args({})).options.broken, BrokenRule::kNone);
    const std::string help = boardsim::HelpText();
    EXPECT_NE(help.find("--break RULE"), std::string::npos);
    for (const auto& [name, rule] : cases) {
        SCOPED_TRACE(name);
        const ParseResult r = ParseOptions(Args({"--break", name}));
        // ASSERT leaves the whole test at the first name that does not parse, since the options of
        // a failed parse prove nothing. The checks after it use EXPECT, so a wrong rule or a gap
        // in the help does not hide the modes that follow.
        ASSERT_EQ(r.action, ParseResult::Action::kRun) << r.error;
        EXPECT_EQ(r.options.broken, rule);
        // The colon asks for the name's own entry in the help, not just a mention of the name in
        // running text.
        EXPECT_NE(help.find(std::string(name) + ":"), std::string::npos) << "--help does not document it";
    }
}

TEST(BoardSimBreak, RejectedFormsSayWhy) {
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {Args({"--break", "ack-everything"}), "--break: invalid value 'ack-everything': expected one of"},
        {Args({"--break"}), "--break: 1 required RULE missing"},
        {Args({"--mode", "plain", "--break", "silent"}), "--break works only with --mode reliable"},
    };
    // Each message is matched as a part of the error, so the list of names that follows "expected
    // one of" can grow without touching this test.
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        const ParseResult r = ParseOptions(args);
        EXPECT_EQ(r.action, ParseResult::Action::kError);
        EXPECT_NE(r.error.find(message), std::string::npos) << r.error;
    }
}

// The board's answers to `inputs`, one word pair each ("ACK 2"), DATA as "DATA 0".
std::vector<std::string> Talk(BrokenRule broken, const std::vector<wire::Header>& inputs, bool sends = false) {
    // Static storage keeps the ten bytes alive longer than any engine built here. At five bytes a
    // packet they make two DATA.
    static const std::vector<std::uint8_t> job(10, 0x5A);
    boardsim::ReliableConfig c;
    c.broken = broken;
    c.length_bytes = 5;
    // Unless the caller asks for it the board has no data of its own, so the result holds nothing
    // but answers to the inputs.
    if (sends) {
        c.send_data = job;
        c.has_send = true;
        c.keep_connection = true;
    }
    boardsim::BoardEngine engine(c, {});
    std::vector<std::string> said;
    boardsim::Outbox out;
    // Every datagram arrives at the same millisecond and OnTimer is not called, so whatever a rule
    // changes on a timer cannot show here; Timed covers that. One outbox collects the whole
    // conversation and keeps the order of the answers.
    for (const wire::Header& h : inputs) {
        const std::vector<std::uint8_t> payload(h.type == wire::DATA ? 3 : 0, 1);
        engine.OnDatagram(Millis(1), wire::BuildDatagram(h, payload), out);
    }
    for (const auto& d : out) {
        const auto h = wire::DecodeHeader(d);
        const char* type_name = wire::TypeName(h->type);
        // TypeName may return null, and building a std::string from null is undefined behaviour.
        const char* name = type_name != nullptr ? type_name : "?";
        said.push_back(std::string(name) + " " + std::to_string(h->seq));
    }
    return said;
}

TEST(BoardSimBreak, EachModeDiffersFromACorrectBoardOnlyWhereItsRuleIs) {
    using H = wire::Header;
    const H connect{wire::CONNECT, 0, 0};
    const H disconnect{wire::DISCONNECT, 2, 0};
    // Takes the number first and the flag second, the reverse of the order in the header.
    auto data = [](std::uint16_t seq, std::uint8_t flag) { return H{wire::DATA, flag, seq}; };
    // In order with and without the flag, a gap, the go-back, a duplicate, a disconnect.
    const std::vector<H> talk = {connect,    data(0, 0), data(1, 1), data(3, 1),
                                 data(2, 0), data(3, 1), data(1, 1), disconnect};
    // DATA 0 has no flag and gets no answer, flagged DATA 1 gets ACK 1. DATA 3 arrives while 2 is
    // missing, hence RESEND 2. DATA 2 fills the gap silently, the repeated DATA 3 gets ACK 3, and
    // the duplicate DATA 1 gets nothing.
    const std::vector<std::string> correct = {"CONNECT 0", "ACK 1", "RESEND 2", "ACK 3", "DISCONNECT 0"};
    struct Case {
        BrokenRule broken;
        std::vector<std::string> said;
    };
    // The whole list is compared, so a mode that changes an answer outside its own rule fails too.
    // kDataFromOne equals the correct list because the board sends no DATA in this talk.
    const Case cases[] = {
        {BrokenRule::kNone, correct},
        {BrokenRule::kAckEveryPacket, {"CONNECT 0", "ACK 0", "ACK 1", "RESEND 2", "ACK 2", "ACK 3", "DISCONNECT 0"}},
        {BrokenRule::kNeverResend, {"CONNECT 0", "ACK 1", "ACK 3", "DISCONNECT 0"}},
        {BrokenRule::kResendWrongNumber, {"CONNECT 0", "ACK 1", "RESEND 3", "ACK 3", "DISCONNECT 0"}},
        {BrokenRule::kAckDuplicate, {"CONNECT 0", "ACK 1", "RESEND 2", "ACK 3", "ACK 1", "DISCONNECT 0"}},
        {BrokenRule::kNoDisconnectAnswer, {"CONNECT 0", "ACK 1", "RESEND 2", "ACK 3"}},
        {BrokenRule::kDataFromOne, correct},
        {BrokenRule::kSilent, {}},
        // These break what the board does by itself, on its timers or with its own data.
        {BrokenRule::kResendOnlyOnTimer, correct},
        {BrokenRule::kNoReceiveTimer, correct},
        {BrokenRule::kNoLastFlag, correct},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.broken));
        EXPECT_EQ(Talk(c.broken, talk), c.said);
    }
}

TEST(BoardSimBreak, DataFromOneNumbersTheBoardsOwnDataFromOne) {
    const std::vector<wire::Header> connect = {{wire::CONNECT, 0, 0}};
    EXPECT_EQ(Talk(BrokenRule::kNone, connect, true), (std::vector<std::string>{"CONNECT 0", "DATA 0", "DATA 1"}));
    EXPECT_EQ(Talk(BrokenRule::kDataFromOne, connect, true),
              (std::vector<std::string>{"CONNECT 0", "DATA 1", "DATA 2"}));
    // Its own numbering stays consistent: RESEND of its next number (3) says the PC has it all.
    const std::vector<wire::Header> acked = {{wire::CONNECT, 0, 0}, {wire::ACK, 0, 2}, {wire::RESEND, 0, 3}};
    // ACK 2 covers both packets, as they are numbered 1 and 2, so neither the ACK nor the RESEND
    // may bring out further DATA.
    EXPECT_EQ(Talk(BrokenRule::kDataFromOne, acked, true), (std::vector<std::string>{"CONNECT 0", "DATA 1", "DATA 2"}));
}

// A conversation in time: the PC's datagrams at their times, the board's
// timers run in between; what the board said, "DATA 1 F1 @200" (empty DATA as "probe").
class Timed {
public:
    // With the default block of 8, only the last of the three DATA carries the flag; a block of 1
    // flags each of them.
    Timed(BrokenRule broken, std::uint64_t block = 8) {
        c_.broken = broken;
        c_.length_bytes = 5;
        c_.block_packets = block;
        c_.send_data = job_;
        c_.has_send = true;
        c_.keep_connection = true;
        // Built in the body because the config must be filled in first.
        engine_ = std::make_unique<boardsim::BoardEngine>(c_, boardsim::DeliverFn{});
    }
    // Timers due up to and including ms fire before the datagram is handed over, so calls must
    // come in order of time.
    void At(long long ms, wire::Header h) {
        RunTimers(Millis(ms));
        boardsim::Outbox out;
        const std::vector<std::uint8_t> payload(h.type == wire::DATA ? 3 : 0, 1);
        engine_->OnDatagram(Millis(ms), wire::BuildDatagram(h, payload), out);
        Note(Millis(ms), out);
    }
    // Returns everything said since the start, not just since the previous call, so a later
    // expectation repeats the earlier lines.
    std::vector<std::string> Until(long long ms) {
        RunTimers(Millis(ms));
        return said_;
    }

private:
    void RunTimers(Millis until) {
        // The next timer is asked for again after each firing, because handling one may set
        // another. Each fires at its own due time, not at `until`, which makes the noted times
        // exact. The loop ends only if OnTimer moves the timer on or clears it.
        while (const auto due = engine_->NextTimer()) {
            if (*due > until) break;
            boardsim::Outbox out;
            engine_->OnTimer(*due, out);
            Note(*due, out);
        }
    }
    void Note(Millis at, const boardsim::Outbox& out) {
        for (const auto& d : out) {
            const auto h = wire::DecodeHeader(d);
            // A DATA datagram no longer than its header has no payload; it is noted without number
            // or flag.
            std::string line = h->type == wire::DATA && d.size() == wire::kHeaderSize
                                   ? std::string("probe")
                                   : std::string(wire::TypeName(h->type)) + " " + std::to_string(h->seq);
            if (h->type == wire::DATA && line != "probe") line += h->flag == wire::FLAG_ACK_REQUEST ? " F1" : " F0";
            said_.push_back(line + " @" + std::to_string(at.count()));
        }
    }
    // Declared before the engine, so it is destroyed after it.
    const std::vector<std::uint8_t> job_ = std::vector<std::uint8_t>(15, 0x5A);  // three DATA
    boardsim::ReliableConfig c_;
    std::unique_ptr<boardsim::BoardEngine> engine_;
    std::vector<std::string> said_;
};

TEST(BoardSimBreak, ResendOnlyOnTimerGoesBackWhenItsTimerFiresFromTheNumberAsked) {
    using V = std::vector<std::string>;
    for (const BrokenRule broken : {BrokenRule::kNone, BrokenRule::kResendOnlyOnTimer}) {
        SCOPED_TRACE(static_cast<int>(broken));
        Timed t(broken);
        t.At(0, {wire::CONNECT, 0, 0});
        t.At(50, {wire::RESEND, 0, 1});
        const V start = {"CONNECT 0 @0", "DATA 0 F0 @0", "DATA 1 F0 @0", "DATA 2 F1 @0"};
        if (broken == BrokenRule::kNone) {
            // 240 lies past 200, where the timer started at 0 would have fired, and short of 250.
            // The list therefore also shows that the RESEND at 50 restarted the timer.
            EXPECT_EQ(t.Until(240), (V{start[0], start[1], start[2], start[3], "DATA 1 F0 @50", "DATA 2 F1 @50"}));
        } else {
            // DATA 0 counts as arrived; the go-back waits for the timer, 200 ms after the RESEND.
            EXPECT_EQ(t.Until(240), start);
            EXPECT_EQ(t.Until(300),
                      (V{start[0], start[1], start[2], start[3], "DATA 1 F0 @250", "DATA 2 F1 @250", "probe @250"}));
        }
    }
}

TEST(BoardSimBreak, NoReceiveTimerNeverAsksAgainWhileTheHoleStaysOpen) {
    using V = std::vector<std::string>;
    for (const BrokenRule broken : {BrokenRule::kNone, BrokenRule::kNoReceiveTimer}) {
        SCOPED_TRACE(static_cast<int>(broken));
        Timed t(broken);
        t.At(0, {wire::CONNECT, 0, 0});
        t.At(1, {wire::ACK, 0, 2});  // the board's own data acknowledged: only the receive side is left
        t.At(2, {wire::DATA, 1, 0});
        // Number 1 is skipped and never sent, so the hole stays open to the end.
        t.At(3, {wire::DATA, 1, 2});
        // The waits are 5, 10, 20, 40, 80 and 160 ms, which leads from 3 to 318. The next wait is
        // no shorter than 160, so no further repeat falls before 450.
        V said = t.Until(450);
        said.erase(said.begin(), said.begin() + 4);  // CONNECT and its three DATA
        if (broken == BrokenRule::kNone) {
            // The ACK 1 ms after the board's DATA timed the round trip: the repeats start at the
            // floor (5 ms) and double up to probe_ms.
            EXPECT_EQ(said, (V{"ACK 0 @2", "RESEND 1 @3", "RESEND 1 @8", "RESEND 1 @18", "RESEND 1 @38", "RESEND 1 @78",
                               "RESEND 1 @158", "RESEND 1 @318"}));
        } else {
            // Both lines answer a datagram directly and need no timer, so they remain.
            EXPECT_EQ(said, (V{"ACK 0 @2", "RESEND 1 @3"}));
        }
    }
}

TEST(BoardSimBreak, NoLastFlagClearsTheFlagOfTheNewestDataOnly) {
    using V = std::vector<std::string>;
    // Every packet flagged, so that the older ones show they keep theirs.
    Timed correct(BrokenRule::kNone, 1);
    correct.At(0, {wire::CONNECT, 0, 0});
    EXPECT_EQ(correct.Until(250), (V{"CONNECT 0 @0", "DATA 0 F1 @0", "DATA 1 F1 @0", "DATA 2 F1 @0", "DATA 0 F1 @200",
                                     "DATA 1 F1 @200", "DATA 2 F1 @200", "probe @200"}));
    Timed broken(BrokenRule::kNoLastFlag, 1);
    broken.At(0, {wire::CONNECT, 0, 0});
    // DATA 2 goes without its flag in the repeat at 200 as well, while 0 and 1 keep theirs both
    // times.
    EXPECT_EQ(broken.Until(250), (V{"CONNECT 0 @0", "DATA 0 F1 @0", "DATA 1 F1 @0", "DATA 2 F0 @0", "DATA 0 F1 @200",
                                    "DATA 1 F1 @200", "DATA 2 F0 @200", "probe @200"}));
}

}  // namespace
