// check-board without sockets: the judges on recorded sequences, and the whole
// check against board-sim's engine, correct and broken one rule at a time, in
// virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include "board_check.h"
#include "board_engine.h"
#include "reliable/wire.h"
#include "seeded_random.h"

namespace {

using boardcheck::Bytes;
using boardcheck::Event;
using boardcheck::Millis;
using boardcheck::Outcome;
using boardcheck::Record;
using boardsim::BrokenRule;

Bytes Dg(std::uint8_t type, std::uint8_t flag, std::uint16_t seq, std::size_t payload = 0) {
    return wire::BuildDatagram(wire::Header{type, flag, seq}, Bytes(payload, 'x'));
}

// A record written as the lines of a capture: who sent what, 1 ms apart.
struct Line {
    bool board;
    std::uint8_t type;
    std::uint8_t flag;
    std::uint16_t seq;
};

Record Rec(std::initializer_list<Line> lines) {
    Record r;
    long long t = 0;
    for (const Line& l : lines)
        r.push_back(Event{Millis(t++), l.board, Dg(l.type, l.flag, l.seq, l.type == wire::DATA ? 4 : 0)});
    return r;
}

constexpr bool PC = false;
constexpr bool BD = true;
constexpr std::uint8_t F0 = wire::FLAG_NONE;
constexpr std::uint8_t F1 = wire::FLAG_ACK_REQUEST;
constexpr std::uint8_t F2 = wire::FLAG_PC_CONTROL;

TEST(DescribeDatagram, WritesWhatTheDissectorShows) {
    struct Case {
        Bytes datagram;
        const char* text;
    };
    const Case cases[] = {
        {Dg(wire::DATA, F1, 258, 2), "DATA seq=258 flag=ACK? len=2"},
        {Dg(wire::DATA, F0, 0, 0), "DATA seq=0 len=0"},
        {Dg(wire::CONNECT, F2, 0), "CONNECT seq=0 flag=control"},
        {Dg(wire::RESEND, 7, 65535), "RESEND seq=65535 flag=7"},
        {Dg(0x42, F0, 1), "0x42 seq=1"},
        {Bytes{0xCC, 1, 0}, "Short datagram, 3 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(boardcheck::DescribeDatagram(c.datagram), c.text);
    }
}

// Each judge on a record of a good board and on records of faulty ones.
struct JudgeCase {
    const char* name;
    std::function<boardcheck::Verdict(const Record&)> judge;
    Record record;
    Outcome outcome;
    std::optional<std::size_t> at;  // the datagram a failure points at
};

TEST(BoardCheckJudges, OnRecordedSequences) {
    using namespace boardcheck;
    const Record good_gap = Rec({{PC, wire::CONNECT, F0, 0},
                                 {BD, wire::CONNECT, F0, 0},
                                 {PC, wire::DATA, F0, 0},
                                 {PC, wire::DATA, F1, 2},
                                 {BD, wire::RESEND, F0, 1},
                                 {PC, wire::DATA, F0, 1},
                                 {PC, wire::DATA, F1, 2},
                                 {BD, wire::ACK, F0, 2}});
    const Record gap_acked = Rec({{PC, wire::CONNECT, F0, 0},
                                  {BD, wire::CONNECT, F0, 0},
                                  {PC, wire::DATA, F0, 0},
                                  {PC, wire::DATA, F1, 2},
                                  {BD, wire::ACK, F0, 2},
                                  {PC, wire::DATA, F0, 1},
                                  {PC, wire::DATA, F1, 2},
                                  {BD, wire::ACK, F0, 2}});
    const Record gap_wrong_resend = Rec({{PC, wire::CONNECT, F0, 0},
                                         {BD, wire::CONNECT, F0, 0},
                                         {PC, wire::DATA, F0, 0},
                                         {PC, wire::DATA, F1, 2},
                                         {BD, wire::RESEND, F0, 2},
                                         {PC, wire::DATA, F0, 1},
                                         {PC, wire::DATA, F1, 2}});
    const Record good_ack = Rec({{PC, wire::CONNECT, F0, 0},
                                 {BD, wire::CONNECT, F0, 0},
                                 {PC, wire::DATA, F1, 0},
                                 {BD, wire::ACK, F0, 0},
                                 {PC, wire::DATA, F0, 1},
                                 {PC, wire::DATA, F1, 2},
                                 {BD, wire::ACK, F0, 2}});
    const Record ack_unflagged = Rec({{PC, wire::CONNECT, F0, 0},
                                      {BD, wire::CONNECT, F0, 0},
                                      {PC, wire::DATA, F1, 0},
                                      {BD, wire::ACK, F0, 0},
                                      {PC, wire::DATA, F0, 1},
                                      {BD, wire::ACK, F0, 1},
                                      {PC, wire::DATA, F1, 2},
                                      {BD, wire::ACK, F0, 2}});
    // ACK of the next expected number instead of the packet's own.
    const Record ack_off_by_one = Rec({{PC, wire::CONNECT, F0, 0},
                                       {BD, wire::CONNECT, F0, 0},
                                       {PC, wire::DATA, F1, 0},
                                       {BD, wire::ACK, F0, 1},
                                       {PC, wire::DATA, F0, 1},
                                       {PC, wire::DATA, F1, 2},
                                       {BD, wire::ACK, F0, 3}});
    const Record ack_never_sent = Rec({{PC, wire::CONNECT, F0, 0},
                                       {BD, wire::CONNECT, F0, 0},
                                       {PC, wire::DATA, F1, 0},
                                       {BD, wire::ACK, F0, 0},
                                       {PC, wire::DATA, F0, 1},
                                       {PC, wire::DATA, F1, 2},
                                       {BD, wire::ACK, F0, 7}});
    const Record good_dup = Rec({{PC, wire::CONNECT, F0, 0},
                                 {BD, wire::CONNECT, F0, 0},
                                 {PC, wire::DATA, F1, 0},
                                 {BD, wire::ACK, F0, 0},
                                 {PC, wire::DATA, F1, 1},
                                 {BD, wire::ACK, F0, 1},
                                 {PC, wire::DATA, F1, 0},
                                 {BD, wire::RESEND, F0, 2},
                                 {PC, wire::DATA, F1, 2},
                                 {BD, wire::ACK, F0, 2}});
    const Record dup_acked = Rec({{PC, wire::CONNECT, F0, 0},
                                  {BD, wire::CONNECT, F0, 0},
                                  {PC, wire::DATA, F1, 0},
                                  {BD, wire::ACK, F0, 0},
                                  {PC, wire::DATA, F1, 1},
                                  {BD, wire::ACK, F0, 1},
                                  {PC, wire::DATA, F1, 0},
                                  {BD, wire::ACK, F0, 0},
                                  {PC, wire::DATA, F1, 2},
                                  {BD, wire::ACK, F0, 2}});
    // A board that takes the copy for a new connection's first packet: no ACK 2 afterwards.
    const Record dup_derails = Rec({{PC, wire::CONNECT, F0, 0},
                                    {BD, wire::CONNECT, F0, 0},
                                    {PC, wire::DATA, F1, 0},
                                    {BD, wire::ACK, F0, 0},
                                    {PC, wire::DATA, F1, 1},
                                    {BD, wire::ACK, F0, 1},
                                    {PC, wire::DATA, F1, 0},
                                    {PC, wire::DATA, F1, 2},
                                    {BD, wire::RESEND, F0, 1}});
    const Record reconnect_stale = Rec({{PC, wire::CONNECT, F0, 0},
                                        {BD, wire::CONNECT, F0, 0},
                                        {PC, wire::DATA, F1, 0},
                                        {BD, wire::ACK, F0, 0},
                                        {PC, wire::DATA, F1, 1},
                                        {BD, wire::ACK, F0, 1},
                                        {PC, wire::CONNECT, F0, 0},
                                        {BD, wire::CONNECT, F0, 0},
                                        {PC, wire::DATA, F1, 0}});
    const Record reconnect_good = Rec({{PC, wire::CONNECT, F0, 0},
                                       {BD, wire::CONNECT, F0, 0},
                                       {PC, wire::DATA, F1, 0},
                                       {BD, wire::ACK, F0, 0},
                                       {PC, wire::DATA, F1, 1},
                                       {BD, wire::ACK, F0, 1},
                                       {PC, wire::CONNECT, F0, 0},
                                       {BD, wire::CONNECT, F0, 0},
                                       {PC, wire::DATA, F1, 0},
                                       {BD, wire::ACK, F0, 0}});
    // The previous exchange's probe arrives after the new CONNECT went out, before its answer.
    const Record late_probe = Rec({{PC, wire::CONNECT, F0, 0},
                                   {BD, wire::RESEND, F0, 3},
                                   {BD, wire::CONNECT, F0, 0},
                                   {PC, wire::DATA, F1, 0},
                                   {BD, wire::ACK, F0, 0}});
    // The same number after the answer names nothing the PC holds.
    const Record stale_after_answer = Rec(
        {{PC, wire::CONNECT, F0, 0}, {BD, wire::CONNECT, F0, 0}, {BD, wire::RESEND, F0, 3}, {PC, wire::DATA, F1, 0}});
    const Record no_connect = Rec({{PC, wire::CONNECT, F0, 0}, {BD, wire::ACK, F0, 0}});
    const Record disconnect_unanswered =
        Rec({{PC, wire::CONNECT, F0, 0}, {BD, wire::CONNECT, F0, 0}, {PC, wire::DISCONNECT, F2, 0}});
    const Record disconnect_good = Rec({{PC, wire::CONNECT, F0, 0},
                                        {BD, wire::CONNECT, F0, 0},
                                        {PC, wire::DISCONNECT, F2, 0},
                                        {BD, wire::DISCONNECT, F0, 0}});

    const auto connect = [](const Record& r) { return JudgeConnectAnswered(r); };
    const auto acks = [](const Record& r) { return JudgeAcksFlaggedOnly(r); };
    const auto resend = [](const Record& r) { return JudgeResendOnGap(r); };
    const auto no_ack_gap = [](const Record& r) { return JudgeNoAckPastGap(r); };
    const auto recovers = [](const Record& r) { return JudgeRecoversAfterGoBack(r); };
    const auto dup = [](const Record& r) { return JudgeIgnoresDuplicate(r); };
    const auto names = [](const Record& r) { return JudgeNamesOnlyHeldNumbers({&r}); };
    const auto disc = [](const Record& r) { return JudgeDisconnectAnswered(r); };
    const auto reconn = [](const Record& r) { return JudgeReconnect(r); };

    const JudgeCase cases[] = {
        {"connect answered", connect, good_gap, Outcome::kPass, {}},
        {"connect unanswered", connect, no_connect, Outcome::kFail, 0},
        {"acks good", acks, good_ack, Outcome::kPass, {}},
        {"ack of unflagged DATA 1", acks, ack_unflagged, Outcome::kFail, 5},
        {"ack names the next number", acks, ack_off_by_one, Outcome::kFail, 3},
        {"gap: RESEND 1", resend, good_gap, Outcome::kPass, {}},
        {"gap: no RESEND at all", resend, gap_acked, Outcome::kFail, 3},
        {"gap: RESEND of the wrong number", resend, gap_wrong_resend, Outcome::kFail, 4},
        {"gap: no ACK past it", no_ack_gap, good_gap, Outcome::kPass, {}},
        {"gap: ACK 2 past it", no_ack_gap, gap_acked, Outcome::kFail, 4},
        {"gap: wrong RESEND is not an ACK", no_ack_gap, gap_wrong_resend, Outcome::kPass, {}},
        {"go-back acknowledged", recovers, good_gap, Outcome::kPass, {}},
        {"go-back not acknowledged", recovers, gap_wrong_resend, Outcome::kFail, 6},
        {"duplicate ignored, probe allowed", dup, good_dup, Outcome::kPass, {}},
        {"duplicate acknowledged", dup, dup_acked, Outcome::kFail, 7},
        {"duplicate derails the board", dup, dup_derails, Outcome::kFail, 7},
        {"names: good gap", names, good_gap, Outcome::kPass, {}},
        {"names: good duplicate", names, good_ack, Outcome::kPass, {}},
        {"names: ACK of a number never sent", names, ack_never_sent, Outcome::kFail, 6},
        // ACK of the PC's next number says "I have everything": allowed.
        {"names: ACK of the next number", names, ack_off_by_one, Outcome::kPass, {}},
        {"names: ACK of an acknowledged number", names, dup_acked, Outcome::kFail, 7},
        {"names: after a reconnect", names, reconnect_good, Outcome::kPass, {}},
        {"names: previous exchange's late probe", names, late_probe, Outcome::kPass, {}},
        {"names: old number after the CONNECT answer", names, stale_after_answer, Outcome::kFail, 2},
        {"disconnect answered", disc, disconnect_good, Outcome::kPass, {}},
        {"disconnect unanswered", disc, disconnect_unanswered, Outcome::kFail, 2},
        {"reconnect good", reconn, reconnect_good, Outcome::kPass, {}},
        {"reconnect: board keeps old numbers", reconn, reconnect_stale, Outcome::kFail, 8},
    };
    for (const JudgeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Verdict v = c.judge(c.record);
        EXPECT_EQ(v.outcome, c.outcome) << v.detail;
        if (c.outcome == Outcome::kFail) {
            EXPECT_EQ(v.at, c.at);
            EXPECT_FALSE(v.detail.empty());
            EXPECT_FALSE(v.expected.empty());
        }
    }
}

TEST(BoardCheckJudges, BoardDataOnRecordedSequences) {
    using namespace boardcheck;
    const Millis timer(3000);
    // CONNECT, the board's burst 0..3, a go-back after 200 ms, the PC's RESEND 1, the answer.
    auto burst = [](std::vector<std::pair<std::uint16_t, std::uint8_t>> data, long long again_after_ms,
                    std::vector<std::uint16_t> answer) {
        Record r;
        long long t = 0;
        r.push_back(Event{Millis(t), false, Dg(wire::CONNECT, F0, 0)});
        r.push_back(Event{Millis(++t), true, Dg(wire::CONNECT, F0, 0)});
        for (auto [seq, flag] : data) r.push_back(Event{Millis(++t), true, Dg(wire::DATA, flag, seq, 4)});
        t += again_after_ms;
        r.push_back(Event{Millis(t), true, Dg(wire::DATA, data.front().second, data.front().first, 4)});
        const std::uint16_t asked = data.size() >= 2 ? data[1].first : data[0].first;
        r.push_back(Event{Millis(++t), false, Dg(wire::RESEND, F0, asked)});
        for (std::uint16_t seq : answer) r.push_back(Event{Millis(++t), true, Dg(wire::DATA, F0, seq, 4)});
        return r;
    };
    const Record good = burst({{0, F0}, {1, F0}, {2, F0}, {3, F1}}, 200, {1, 2, 3});
    const Record from_one = burst({{1, F0}, {2, F0}, {3, F0}, {4, F1}}, 200, {2, 3, 4});
    const Record skips = burst({{0, F0}, {1, F0}, {3, F1}}, 200, {1, 3});
    const Record last_unflagged = burst({{0, F1}, {1, F0}, {2, F0}}, 200, {1, 2});
    const Record waits_for_ever = burst({{0, F0}, {1, F1}}, 5000, {1});
    const Record ignores_resend = burst({{0, F0}, {1, F1}}, 200, {1, 0, 1});
    const Record no_answer = burst({{0, F0}, {1, F1}}, 200, {});
    const Record silent = Rec({{PC, wire::CONNECT, F0, 0}});
    // The burst's tail lost on the way; the go-back brings it, flagged at the end.
    Record tail_lost = burst({{0, F0}, {1, F0}}, 200, {1, 2, 3});
    {
        const auto resend_at = std::find_if(tail_lost.begin(), tail_lost.end(),
                                            [](const Event& e) { return !e.from_board && e.bytes[0] == wire::RESEND; });
        const std::size_t at = static_cast<std::size_t>(resend_at - tail_lost.begin());
        tail_lost.insert(tail_lost.begin() + at, {Event{Millis(203), true, Dg(wire::DATA, F0, 1, 4)},
                                                  Event{Millis(203), true, Dg(wire::DATA, F0, 2, 4)},
                                                  Event{Millis(203), true, Dg(wire::DATA, F1, 3, 4)}});
    }
    // The previous connection's go-back still arriving before the CONNECT answer.
    Record leftovers = good;
    leftovers.insert(leftovers.begin() + 1, Event{Millis(0), true, Dg(wire::DATA, F0, 17, 4)});
    leftovers.insert(leftovers.begin() + 2, Event{Millis(0), true, Dg(wire::DATA, F0, 18, 4)});

    struct Case {
        const char* name;
        const Record& record;
        Outcome from_zero, flags_last, probes, goes_back;
    };
    const Case cases[] = {
        {"good", good, Outcome::kPass, Outcome::kPass, Outcome::kPass, Outcome::kPass},
        {"tail lost, then gone back to", tail_lost, Outcome::kPass, Outcome::kPass, Outcome::kPass, Outcome::kPass},
        {"leftovers before the answer", leftovers, Outcome::kPass, Outcome::kPass, Outcome::kPass, Outcome::kPass},
        {"numbered from 1", from_one, Outcome::kFail, Outcome::kPass, Outcome::kPass, Outcome::kPass},
        {"skips a number", skips, Outcome::kFail, Outcome::kPass, Outcome::kPass, Outcome::kPass},
        {"last unflagged", last_unflagged, Outcome::kPass, Outcome::kFail, Outcome::kPass, Outcome::kPass},
        {"waits for ever", waits_for_ever, Outcome::kPass, Outcome::kPass, Outcome::kFail, Outcome::kPass},
        {"goes back to its oldest", ignores_resend, Outcome::kPass, Outcome::kPass, Outcome::kPass, Outcome::kFail},
        {"RESEND unanswered", no_answer, Outcome::kPass, Outcome::kPass, Outcome::kPass, Outcome::kFail},
        {"sends no data", silent, Outcome::kNotApplicable, Outcome::kNotApplicable, Outcome::kNotApplicable,
         Outcome::kNotApplicable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(JudgeNumbersFromZero(c.record).outcome, c.from_zero);
        EXPECT_EQ(JudgeFlagsLastOfBurst(c.record).outcome, c.flags_last);
        EXPECT_EQ(JudgeProbesWhenUnanswered(c.record, timer).outcome, c.probes);
        EXPECT_EQ(JudgeGoesBackOnResend(c.record).outcome, c.goes_back);
    }
}

TEST(BoardCheckJudges, WrapNeedsZeroAfterTheTopNumber) {
    using namespace boardcheck;
    auto run = [](std::uint16_t first, int count, std::optional<std::uint16_t> after_top) {
        Record r{Event{Millis(0), false, Dg(wire::CONNECT, F0, 0)}};
        for (int i = 0; i < count; ++i)
            r.push_back(Event{Millis(1), true, Dg(wire::DATA, F0, static_cast<std::uint16_t>(first + i), 1)});
        if (after_top) r.push_back(Event{Millis(2), true, Dg(wire::DATA, F0, *after_top, 1)});
        return r;
    };
    EXPECT_EQ(JudgeWrap(run(65530, 10, {})).outcome, Outcome::kPass);
    EXPECT_EQ(JudgeWrap(run(0, 65536, {})).outcome, Outcome::kFail);     // stops at 65535
    EXPECT_EQ(JudgeWrap(run(65530, 6, 65535)).outcome, Outcome::kFail);  // repeats 65535
    EXPECT_EQ(JudgeWrap(run(0, 1000, {})).outcome, Outcome::kNotApplicable);
    EXPECT_EQ(JudgeWrap(run(0, 0, {})).outcome, Outcome::kNotApplicable);
}

// --- the whole check against board-sim's engine in virtual time ------------------------------

// The board's engine behind a link whose clock moves only when the check waits.
class EngineLink : public boardcheck::BoardLink {
public:
    explicit EngineLink(boardsim::ReliableConfig config) : engine_(config, {}) {
        boardsim::Outbox out;
        engine_.OnTimer(boardsim::Millis(0), out);
        Queue(out);
    }
    Millis Now() override { return now_; }
    void Send(const Bytes& datagram) override {
        ++sent_;
        boardsim::Outbox out;
        engine_.OnDatagram(now_, datagram, out);
        Queue(out);
    }
    std::optional<Bytes> Receive(Millis until) override {
        while (inbox_.empty()) {
            const auto due = engine_.NextTimer();
            if (!due || *due > until) {
                now_ = std::max(now_, until);
                return std::nullopt;
            }
            // A timer already due that sends nothing must not stop the clock.
            now_ = std::max(now_ + Millis(*due <= now_ ? 1 : 0), *due);
            boardsim::Outbox out;
            engine_.OnTimer(now_, out);
            Queue(out);
        }
        Bytes d = std::move(inbox_.front());
        inbox_.pop_front();
        return d;
    }
    std::uint64_t sent() const { return sent_; }

private:
    void Queue(boardsim::Outbox& out) {
        for (auto& d : out) inbox_.push_back(std::move(d));
    }
    boardsim::BoardEngine engine_;
    Millis now_{0};
    std::deque<Bytes> inbox_;
    std::uint64_t sent_ = 0;
};

const std::vector<std::uint8_t>& SendJob() {
    static const std::vector<std::uint8_t> data = boardsim::SeededBytes(7, 200'000);
    return data;
}

boardsim::ReliableConfig BoardConfig(BrokenRule broken, bool sends = true) {
    boardsim::ReliableConfig c;
    c.broken = broken;
    if (sends) {
        c.send_data = SendJob();
        c.has_send = true;
        c.keep_connection = true;
    }
    return c;
}

std::map<std::string, Outcome> Outcomes(const std::vector<boardcheck::RuleResult>& results) {
    std::map<std::string, Outcome> m;
    for (const auto& r : results) m[r.id] = r.verdict.outcome;
    return m;
}

std::string Explain(const std::vector<boardcheck::RuleResult>& results) {
    return boardcheck::TextReport(results, "engine", 0, Millis(0));
}

TEST(BoardCheckAgainstEngine, EachBrokenBoardFailsExactlyItsRule) {
    struct Case {
        const char* name;
        BrokenRule broken;
        const char* fails;  // empty: every rule passes
    };
    const Case cases[] = {
        {"correct", BrokenRule::kNone, ""},
        {"ack-every-packet", BrokenRule::kAckEveryPacket, "ack-flagged"},
        {"never-resend", BrokenRule::kNeverResend, "resend-on-gap"},
        {"resend-wrong-number", BrokenRule::kResendWrongNumber, "resend-on-gap"},
        {"ack-duplicate", BrokenRule::kAckDuplicate, "ignores-duplicate"},
        {"no-disconnect-answer", BrokenRule::kNoDisconnectAnswer, "disconnect-answer"},
        {"data-from-one", BrokenRule::kDataFromOne, "board-data-from-zero"},
    };
    const boardcheck::Timing timing;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineLink link(BoardConfig(c.broken));
        const auto results = boardcheck::RunCheck(link, timing, false);
        ASSERT_FALSE(results.empty());
        for (const auto& [id, outcome] : Outcomes(results)) {
            SCOPED_TRACE(id);
            EXPECT_EQ(outcome, id == c.fails ? Outcome::kFail : Outcome::kPass) << Explain(results);
        }
        EXPECT_EQ(boardcheck::AllPassed(results), std::string(c.fails).empty());
        EXPECT_LE(link.Now(), boardcheck::CheckBound(timing, false));
    }
}

TEST(BoardCheckAgainstEngine, SilentBoardFailsOrIsNotApplicableWithinTheBound) {
    const boardcheck::Timing timing;
    EngineLink link(BoardConfig(BrokenRule::kSilent));
    const auto results = boardcheck::RunCheck(link, timing, true);
    for (const auto& r : results) {
        SCOPED_TRACE(r.id);
        const bool about_board_data = r.id.rfind("board-", 0) == 0;
        // Rules that forbid something hold vacuously: it sends nothing.
        if (r.id == "names-held-numbers" || r.id == "ack-no-gap") {
            EXPECT_EQ(r.verdict.outcome, Outcome::kPass);
            continue;
        }
        EXPECT_EQ(r.verdict.outcome, about_board_data ? Outcome::kNotApplicable : Outcome::kFail);
    }
    EXPECT_FALSE(boardcheck::AllPassed(results));
    // Every wait ran to its end, and still within what was announced.
    EXPECT_LE(link.Now(), boardcheck::CheckBound(timing, true));
    EXPECT_GT(link.Now(), boardcheck::CheckBound(timing, false) / 2);
}

TEST(BoardCheckAgainstEngine, BoardThatSendsNothingLeavesItsDataRulesNotApplicable) {
    EngineLink link(BoardConfig(BrokenRule::kNone, false));
    const auto results = boardcheck::RunCheck(link, boardcheck::Timing{}, false);
    for (const auto& r : results) {
        SCOPED_TRACE(r.id);
        const bool about_board_data = r.id.rfind("board-", 0) == 0;
        EXPECT_EQ(r.verdict.outcome, about_board_data ? Outcome::kNotApplicable : Outcome::kPass) << Explain(results);
    }
    EXPECT_TRUE(boardcheck::AllPassed(results));
}

TEST(BoardCheckAgainstEngine, LongRunSeesTheNumbersWrap) {
    static const std::vector<std::uint8_t> data = boardsim::SeededBytes(9, 70'000 * 2);
    boardsim::ReliableConfig c;
    c.send_data = data;
    c.has_send = true;
    c.keep_connection = true;
    c.length_bytes = 2;
    EngineLink link(c);
    const auto results = boardcheck::RunCheck(link, boardcheck::Timing{}, true);
    const auto outcomes = Outcomes(results);
    ASSERT_TRUE(outcomes.count("board-wraps"));
    EXPECT_EQ(outcomes.at("board-wraps"), Outcome::kPass) << Explain(results);
    EXPECT_TRUE(boardcheck::AllPassed(results)) << Explain(results);
}

TEST(BoardCheckReport, FailureShowsTheDatagramsAroundItAndWhatWasExpected) {
    EngineLink link(BoardConfig(BrokenRule::kAckDuplicate));
    const auto results = boardcheck::RunCheck(link, boardcheck::Timing{}, false);
    const std::string text = boardcheck::TextReport(results, "10.0.0.2", 32222, Millis(1234));
    EXPECT_NE(text.find("FAIL  Ignores a duplicate DATA"), std::string::npos) << text;
    EXPECT_NE(text.find("Expected: nothing: a duplicate is dropped silently"), std::string::npos) << text;
    EXPECT_NE(text.find(">"), std::string::npos) << text;
    EXPECT_NE(text.find("board -> PC  ACK seq=0"), std::string::npos) << text;
    EXPECT_NE(text.find("FAILED: 12 passed, 1 failed, 0 not applicable."), std::string::npos) << text;
    const std::string json = boardcheck::JsonReport(results, "10.0.0.2", 32222, Millis(1234));
    EXPECT_NE(json.find("\"result\":\"failed\""), std::string::npos) << json;
    EXPECT_NE(json.find("{\"id\":\"ignores-duplicate\""), std::string::npos) << json;
    EXPECT_NE(json.find("\",\">"), std::string::npos) << json;
}

}  // namespace
