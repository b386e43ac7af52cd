// check-board without sockets: the judges on recorded sequences, and the whole
// check in virtual time against board-sim's engines (correct, broken one rule
// at a time, on lossy paths, in plain mode) and against small fake boards.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "bk_ext.h"
#include "board_check.h"
#include "board_check_judges.h"
#include "board_check_record.h"
#include "board_check_scripts.h"
#include "board_engine.h"
#include "fault_injector.h"
#include "plain_engine.h"
#include "reliable/wire.h"
#include "seeded_random.h"

namespace boardcheck {

// GoogleTest finds a PrintTo by the argument's namespace, so these overloads must stay in
// boardcheck and not move to the unnamed namespace below. The enumerator's value is the index into
// the names, so their order must follow the enum, and a new enumerator needs its name added here,
// or the index runs past the array.
void PrintTo(Outcome o, std::ostream* os) {
    static const char* const kNames[] = {"PASS", "FAIL", "N/A", "INCONCLUSIVE"};
    *os << kNames[static_cast<int>(o)];
}
// The same index rule holds here: the names stand in the order of the Doubt enumerators. A doubt
// says why a verdict other than a pass might be the path's doing and not the board's.
void PrintTo(Doubt d, std::ostream* os) {
    static const char* const kNames[] = {"none", "answer missing", "loss seen"};
    *os << kNames[static_cast<int>(d)];
}
// Prints the bare number, so a new Stop value needs no change here; look the number up in the enum
// when a test fails.
void PrintTo(Stop s, std::ostream* os) { *os << "Stop(" << static_cast<int>(s) << ")"; }

}  // namespace boardcheck

namespace {

using boardcheck::Bytes;
using boardcheck::CheckResult;
using boardcheck::Doubt;
using boardcheck::Event;
using boardcheck::Millis;
using boardcheck::Outcome;
using boardcheck::PathError;
using boardcheck::Record;
using boardcheck::Stop;
using boardcheck::Verdict;
using boardsim::BrokenRule;

// Builds a datagram with the real encoder, so the tests share the byte order of the code they
// check. The payload is made with parentheses on purpose: Bytes(4, 'x') is four bytes of x, while
// braces would give the two bytes 4 and 'x'. A payload of 0 leaves a bare header.
Bytes Dg(std::uint8_t type, std::uint8_t flag, std::uint16_t seq, std::size_t payload = 0) {
    return wire::BuildDatagram(wire::Header{type, flag, seq}, Bytes(payload, 'x'));
}

// A record written as the lines of a capture: who sent what, 1 ms apart.
struct Line {
    // True for a datagram the board sent, false for one from the PC; the constants PC and BD below
    // stand for the two.
    bool board;
    std::uint8_t type;
    std::uint8_t flag;
    std::uint16_t seq;
};

// Line n of the list becomes event n at n ms, which is why the tables below can name the datagram
// a failure points at by counting lines from 0. DATA get four payload bytes, as an empty DATA from
// the board has a meaning of its own, the probe. The other types get a bare header.
Record Rec(std::initializer_list<Line> lines) {
    Record r;
    long long t = 0;
    for (const Line& l : lines)
        r.push_back(Event{Millis(t++), l.board, Dg(l.type, l.flag, l.seq, l.type == wire::DATA ? 4 : 0)});
    return r;
}

// Short names for Line's first field, so a record in the source reads like a capture with its
// sender in the first column.
constexpr bool PC = false;
constexpr bool BD = true;
// F0 is no flag, F1 asks for an ACK, and F2 is the control flag, which the records below put on
// the PC's DISCONNECT.
constexpr std::uint8_t F0 = wire::FLAG_NONE;
constexpr std::uint8_t F1 = wire::FLAG_ACK_REQUEST;
constexpr std::uint8_t F2 = wire::FLAG_PC_CONTROL;

TEST(DescribeDatagram, WritesWhatTheDissectorShows) {
    struct Case {
        Bytes datagram;
        const char* text;
    };
    // The rows fix which parts of the text may be absent. A flag of 0 is left out, a known flag is
    // named, and an unknown one such as 7 is shown as a number. The length appears for DATA, even
    // when it is 0, and not for the other types. An unknown type is written in hex, and three
    // bytes are too few for a header, so only their count is given.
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

// The result is the first number minus the second, read as a signed 16-bit value, so it stays
// right across the wrap: 0 comes 1 after 65535. The largest distance ahead is 32767. At exactly
// half the space, 32768, the answer turns to -32768, so such a number counts as behind.
TEST(SeqDiff, ReadsSerialNumbersOverHalfTheSpace) {
    EXPECT_EQ(boardcheck::SeqDiff(0, 65535), 1);
    EXPECT_EQ(boardcheck::SeqDiff(65535, 0), -1);
    EXPECT_EQ(boardcheck::SeqDiff(32767, 0), 32767);
    EXPECT_EQ(boardcheck::SeqDiff(32768, 0), -32768);
    EXPECT_EQ(boardcheck::SeqDiff(5, 5), 0);
}

// Each judge on a record of a good board, of faulty ones, and of lossy paths.
struct JudgeCase {
    const char* name;
    // Every judge is called through one signature, taking just the record. A judge with a further
    // argument is wrapped in a lambda that fixes it.
    std::function<Verdict(const Record&)> judge;
    Record record;
    Outcome outcome;
    // An index into the record, counted from 0. It stays empty for a pass and for a rule that
    // could not be judged, and it is compared for failures only.
    std::optional<std::size_t> at;  // the datagram a failure points at
    // None means that the board's own datagrams prove the fault. A missing answer or a visible
    // loss means that the path may be to blame, and this is what makes the check run an exchange
    // again. Rows that leave the field out thus claim a failure no loss could explain.
    Doubt doubt = Doubt::kNone;
};

// The records are named for what happens in them and the table further down pairs them with
// judges. One record often serves several judges, since a fault against one rule must not count
// against another. The expected positions are line numbers within a record, so adding or removing
// a line there shifts them.
TEST(BoardCheckJudges, OnRecordedSequences) {
    using namespace boardcheck;
    // Each exchange starts with the PC's DISCONNECT; what comes before the CONNECT is not judged.
    const Record good_gap = Rec({{PC, wire::DISCONNECT, F2, 0},
                                 {BD, wire::DISCONNECT, F0, 0},
                                 {PC, wire::CONNECT, F0, 0},
                                 {BD, wire::CONNECT, F0, 0},
                                 {PC, wire::DATA, F1, 0},
                                 {BD, wire::ACK, F0, 0},
                                 {PC, wire::DATA, F1, 2},
                                 {BD, wire::RESEND, F0, 1},
                                 {PC, wire::DATA, F0, 1},
                                 {PC, wire::DATA, F1, 2},
                                 {BD, wire::ACK, F0, 2}});
    const Record gap_acked = Rec({{PC, wire::CONNECT, F0, 0},
                                  {BD, wire::CONNECT, F0, 0},
                                  {PC, wire::DATA, F1, 0},
                                  {BD, wire::ACK, F0, 0},
                                  {PC, wire::DATA, F1, 2},
                                  {BD, wire::ACK, F0, 2},
                                  {PC, wire::DATA, F0, 1},
                                  {PC, wire::DATA, F1, 2},
                                  {BD, wire::ACK, F0, 2}});
    const Record gap_wrong_resend = Rec({{PC, wire::CONNECT, F0, 0},
                                         {BD, wire::CONNECT, F0, 0},
                                         {PC, wire::DATA, F1, 0},
                                         {BD, wire::ACK, F0, 0},
                                         {PC, wire::DATA, F1, 2},
                                         {BD, wire::RESEND, F0, 2},
                                         {PC, wire::DATA, F0, 1},
                                         {PC, wire::DATA, F1, 2}});
    // The resent DATA 1 lost on the way: the board asks for it again.
    const Record gap_resent_lost = Rec({{PC, wire::CONNECT, F0, 0},
                                        {BD, wire::CONNECT, F0, 0},
                                        {PC, wire::DATA, F1, 0},
                                        {BD, wire::ACK, F0, 0},
                                        {PC, wire::DATA, F1, 2},
                                        {BD, wire::RESEND, F0, 1},
                                        {PC, wire::DATA, F0, 1},
                                        {PC, wire::DATA, F1, 2},
                                        {BD, wire::RESEND, F0, 1}});
    // No ACK of DATA 0: the gap shows nothing (another rule's failure, or a loss).
    const Record gap_first_unacked =
        Rec({{PC, wire::CONNECT, F0, 0}, {BD, wire::CONNECT, F0, 0}, {PC, wire::DATA, F1, 0}});
    // The normal course of the acknowledgement exchange: DATA 0 and 2 ask for an ACK and DATA 1
    // between them does not, so exactly two ACKs are due.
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
    // DATA 1 lost on the way: the board asks for it and cannot acknowledge DATA 2.
    const Record ack_data1_lost = Rec({{PC, wire::CONNECT, F0, 0},
                                       {BD, wire::CONNECT, F0, 0},
                                       {PC, wire::DATA, F1, 0},
                                       {BD, wire::ACK, F0, 0},
                                       {PC, wire::DATA, F0, 1},
                                       {PC, wire::DATA, F1, 2},
                                       {BD, wire::RESEND, F0, 1}});
    // No answer at all to DATA 2: lost, or never sent.
    const Record ack_silent = Rec({{PC, wire::CONNECT, F0, 0},
                                   {BD, wire::CONNECT, F0, 0},
                                   {PC, wire::DATA, F1, 0},
                                   {BD, wire::ACK, F0, 0},
                                   {PC, wire::DATA, F0, 1},
                                   {PC, wire::DATA, F1, 2}});
    // After the copy of DATA 0 the board sends RESEND 2. That is its own request for the next
    // number it expects and no answer to the copy, so the judge must let it pass.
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
    // A board that takes the copy for a new connection's first packet: no ACK 2
    // afterwards, and its RESEND 1 is no sign of loss, since it acknowledged DATA 1.
    const Record dup_derails = Rec({{PC, wire::CONNECT, F0, 0},
                                    {BD, wire::CONNECT, F0, 0},
                                    {PC, wire::DATA, F1, 0},
                                    {BD, wire::ACK, F0, 0},
                                    {PC, wire::DATA, F1, 1},
                                    {BD, wire::ACK, F0, 1},
                                    {PC, wire::DATA, F1, 0},
                                    {PC, wire::DATA, F1, 2},
                                    {BD, wire::RESEND, F0, 1}});
    // DATA 1 is not acknowledged and the PC therefore does not get as far as sending the copy.
    // With nothing to judge the rule is not applicable, and the missing answer is noted as the
    // doubt.
    const Record dup_first_unacked = Rec({{PC, wire::CONNECT, F0, 0},
                                          {BD, wire::CONNECT, F0, 0},
                                          {PC, wire::DATA, F1, 0},
                                          {BD, wire::ACK, F0, 0},
                                          {PC, wire::DATA, F1, 1}});
    // An ACK that names a number the board itself acknowledged before.
    const Record ack_backwards = Rec({{PC, wire::CONNECT, F0, 0},
                                      {BD, wire::CONNECT, F0, 0},
                                      {PC, wire::DATA, F0, 0},
                                      {PC, wire::DATA, F1, 1},
                                      {BD, wire::ACK, F0, 1},
                                      {BD, wire::ACK, F0, 0}});
    const Record reconnect_stale = Rec({{PC, wire::CONNECT, F0, 0},
                                        {BD, wire::CONNECT, F0, 0},
                                        {PC, wire::DATA, F1, 0},
                                        {BD, wire::ACK, F0, 0},
                                        {PC, wire::DATA, F1, 1},
                                        {BD, wire::ACK, F0, 1},
                                        {PC, wire::CONNECT, F0, 0},
                                        {BD, wire::CONNECT, F0, 0},
                                        {PC, wire::DATA, F1, 0}});
    // Numbers start again at 0 after the second CONNECT. The last ACK 0 must then not be read as a
    // step back from ACK 1, so this record also goes through the judge of named numbers, which has
    // to forget the old connection.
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
    // DATA 0 right after a DISCONNECT and CONNECT goes unacknowledged.
    const Record reconnect_first_unacked = Rec({{PC, wire::DISCONNECT, F2, 0},
                                                {BD, wire::DISCONNECT, F0, 0},
                                                {PC, wire::CONNECT, F0, 0},
                                                {BD, wire::CONNECT, F0, 0},
                                                {PC, wire::DATA, F1, 0}});
    // The previous exchange's probe arrives after the new CONNECT went out, before its answer.
    const Record late_probe = Rec({{PC, wire::CONNECT, F0, 0},
                                   {BD, wire::RESEND, F0, 3},
                                   {BD, wire::CONNECT, F0, 0},
                                   {PC, wire::DATA, F1, 0},
                                   {BD, wire::ACK, F0, 0}});
    // The same number after the answer names nothing the PC holds.
    const Record stale_after_answer = Rec(
        {{PC, wire::CONNECT, F0, 0}, {BD, wire::CONNECT, F0, 0}, {BD, wire::RESEND, F0, 3}, {PC, wire::DATA, F1, 0}});
    // The exchange's DISCONNECT unanswered, so the previous connection was still open: its probe
    // sent just before the CONNECT arrived, overtaken by the answer on the way.
    const Record overtaken_probe = Rec({{PC, wire::DISCONNECT, F2, 0},
                                        {PC, wire::CONNECT, F0, 0},
                                        {BD, wire::CONNECT, F0, 0},
                                        {BD, wire::RESEND, F0, 3},
                                        {PC, wire::DATA, F1, 0}});
    // After the second CONNECT the board takes DATA 0 (it asks for 1) and its ACK is lost.
    const Record reconnect_ack_lost = Rec({{PC, wire::CONNECT, F0, 0},
                                           {BD, wire::CONNECT, F0, 0},
                                           {PC, wire::DATA, F1, 0},
                                           {BD, wire::ACK, F0, 0},
                                           {PC, wire::DATA, F1, 1},
                                           {BD, wire::ACK, F0, 1},
                                           {PC, wire::CONNECT, F0, 0},
                                           {BD, wire::CONNECT, F0, 0},
                                           {PC, wire::DATA, F1, 0},
                                           {BD, wire::RESEND, F0, 1}});
    // A board that never acknowledges, only asks for the next number: no ACK was lost.
    const Record never_acks = Rec({{PC, wire::DISCONNECT, F2, 0},
                                   {BD, wire::DISCONNECT, F0, 0},
                                   {PC, wire::CONNECT, F0, 0},
                                   {BD, wire::CONNECT, F0, 0},
                                   {PC, wire::DATA, F1, 0},
                                   {BD, wire::RESEND, F0, 1}});
    // The board does send something after the CONNECT, but it is an ACK and no CONNECT. The judge
    // must look for the right type and not for any datagram. The rules that build on an open
    // connection become not applicable on this record.
    const Record no_connect = Rec({{PC, wire::DISCONNECT, F2, 0}, {PC, wire::CONNECT, F0, 0}, {BD, wire::ACK, F0, 0}});
    const Record disconnect_unanswered = Rec({{PC, wire::DISCONNECT, F2, 0},
                                              {BD, wire::DISCONNECT, F0, 0},
                                              {PC, wire::CONNECT, F0, 0},
                                              {BD, wire::CONNECT, F0, 0},
                                              {PC, wire::DISCONNECT, F2, 0}});
    // The mirror image of the record above: the opening DISCONNECT has no answer, the one after
    // the CONNECT has. It passes, so the judge looks at the DISCONNECT of the connection opened in
    // this exchange.
    const Record disconnect_good = Rec({{PC, wire::DISCONNECT, F2, 0},
                                        {PC, wire::CONNECT, F0, 0},
                                        {BD, wire::CONNECT, F0, 0},
                                        {PC, wire::DISCONNECT, F2, 0},
                                        {BD, wire::DISCONNECT, F0, 0}});

    const auto connect = [](const Record& r) { return JudgeConnectAnswered(r); };
    const auto acks = [](const Record& r) { return JudgeAcksFlaggedOnly(r); };
    const auto resend = [](const Record& r) { return JudgeResendOnGap(r); };
    const auto no_ack_gap = [](const Record& r) { return JudgeNoAckPastGap(r); };
    const auto recovers = [](const Record& r) { return JudgeRecoversAfterGoBack(r); };
    const auto dup = [](const Record& r) { return JudgeIgnoresDuplicate(r); };
    const auto names = [](const Record& r) { return JudgeNamesOnlyHeldNumbers(r); };
    const auto disc = [](const Record& r) { return JudgeDisconnectAnswered(r); };
    // The second argument tells the judge whether the board has acknowledged a DATA 0 after an
    // earlier CONNECT. With false, an unacknowledged first DATA 0 shows nothing about
    // reconnecting, and the verdict is not applicable.
    const auto reconn = [](const Record& r) { return JudgeReconnect(r, false); };
    // With true the same silence is a failure: the board has shown elsewhere that it can
    // acknowledge DATA 0, so here the reconnect is what it did not cope with. One record,
    // reconnect_first_unacked, is judged both ways in the table.
    const auto reconn_after_acks = [](const Record& r) { return JudgeReconnect(r, true); };

    // The columns are name, judge, record, outcome, the line a failure points at, and the doubt.
    // Each rule has a passing record and a failing one, and most that build on an earlier answer
    // also have a record in which that answer is absent.
    const JudgeCase cases[] = {
        {"connect answered", connect, good_gap, Outcome::kPass, {}},
        {"connect unanswered", connect, no_connect, Outcome::kFail, 1, Doubt::kAnswerMissing},
        {"acks good", acks, good_ack, Outcome::kPass, {}},
        {"ack of unflagged DATA 1", acks, ack_unflagged, Outcome::kFail, 5},
        {"ack names the next number", acks, ack_off_by_one, Outcome::kFail, 3},
        {"acks: DATA 1 lost on the way", acks, ack_data1_lost, Outcome::kFail, 5, Doubt::kLossSeen},
        {"acks: no answer to DATA 2", acks, ack_silent, Outcome::kFail, 5, Doubt::kAnswerMissing},
        {"acks need a CONNECT answer", acks, no_connect, Outcome::kNotApplicable, {}, Doubt::kAnswerMissing},
        {"gap: RESEND 1", resend, good_gap, Outcome::kPass, {}},
        {"gap: no RESEND at all", resend, gap_acked, Outcome::kFail, 4, Doubt::kAnswerMissing},
        {"gap: RESEND of the wrong number", resend, gap_wrong_resend, Outcome::kFail, 5},
        {"gap: no ACK past it", no_ack_gap, good_gap, Outcome::kPass, {}},
        {"gap: ACK 2 past it", no_ack_gap, gap_acked, Outcome::kFail, 5},
        {"gap: wrong RESEND is not an ACK", no_ack_gap, gap_wrong_resend, Outcome::kPass, {}},
        {"go-back acknowledged", recovers, good_gap, Outcome::kPass, {}},
        {"go-back not acknowledged", recovers, gap_wrong_resend, Outcome::kFail, 7, Doubt::kAnswerMissing},
        {"go-back: resent DATA 1 lost", recovers, gap_resent_lost, Outcome::kFail, 7, Doubt::kLossSeen},
        {"gap needs ACK 0: RESEND", resend, gap_first_unacked, Outcome::kNotApplicable, {}, Doubt::kAnswerMissing},
        {"gap needs ACK 0: no ACK", no_ack_gap, gap_first_unacked, Outcome::kNotApplicable, {}, Doubt::kAnswerMissing},
        {"gap needs ACK 0: go-back", recovers, gap_first_unacked, Outcome::kNotApplicable, {}, Doubt::kAnswerMissing},
        {"duplicate ignored, probe allowed", dup, good_dup, Outcome::kPass, {}},
        {"duplicate acknowledged", dup, dup_acked, Outcome::kFail, 7},
        {"duplicate derails the board", dup, dup_derails, Outcome::kFail, 7, Doubt::kAnswerMissing},
        {"duplicate needs ACK 1", dup, dup_first_unacked, Outcome::kNotApplicable, {}, Doubt::kAnswerMissing},
        {"names: good gap", names, good_gap, Outcome::kPass, {}},
        {"names: good ack", names, good_ack, Outcome::kPass, {}},
        {"names: ACK of a number never sent", names, ack_never_sent, Outcome::kFail, 6},
        // ACK of the PC's next number says "I have everything": allowed.
        {"names: ACK of the next number", names, ack_off_by_one, Outcome::kPass, {}},
        // Repeating an ACK is allowed (and the network may duplicate one).
        {"names: a repeated ACK", names, dup_acked, Outcome::kPass, {}},
        {"names: ACK of an acknowledged number", names, ack_backwards, Outcome::kFail, 5},
        {"names: after a reconnect", names, reconnect_good, Outcome::kPass, {}},
        {"names: previous exchange's late probe", names, late_probe, Outcome::kPass, {}},
        {"names: old number after the CONNECT answer", names, stale_after_answer, Outcome::kFail, 2},
        {"names: previous connection's probe overtaken by the answer", names, overtaken_probe, Outcome::kFail, 3,
         Doubt::kLossSeen},
        {"names need a CONNECT answer", names, no_connect, Outcome::kNotApplicable, {}, Doubt::kAnswerMissing},
        {"disconnect answered", disc, disconnect_good, Outcome::kPass, {}},
        {"disconnect unanswered", disc, disconnect_unanswered, Outcome::kFail, 4, Doubt::kAnswerMissing},
        {"reconnect good", reconn, reconnect_good, Outcome::kPass, {}},
        {"reconnect: board keeps old numbers", reconn, reconnect_stale, Outcome::kFail, 8, Doubt::kAnswerMissing},
        {"reconnect: the ACK of DATA 0 lost", reconn, reconnect_ack_lost, Outcome::kFail, 8, Doubt::kLossSeen},
        {"reconnect: a board that never acknowledges", reconn_after_acks, never_acks, Outcome::kFail, 4,
         Doubt::kAnswerMissing},
        {"reconnect: first DATA 0 unacknowledged, nothing acknowledged before",
         reconn,
         reconnect_first_unacked,
         Outcome::kNotApplicable,
         {},
         Doubt::kAnswerMissing},
        {"reconnect: first DATA 0 unacknowledged, though acknowledged after an earlier CONNECT", reconn_after_acks,
         reconnect_first_unacked, Outcome::kFail, 4, Doubt::kAnswerMissing},
    };
    for (const JudgeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Verdict v = c.judge(c.record);
        EXPECT_EQ(v.outcome, c.outcome) << v.detail;
        // The doubt has a meaning only where the rule did not pass, so a pass is not held to any
        // value of it.
        if (c.outcome != Outcome::kPass) {
            EXPECT_EQ(v.doubt, c.doubt) << v.detail;
        }
        // A failure must explain itself: besides the position it needs a text of what happened and
        // one of what was expected, because the report prints both. The wording is not fixed here.
        if (c.outcome == Outcome::kFail) {
            EXPECT_EQ(v.at, c.at);
            EXPECT_FALSE(v.detail.empty());
            EXPECT_FALSE(v.expected.empty());
        }
        // Searching backwards from position 0 finds the text at the very start or not at all, so
        // this is a test for a prefix. The reader of a report learns from "needs ..." which
        // earlier answer was absent.
        if (c.outcome == Outcome::kNotApplicable) {
            EXPECT_EQ(v.detail.rfind("needs ", 0), 0u) << v.detail;
        }
    }
}

TEST(BoardCheckJudges, BoardDataOnRecordedSequences) {
    using namespace boardcheck;
    // The longest time the judge grants the board to send unanswered DATA again. The records below
    // repeat after about 200 ms, well within it, and the one meant to fail waits 5000.
    const Millis timer(3000);
    // CONNECT, the board's first pass, after a pause its go-back, the PC's RESEND
    // of the number after the lowest, the board's answer (`answer_after_ms` later).
    // kProbe marks the board kit's probe: an empty DATA 32,767 past the oldest.
    constexpr std::uint8_t kProbe = 0xF0;
    // The probe marker is a value of this test and does not reach the datagram: it is swapped for
    // an empty DATA without a flag. The other DATA carry four bytes, so the judges can tell data
    // from a probe by the length.
    auto data = [](std::uint16_t seq, std::uint8_t flag) {
        return flag == kProbe ? Dg(wire::DATA, F0, seq, 0) : Dg(wire::DATA, flag, seq, 4);
    };
    // The first pass must not be empty, as its first number is the starting point for the lowest
    // one. Datagrams follow 1 ms apart, apart from the two pauses the caller sets, so the time
    // between the RESEND and its answer can be varied while the sequence stays the same.
    auto burst = [&data](std::vector<std::pair<std::uint16_t, std::uint8_t>> first_pass, long long again_after_ms,
                         std::vector<std::pair<std::uint16_t, std::uint8_t>> go_back, std::vector<std::uint16_t> answer,
                         long long answer_after_ms = 0) {
        Record r;
        long long t = 0;
        r.push_back(Event{Millis(t), false, Dg(wire::DISCONNECT, F2, 0)});
        r.push_back(Event{Millis(++t), false, Dg(wire::CONNECT, F0, 0)});
        r.push_back(Event{Millis(++t), true, Dg(wire::CONNECT, F0, 0)});
        for (auto [seq, flag] : first_pass) r.push_back(Event{Millis(++t), true, data(seq, flag)});
        t += again_after_ms;
        for (auto [seq, flag] : go_back) r.push_back(Event{Millis(++t), true, data(seq, flag)});
        // The lowest number is sought over both passes, because the first DATA may be missing from
        // the first one. With a first pass of 1, 2, 3 and a go-back of 0 to 3 it is 0, so the PC's
        // RESEND names 1. A probe at 32767 does not disturb this, as it lies ahead of 0.
        std::uint16_t lowest = first_pass.front().first;
        for (auto [seq, flag] : go_back)
            if (SeqDiff(seq, lowest) < 0) lowest = seq;
        r.push_back(Event{Millis(++t), false, Dg(wire::RESEND, F0, static_cast<std::uint16_t>(lowest + 1))});
        t += answer_after_ms;
        for (std::uint16_t seq : answer) r.push_back(Event{Millis(++t), true, Dg(wire::DATA, F0, seq, 4)});
        return r;
    };
    // The basic course: DATA 0 to 3 with the flag on the last, DATA 0 again after 200 ms, the PC's
    // RESEND 1, and then 1, 2, 3 at once. The records after it each change one thing.
    const Record good = burst({{0, F0}, {1, F0}, {2, F0}, {3, F1}}, 200, {{0, F0}}, {1, 2, 3});
    // Nothing here shows that a DATA 0 ever existed, but it could have been lost in both passes.
    // The failure therefore carries the doubt of a missing answer, and the exchange is worth
    // another run.
    const Record from_one = burst({{1, F0}, {2, F0}, {3, F0}, {4, F1}}, 200, {{1, F0}}, {2, 3, 4});
    // Number 2 is absent from the first pass and from the answer to the RESEND, while its
    // neighbours arrive each time and nothing else is missing. The judge takes this for the
    // board's own numbering and fails it without a doubt, unlike the record with visible losses
    // below.
    const Record skips = burst({{0, F0}, {1, F0}, {3, F1}}, 200, {{0, F0}}, {1, 3});
    // The flag sits on DATA 0 and not on DATA 2, the last of the burst, so a flag somewhere in the
    // burst is not enough to pass.
    const Record last_unflagged = burst({{0, F1}, {1, F0}, {2, F0}}, 200, {{0, F1}}, {1, 2});
    // The repeat comes after 5000 ms, past the 3000 ms the judge allows. It did come, so a check
    // for the mere presence of a repeat would miss the fault.
    const Record waits_for_ever = burst({{0, F0}, {1, F1}}, 5000, {{0, F0}}, {1});
    // The answer runs 1, 0, 1: the board falls back to its oldest packet although the PC asked
    // from 1. The second DATA 1 after the 0 shows a real go-back, whereas in the record of the
    // overtaken packet a lone 0 arrives late and counts as the network's doing.
    const Record ignores_resend = burst({{0, F0}, {1, F1}}, 200, {{0, F0}}, {1, 0, 1});
    const Record no_answer = burst({{0, F0}, {1, F1}}, 200, {{0, F0}}, {});
    // The first DATA lost on the way: the go-back brings it.
    const Record first_lost = burst({{1, F0}, {2, F0}, {3, F1}}, 200, {{0, F0}, {1, F0}, {2, F0}, {3, F1}}, {1, 2, 3});
    // The burst's flagged tail lost on the way; the go-back brings it.
    const Record tail_lost = burst({{0, F0}, {1, F0}}, 200, {{0, F0}, {1, F0}, {2, F0}, {3, F1}}, {1, 2, 3});
    // A packet lost in the first pass and again in the go-back: it looks skipped, but a loss shows.
    const Record lost_twice = burst({{1, F0}, {3, F0}, {4, F1}}, 200, {{0, F0}, {1, F0}, {3, F0}, {4, F1}}, {1, 3, 4});
    // The go-back overtaken: one older DATA arrives after the answer's first one.
    const Record overtaken = burst({{0, F0}, {1, F0}, {2, F1}}, 200, {{0, F0}}, {1, 0, 2});
    // The RESEND taken as "all before 1 arrived", the go-back left to the timer, 180 ms later (of its 200).
    const Record goes_back_on_timer = burst({{0, F0}, {1, F0}, {2, F0}, {3, F1}}, 200, {{0, F0}}, {1, 2, 3}, 180);
    // The RESEND not read at all: the timer's go-back from the board's oldest.
    const Record ignores_resend_for_timer =
        burst({{0, F0}, {1, F0}, {2, F0}, {3, F1}}, 200, {{0, F0}}, {0, 1, 2, 3}, 180);
    // The sequence is that of the record before it and just the pause differs. After 30 ms a timer
    // of 200 ms cannot have fired, so this is an answer to the RESEND, starting at the wrong
    // number, and it fails without doubt. After 180 ms it could be the timer.
    const Record oldest_at_once = burst({{0, F0}, {1, F0}, {2, F0}, {3, F1}}, 200, {{0, F0}}, {0, 1, 2, 3}, 30);
    // The answer's first packet overtaken by its second.
    const Record answer_reordered = burst({{0, F0}, {1, F0}, {2, F0}, {3, F1}}, 200, {{0, F0}}, {2, 1, 3});
    // A send shorter than the window: the board kit's go-back ends with its probe far ahead.
    const Record short_send =
        burst({{0, F0}, {1, F0}, {2, F1}}, 200, {{0, F0}, {1, F0}, {2, F1}, {32767, kProbe}}, {1, 2});
    // The same, with its last DATA unflagged (a flag on a block's end only).
    const Record short_send_last_unflagged =
        burst({{0, F0}, {1, F1}, {2, F0}}, 200, {{0, F0}, {1, F1}, {2, F0}, {32767, kProbe}}, {1, 2});
    // The board answers the CONNECT and sends no data. Its sending rules do not apply, and no
    // doubt is attached, because a board with nothing to send has left nothing out.
    const Record silent = Rec({{PC, wire::CONNECT, F0, 0}, {BD, wire::CONNECT, F0, 0}});
    // Here the CONNECT itself has no answer. The rules are not applicable as well, but with the
    // doubt of a missing answer, so that a lost CONNECT does not settle the matter.
    const Record unanswered = Rec({{PC, wire::CONNECT, F0, 0}});
    // The previous connection's go-back still arriving before the CONNECT answer.
    Record leftovers = good;
    // The opening DISCONNECT and CONNECT fill places 0 and 1, so the two old DATA land between the
    // CONNECT and its answer. They carry the CONNECT's own time, 1 ms, which keeps the record in
    // time order. Their numbers 17 and 18 must not count in any of the four rules.
    leftovers.insert(leftovers.begin() + 2, Event{Millis(1), true, Dg(wire::DATA, F0, 17, 4)});
    leftovers.insert(leftovers.begin() + 3, Event{Millis(1), true, Dg(wire::DATA, F0, 18, 4)});

    struct Case {
        const char* name;
        // A reference to one of the records above, so leftovers has to be complete before the
        // table is used and no record may be moved or destroyed while the loop runs.
        const Record& record;
        Outcome from_zero, flags_last, probes, goes_back;
        Doubt doubt = Doubt::kNone;  // of the failures
    };
    // One letter per outcome keeps the four columns of a row readable side by side.
    constexpr Outcome P = Outcome::kPass, F = Outcome::kFail, NA = Outcome::kNotApplicable;
    const Case cases[] = {
        {"good", good, P, P, P, P},
        {"first DATA lost, gone back to", first_lost, P, P, P, P},
        {"tail lost, gone back to", tail_lost, P, P, P, P},
        {"leftovers before the answer", leftovers, P, P, P, P},
        // DATA 0 lost in the first pass and in the go-back looks the same: this needs a repeat.
        {"numbered from 1", from_one, F, P, P, P, Doubt::kAnswerMissing},
        {"skips a number", skips, F, P, P, P},
        {"lost twice", lost_twice, F, P, P, P, Doubt::kLossSeen},
        {"last unflagged", last_unflagged, P, F, P, P},
        {"waits for ever", waits_for_ever, P, P, F, P},
        {"goes back to its oldest", ignores_resend, P, P, P, F},
        {"go-back overtaken on the way", overtaken, P, P, P, F, Doubt::kLossSeen},
        {"RESEND unanswered", no_answer, P, P, P, F, Doubt::kAnswerMissing},
        {"goes back only when its timer fires", goes_back_on_timer, P, P, P, F, Doubt::kAnswerMissing},
        {"ignores the RESEND, its timer goes back from its oldest", ignores_resend_for_timer, P, P, P, F,
         Doubt::kAnswerMissing},
        {"answers the RESEND from its oldest", oldest_at_once, P, P, P, F},
        {"answer reordered on the way", answer_reordered, P, P, P, P},
        {"short send with the kit's probe", short_send, P, P, P, P},
        {"short send, last unflagged", short_send_last_unflagged, P, F, P, P},
        {"sends no data", silent, NA, NA, NA, NA},
        {"CONNECT unanswered", unanswered, NA, NA, NA, NA, Doubt::kAnswerMissing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The four verdicts stand in the order of the table's outcome columns. The loop below
        // pairs them by index, so a judge added or moved here needs the same change in the
        // expected array.
        const Verdict verdicts[] = {JudgeNumbersFromZero(c.record), JudgeFlagsLastOfBurst(c.record),
                                    JudgeProbesWhenUnanswered(c.record, timer), JudgeGoesBackOnResend(c.record)};
        const Outcome expected[] = {c.from_zero, c.flags_last, c.probes, c.goes_back};
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(verdicts[i].outcome, expected[i]) << verdicts[i].detail;
            // A row has one doubt for all its outcomes other than a pass. That works because a row
            // has either a single failure or four rules that do not apply for the same reason.
            if (expected[i] != P) {
                EXPECT_EQ(verdicts[i].doubt, c.doubt) << verdicts[i].detail;
            }
        }
    }
    // The flag rule points at the board's last DATA, not at its probe.
    const Verdict unflagged = JudgeFlagsLastOfBurst(short_send_last_unflagged);
    // The index is about to be dereferenced, so the test must stop here if the verdict points at
    // nothing.
    ASSERT_TRUE(unflagged.at);
    EXPECT_EQ(DescribeDatagram(short_send_last_unflagged[*unflagged.at].bytes), "DATA seq=2 len=4");
    // The timer's go-back is named for what it is.
    const Verdict late = JudgeGoesBackOnResend(goes_back_on_timer);
    // The wording is checked in this case because the datagrams alone look like a proper answer.
    // What is wrong is the time, 180 ms after the RESEND, and the report has to say so.
    EXPECT_NE(late.detail.find("only when its timer fires"), std::string::npos) << late.detail;
    EXPECT_NE(late.expected.find("at once"), std::string::npos) << late.expected;
}

// A DATA held back and its go-back with it: the board asks again by itself.
TEST(BoardCheckJudges, RepeatsResendOnRecordedSequences) {
    using namespace boardcheck;
    // Unlike Line, each datagram carries its own time, since this rule is about the pause between
    // two RESENDs.
    struct At {
        long long ms;
        bool board;
        std::uint8_t type;
        std::uint16_t seq;
    };
    // DATA ask for an ACK here without exception, so the field for the flag could be left out of
    // the rows.
    auto rec = [](std::initializer_list<At> lines) {
        Record r;
        for (const At& l : lines) {
            const std::uint8_t flag = l.type == wire::DATA ? F1 : F0;
            r.push_back(Event{Millis(l.ms), l.board, Dg(l.type, flag, l.seq, l.type == wire::DATA ? 4 : 0)});
        }
        return r;
    };
    auto held_back = [&rec](std::initializer_list<At> after) {
        Record r = rec({{0, PC, wire::CONNECT, 0},
                        {1, BD, wire::CONNECT, 0},
                        {2, PC, wire::DATA, 0},
                        {3, BD, wire::ACK, 0},
                        {4, PC, wire::DATA, 2}});
        const Record tail = rec(after);
        r.insert(r.end(), tail.begin(), tail.end());
        return r;
    };
    // The repeat must come within this time of the first request. In the table 205 ms is in time
    // and 3500 ms, asked first at 5 ms, is too late.
    const Millis timer(3000);
    struct Case {
        const char* name;
        Record record;
        Outcome outcome;
        std::optional<std::size_t> at;
        Doubt doubt = Doubt::kNone;
    };
    // A repeat must name 1 again and come after a real pause: a second RESEND 1 ms later is taken
    // for the network's copy. Another number fails at its own line, 6, without doubt, since the
    // board did ask and asked wrongly. Such a wrong request is forgiven once number 1 is asked for
    // again, because the wrong number belongs to a different rule.
    const Case cases[] = {
        {"asks again", held_back({{5, BD, wire::RESEND, 1}, {205, BD, wire::RESEND, 1}}), Outcome::kPass, {}},
        // Its first RESEND lost: what came is the repeat, and another one follows.
        {"first RESEND lost", held_back({{205, BD, wire::RESEND, 1}, {405, BD, wire::RESEND, 1}}), Outcome::kPass, {}},
        {"asks once only", held_back({{5, BD, wire::RESEND, 1}}), Outcome::kFail, 5, Doubt::kAnswerMissing},
        {"asks again too late", held_back({{5, BD, wire::RESEND, 1}, {3500, BD, wire::RESEND, 1}}), Outcome::kFail, 5,
         Doubt::kAnswerMissing},
        // A copy the network made is no second RESEND.
        {"one RESEND and its copy", held_back({{5, BD, wire::RESEND, 1}, {6, BD, wire::RESEND, 1}}), Outcome::kFail, 5,
         Doubt::kAnswerMissing},
        {"asks again for another number", held_back({{5, BD, wire::RESEND, 1}, {205, BD, wire::RESEND, 2}}),
         Outcome::kFail, 6},
        // A fast timer's probe before DATA 2 arrived, the gap's answer naming a
        // wrong number (rule resend-on-gap's fault), then the timer's repeat of 1.
        {"a wrong answer between two asks for 1",
         held_back({{5, BD, wire::RESEND, 1}, {7, BD, wire::RESEND, 2}, {30, BD, wire::RESEND, 1}}),
         Outcome::kPass,
         {}},
        {"asks again for other numbers only",
         held_back({{5, BD, wire::RESEND, 1}, {205, BD, wire::RESEND, 2}, {405, BD, wire::RESEND, 3}}), Outcome::kFail,
         6},
        {"never asked", held_back({}), Outcome::kNotApplicable, {}, Doubt::kAnswerMissing},
        {"DATA 0 unacknowledged",
         rec({{0, PC, wire::CONNECT, 0}, {1, BD, wire::CONNECT, 0}, {2, PC, wire::DATA, 0}}),
         Outcome::kNotApplicable,
         {},
         Doubt::kAnswerMissing},
        {"CONNECT unanswered", rec({{0, PC, wire::CONNECT, 0}}), Outcome::kNotApplicable, {}, Doubt::kAnswerMissing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The timer comes from outside the record, so the verdict depends on the limit the caller
        // sets as well as on what was recorded.
        const Verdict v = JudgeRepeatsResend(c.record, timer);
        EXPECT_EQ(v.outcome, c.outcome) << v.detail;
        if (c.outcome != Outcome::kPass) {
            EXPECT_EQ(v.doubt, c.doubt) << v.detail;
        }
        if (c.outcome == Outcome::kFail) {
            EXPECT_EQ(v.at, c.at) << v.detail;
            EXPECT_FALSE(v.expected.empty());
        }
        if (c.outcome == Outcome::kNotApplicable) {
            EXPECT_EQ(v.detail.rfind("needs ", 0), 0u) << v.detail;
        }
    }
}

TEST(BoardCheckJudges, WrapNeedsZeroAfterTheTopNumber) {
    using namespace boardcheck;
    // Numbers are cut to 16 bits, so a run can cross the top: from 65530 ten packets give 65530 to
    // 65535 and then 0 to 3. The optional last number is what follows the run, for a board that
    // does something other than start again at 0.
    auto run = [](std::uint16_t first, int count, std::optional<std::uint16_t> after_top) {
        Record r{Event{Millis(0), false, Dg(wire::CONNECT, F0, 0)}, Event{Millis(0), true, Dg(wire::CONNECT, F0, 0)}};
        for (int i = 0; i < count; ++i)
            r.push_back(Event{Millis(1), true, Dg(wire::DATA, F0, static_cast<std::uint16_t>(first + i), 1)});
        if (after_top) r.push_back(Event{Millis(2), true, Dg(wire::DATA, F0, *after_top, 1)});
        return r;
    };
    // The number after 65535 is 0, as required. Starting so near the top keeps the record short,
    // and the judge does not ask for a run from 0.
    EXPECT_EQ(JudgeWrap(run(65530, 10, {})).outcome, Outcome::kPass);
    EXPECT_EQ(JudgeWrap(run(0, 65536, {})).outcome, Outcome::kFail);     // stops at 65535
    EXPECT_EQ(JudgeWrap(run(65530, 6, 65535)).outcome, Outcome::kFail);  // repeats 65535
    // A run that ends at 999 has not come near the top number. That is no failure: there was
    // simply nothing to see, as with the empty run below.
    EXPECT_EQ(JudgeWrap(run(0, 1000, {})).outcome, Outcome::kNotApplicable);
    EXPECT_EQ(JudgeWrap(run(0, 0, {})).outcome, Outcome::kNotApplicable);
}

// --- the whole check in virtual time ------------------------------------------------------

// The board only receives: the PC-to-board duties, each fault on request.
struct MiniFaults {
    // Every switch is off by default, so an empty MiniFaults is a board that keeps the rules. The
    // tests set one fault at a time and can then tell which rule it breaks. This one still passes
    // the rule on named numbers, since an ACK of the PC's next number is allowed.
    bool ack_next_number = false;           // ACK n+1 for a flagged DATA n
    bool keeps_numbers_on_connect = false;  // a CONNECT while connected does not start the numbers over
    bool never_restarts_numbers = false;    // not even after a DISCONNECT
    bool answers_only_connect = false;
    bool no_receive_timer = false;  // never asks again while a hole stays open
    // The extensions: announced in its CONNECT answer, then each fault breaks one of them.
    bool announces = false;
    bool ext_resets_on_copy = false;          // a copy of the PC's CONNECT starts a new connection
    bool ext_bare_resend = false;             // keeps past a hole but lists nothing
    bool ext_no_hole_ack = false;             // the filled hole draws no ACK
    bool ext_silent_duplicate = false;        // a duplicate gets no answer
    bool ext_counts_one_more = false;         // its end report counts a byte too many
    bool ext_answers_any_disconnect = false;  // answers a DISCONNECT of another connection
    bool ext_unmarked_data = false;           // its own DATA go without its tag's mark
};

// A small receiver written apart from board-sim's engine, so the check is also tried on a second
// reading of the protocol. It keeps the next number it expects and whether a packet before it is
// missing. When it announces the extensions, each datagram goes to ExtensionDatagram first, and
// the plain rules get what that leaves to them.
class MiniBoard : public boardsim::Engine {
public:
    explicit MiniBoard(MiniFaults faults = {}) : faults_(faults) {}

    void OnDatagram(boardsim::Millis now, std::span<const std::uint8_t> datagram, boardsim::Outbox& out) override {
        const auto h = wire::DecodeHeader(datagram);
        if (!h) return;
        auto emit = [&out](std::uint8_t type, std::uint16_t seq) {
            out.push_back(wire::BuildDatagram(wire::Header{type, wire::FLAG_NONE, seq}, {}));
        };
        // A new or closed connection ends the wait for a missing packet. This has to come before
        // the extensions' turn, as they may handle the datagram and return early, and the timer
        // would then go on asking for a number of the old connection.
        if (h->type == wire::CONNECT || h->type == wire::DISCONNECT) hole_ = false;
        if (faults_.announces && ExtensionDatagram(*h, datagram, out)) return;
        if (h->type == wire::CONNECT) {
            // The two faults differ in when the old number survives. One keeps it on a CONNECT
            // that arrives while connected but starts over after a DISCONNECT, because connected_
            // is false by then. The other keeps it in both cases; its first connection still
            // works, since the number starts at 0.
            const bool restart = !faults_.never_restarts_numbers && !(connected_ && faults_.keeps_numbers_on_connect);
            if (restart) expected_ = 0;
            connected_ = true;
            emit(wire::CONNECT, 0);
            return;
        }
        // Placed after the CONNECT branch, so this faulty board opens a connection and is then
        // silent, even to a DISCONNECT.
        if (faults_.answers_only_connect) return;
        if (h->type == wire::DISCONNECT) {
            connected_ = false;
            emit(wire::DISCONNECT, 0);
            return;
        }
        if (h->type != wire::DATA || !connected_) return;
        // The signed distance to the expected number settles all three cases, also across the
        // wrap: with 65535 expected, DATA 0 is 1 ahead. A negative distance is a duplicate and
        // matches neither branch below, so it is dropped without an answer.
        const std::int16_t ahead = boardcheck::SeqDiff(h->seq, expected_);
        // The request names the missing number and not the one that arrived. Nothing past the hole
        // is kept here, so the PC has to send everything again from that number on.
        if (ahead > 0) {
            emit(wire::RESEND, expected_);
            hole_ = true;
            resent_at_ = now;
        } else if (ahead == 0) {
            ++expected_;
            // The PC's go-back comes in order, so the first packet past the hole closes it.
            hole_ = false;
            // The number is compared and taken before this point, so the ACK carries the packet's
            // own number, or one more with the fault. The cast lets 65535 + 1 become 0.
            if (h->flag == wire::FLAG_ACK_REQUEST)
                emit(wire::ACK, static_cast<std::uint16_t>(h->seq + (faults_.ack_next_number ? 1 : 0)));
        }
    }
    // While a hole stays open it asks again every kRepeat: the PC has no timer.
    void OnTimer(boardsim::Millis now, boardsim::Outbox& out) override {
        // Called before the time is reached, or with no timer set, this does nothing, so the link
        // may call it freely. After a request the time is moved on, which spaces the requests by
        // kRepeat for as long as the hole is open.
        if (!NextTimer() || now < *NextTimer()) return;
        out.push_back(wire::BuildDatagram(wire::Header{wire::RESEND, wire::FLAG_NONE, expected_}, {}));
        resent_at_ = now;
    }
    // A timer exists only with a hole open in a live connection. An empty result lets the virtual
    // clock jump straight to the end of a wait; a time left standing in the past would hold it
    // back.
    std::optional<boardsim::Millis> NextTimer() const override {
        if (!hole_ || !connected_ || faults_.no_receive_timer) return std::nullopt;
        return resent_at_ + kRepeat;
    }
    // This board has no data job of its own, so the questions about one get fixed answers that
    // neither end nor fail a run.
    bool HasJob() const override { return false; }
    bool JobComplete() const override { return false; }
    bool Finished(boardsim::Millis) const override { return false; }
    bool Failed() const override { return false; }
    std::string DisconnectState() const override { return "none"; }

private:
    // How many numbers past the hole are kept. It is announced to the PC and also sets the length
    // of the list in a RESEND, so both follow from one constant.
    static constexpr std::uint16_t kKeep = 8;

    // The tail is appended after the header, so the block, the report, the list of kept packets
    // and the one data byte share one way out.
    void Emit(boardsim::Outbox& out, std::uint8_t type, std::uint8_t flag, std::uint16_t seq, const Bytes& tail = {}) {
        Bytes d = wire::BuildDatagram(wire::Header{type, flag, seq}, {});
        d.insert(d.end(), tail.begin(), tail.end());
        out.push_back(std::move(d));
    }
    // Describes the board's side of a connection: its own tag, the peer's tag where it is known,
    // and the number of the CONNECT being answered. Fields not set here are zero, because the
    // struct is value-initialized before it is encoded.
    Bytes Block(std::uint8_t role, std::uint32_t peer, std::uint16_t answered) const {
        Bytes b(BK_EXT_BLOCK_BYTES);
        bk_ext_block x{};
        x.role = role;
        x.tag = tag_;
        x.peer_tag = peer;
        x.answered = answered;
        x.max_datagram = 1500;
        x.keep = kKeep;
        bk_ext_encode_block(b.data(), &x);
        return b;
    }
    // Reports how many payload bytes have been stored since the block began. The fault adds one
    // byte to the report alone, so the board's own count stays right and the PC has to compare to
    // notice it.
    Bytes Report() const {
        Bytes r(BK_EXT_REPORT_BYTES);
        bk_ext_encode_report(r.data(), BK_EXT_REPORT_ALL, stored_ + (faults_.ext_counts_one_more ? 1 : 0));
        return r;
    }
    // Its one DATA of its own in a connection that uses the extensions.
    void OwnData(boardsim::Outbox& out) {
        // The mark ties the DATA to the current connection by way of its tag. With the fault the
        // plain flag goes out, and the PC cannot tell this DATA from one of an earlier connection.
        const std::uint8_t flag =
            faults_.ext_unmarked_data ? wire::FLAG_ACK_REQUEST : bk_ext_marked_flag(wire::FLAG_ACK_REQUEST, tag_);
        Emit(out, wire::DATA, flag, 0, Bytes{0x4D});
    }
    // Acknowledges the newest number taken in order, whatever datagram caused the call. With 3
    // expected it names 2, and with 0 expected the cast gives 65535. Once the block has ended the
    // report travels along, so a repeated ACK repeats the report too.
    void Ack(boardsim::Outbox& out) { Emit(out, wire::ACK, 0, static_cast<std::uint16_t>(expected_ - 1), tail()); }
    Bytes tail() const { return ended_ ? Report() : Bytes{}; }

    // The extensions' side of a datagram; false where the plain rules answer it.
    bool ExtensionDatagram(const wire::Header& h, std::span<const std::uint8_t> d, boardsim::Outbox& out) {
        bk_ext_block b{};
        // Decoding is tried on any datagram, and the block's fields are used only where it
        // succeeded.
        const bool block = bk_ext_decode_block(d.data(), d.size(), &b) != 0;
        if (h.type == wire::CONNECT) {
            // A CONNECT with a block is the PC's acceptance and no new connection. It counts once,
            // and only with the tag of the answer just given, so a late copy or one meant for an
            // older connection changes nothing. It is swallowed in each case, because the plain
            // rules would take it for a fresh CONNECT and set the expected number back to 0.
            if (block) {
                if (b.role == BK_EXT_ACCEPT && b.peer_tag == tag_ && !in_use_) {
                    in_use_ = true;
                    pc_tag_ = b.tag;
                    OwnData(out);
                }
                return true;
            }
            // The same CONNECT number again is a copy while the extensions are in use, or while no
            // DATA has gone through. Once DATA has flowed in a plain connection it is taken for a
            // new one instead, since a PC without the extensions may reuse the number when it
            // reconnects.
            const bool copy = connected_ && h.seq == answered_ && (in_use_ || !flowed_);
            if (!copy || faults_.ext_resets_on_copy) {
                // A new tag marks the new connection, and everything counted or kept for the old
                // one goes with it. The first connection gets 0x11, as the member starts at 0x10.
                // A copy skips this block, so it draws the same tag and leaves the received data
                // alone.
                ++tag_;
                expected_ = 0;
                in_use_ = flowed_ = ended_ = false;
                stored_ = 0;
                kept_.clear();
                answered_ = h.seq;
                connected_ = true;
            }
            Emit(out, wire::CONNECT, wire::FLAG_PC_CONTROL, 0, Block(BK_EXT_ANSWER, 0, answered_));
            return true;
        }
        // Noted before the return below, so DATA in a connection whose PC did not accept the
        // extensions counts as well. The test for a copied CONNECT depends on it.
        if (h.type == wire::DATA && connected_) flowed_ = true;
        if (!in_use_) return false;
        if (h.type == wire::DISCONNECT) {
            // A DISCONNECT without a block goes to the plain rules, which answer it and clear
            // connected_. The next CONNECT can then not be taken for a copy and resets the rest.
            if (!block) return false;
            if (b.role != BK_EXT_REQUEST) return true;
            // Both tags must match the open connection, or a DISCONNECT delayed from an earlier
            // one would close it. Such a request is dropped in silence, and the fault skips this
            // test. The answer carries the tag from the request, so the PC can see which request
            // it belongs to.
            if ((b.tag != pc_tag_ || b.peer_tag != tag_) && !faults_.ext_answers_any_disconnect) return true;
            Emit(out, wire::DISCONNECT, wire::FLAG_PC_CONTROL, 0, Block(BK_EXT_ANSWER, b.tag, 0));
            connected_ = in_use_ = false;
            return true;
        }
        // The PC asks for its own DATA 0 again: it never acknowledges it.
        if (h.type == wire::RESEND && h.seq == 0 && connected_) OwnData(out);
        if (h.type != wire::DATA || !connected_) return true;
        flowed_ = true;
        const std::int16_t ahead = boardcheck::SeqDiff(h.seq, expected_);
        // With the extensions a duplicate is answered: the ACK repeats the newest number in order,
        // which helps a PC whose ACK was lost. The plain rules want silence here, so the two
        // branches must not be merged.
        if (ahead < 0) {
            if (!faults_.ext_silent_duplicate) Ack(out);
        } else if (ahead > 0) {
            // Only the payload's length is kept, as the board has no use for the bytes beyond
            // counting them. A packet more than 8 numbers ahead is not kept, but it still draws
            // the RESEND below, and the list then leaves it out.
            if (ahead <= kKeep) kept_[h.seq] = d.size() - wire::kHeaderSize;
            Bytes list{BK_EXT_SELECTIVE, 0};
            for (int i = 0; i < kKeep && !faults_.ext_bare_resend; ++i) {
                if (list.size() <= BK_EXT_SELECTIVE_HEAD + static_cast<std::size_t>(i / 8)) list.push_back(0);
                // Bit i stands for the number i + 1 past the missing one, with the highest bit
                // first. With 1 missing and 2 and 4 kept, i is 0 and 2, so the byte is 0x80 | 0x20
                // = 0xA0. The missing number itself has no bit, since the RESEND's header names
                // it.
                if (kept_.count(static_cast<std::uint16_t>(expected_ + 1 + i)))
                    list[BK_EXT_SELECTIVE_HEAD + i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
            }
            Emit(out, wire::RESEND, 0, expected_, faults_.ext_bare_resend ? Bytes{} : list);
        } else {
            // The first DATA after an ended block begins a new count. The reset waits until now
            // and is not done at the end itself, because a repeated ACK must still be able to
            // report the old total.
            if (ended_) stored_ = 0;
            ended_ = false;
            stored_ += d.size() - wire::kHeaderSize;
            ++expected_;
            bool filled = false;
            // Takes the kept packets that now follow without a gap and stops at the next hole.
            // With 1 just received and 2, 3 and 5 kept, it counts 2 and 3 and then expects 4,
            // while 5 stays for later.
            for (auto it = kept_.find(expected_); it != kept_.end(); it = kept_.find(expected_)) {
                stored_ += it->second;
                kept_.erase(it);
                ++expected_;
                filled = true;
            }
            ended_ = h.flag == BK_FLAG_LAST;
            // An ACK is due when the packet asks for one, when it ends the block, or when it
            // filled a hole. The last case matters because the resent packet may carry no flag,
            // and the PC would otherwise not learn that the packets behind it need no resending.
            if (h.flag == wire::FLAG_ACK_REQUEST || ended_ || (filled && !faults_.ext_no_hole_ack)) Ack(out);
        }
        return true;
    }

    static constexpr boardsim::Millis kRepeat{200};
    // Goes up by one with each new connection, so two connections in a row do not share a tag.
    std::uint32_t tag_ = 0x10;
    std::uint32_t pc_tag_ = 0;
    std::uint16_t answered_ = 0;
    bool in_use_ = false;
    bool flowed_ = false;  // DATA went either way in this connection
    bool ended_ = false;   // the newest DATA taken had flag 3
    std::uint64_t stored_ = 0;
    // The payload length of each packet received ahead of a hole, by its number. A second arrival
    // of the same packet overwrites its entry and is thus not counted twice.
    std::map<std::uint16_t, std::size_t> kept_;
    MiniFaults faults_;
    bool connected_ = false;
    std::uint16_t expected_ = 0;
    bool hole_ = false;
    boardsim::Millis resent_at_{0};
};

// A board in virtual time behind two one-way paths (1 ms each, with the faults
// asked for); the clock moves only while the check waits.
class VirtualLink : public boardcheck::BoardLink {
public:
    using Filter = std::function<bool(const Bytes&)>;

    // The two directions get different seeds derived from one, so their faults are independent and
    // a run can still be repeated exactly from the seed in a test's trace. The filter drops the
    // PC's datagrams by content, before the random faults have a say.
    explicit VirtualLink(boardsim::Engine& board, boardsim::FaultSettings faults = {}, std::uint64_t seed = 1,
                         Filter lose_to_board = {})
        : board_(board),
          to_board_(WithDelay(faults), boardsim::DeriveSeed(seed, boardsim::Stream::kFaultsIn)),
          from_board_(WithDelay(faults), boardsim::DeriveSeed(seed, boardsim::Stream::kFaultsOut)),
          lose_to_board_(std::move(lose_to_board)) {
        // The engine's timer runs once at time 0, so a board that sends of its own accord at the
        // start does so before the PC's first datagram.
        boardsim::Outbox out;
        board_.OnTimer(now_, out);
        for (auto& d : out) from_board_.Submit(now_, std::move(d));
    }

    Millis Now() override { return now_; }
    // Sending takes no time and delivers nothing yet. The datagram waits in the path until Receive
    // moves the clock, so several sends in a row leave at the same instant.
    void Send(const Bytes& datagram) override {
        if (lose_to_board_ && lose_to_board_(datagram)) return;
        to_board_.Submit(now_, datagram);
    }
    // Delivers what is due, returns the oldest datagram if there is one, and otherwise jumps to
    // the next event. For a CONNECT sent at 0 ms the clock goes to 1, where the board answers, and
    // to 2, where the answer is returned. Seconds of protocol time therefore cost almost no real
    // time.
    std::optional<Bytes> Receive(Millis until) override {
        while (true) {
            Deliver();
            if (!inbox_.empty()) {
                Bytes d = std::move(inbox_.front());
                inbox_.pop_front();
                return d;
            }
            // The next event is the earliest of the board's timer and the next release of either
            // path. A source left out here would let the clock jump past its event and deliver it
            // late.
            std::optional<Millis> next = board_.NextTimer();
            for (const auto& path : {&to_board_, &from_board_})
                if (const auto due = path->NextRelease(); due && (!next || *due < *next)) next = due;
            // Nothing happens within the wait, so the clock goes to its end and the caller sees a
            // timeout. The max keeps the clock from running backwards when the end already lies in
            // the past.
            if (!next || *next > until) {
                now_ = std::max(now_, until);
                return std::nullopt;
            }
            // Something already due that changes nothing must not stop the clock.
            now_ = std::max(now_ + Millis(*next <= now_ ? 1 : 0), *next);
            // The timer runs after the clock has moved and before the next delivery. What it sends
            // goes through the faulty path like any other datagram of the board.
            if (const auto due = board_.NextTimer(); due && *due <= now_) {
                boardsim::Outbox out;
                board_.OnTimer(now_, out);
                for (auto& d : out) from_board_.Submit(now_, std::move(d));
            }
        }
    }

private:
    // Overrides the two fields for the delay and leaves loss, copies and reordering as the test
    // set them. Each datagram then takes at least one step of the clock, and an answer cannot
    // arrive at the moment of the question.
    static boardsim::FaultSettings WithDelay(boardsim::FaultSettings f) {
        f.delay_ms = Millis(1);
        f.delay_percent = 100;
        return f;
    }
    // Moves what is due: the PC's datagrams to the board, the board's answers to the PC.
    void Deliver() {
        // The board's answers are submitted at the current time and the way back is emptied
        // afterwards. Because of the delay they stay in the path until a later round.
        boardsim::Outbox arrived;
        to_board_.Release(now_, arrived);
        for (const auto& d : arrived) {
            boardsim::Outbox out;
            board_.OnDatagram(now_, d, out);
            for (auto& a : out) from_board_.Submit(now_, std::move(a));
        }
        boardsim::Outbox back;
        from_board_.Release(now_, back);
        for (auto& d : back) inbox_.push_back(std::move(d));
    }

    // Held by reference, so the board has to outlive the link. The tests declare the board first
    // for that reason.
    boardsim::Engine& board_;
    boardsim::FaultInjector to_board_;
    boardsim::FaultInjector from_board_;
    Filter lose_to_board_;
    Millis now_{0};
    std::deque<Bytes> inbox_;
};

// Made once, from a fixed seed, and kept for the whole run: each test sends the same 200,000
// bytes, and the reference stays valid after the call.
const std::vector<std::uint8_t>& SendJob() {
    static const std::vector<std::uint8_t> data = boardsim::SeededBytes(7, 200'000);
    return data;
}

// With sends false the board gets no data job and only receives, which the test of a board without
// data uses. Tests that need other data replace send_data in the result.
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

// Turns the list of rules into a lookup by id. Reading it with at() throws for an unknown id, so a
// renamed rule shows up as an error and not as a default outcome.
std::map<std::string, Outcome> Outcomes(const CheckResult& result) {
    std::map<std::string, Outcome> m;
    for (const auto& r : result.rules) m[r.id] = r.verdict.outcome;
    return m;
}

// The full text report, used as the message of a failed expectation. The name, port and time are
// fillers with no bearing on the rules.
std::string Explain(const CheckResult& result) { return boardcheck::TextReport(result, "engine", 0, Millis(0)); }

// The group of a rule is read from the prefix of its id. A new rule about the board's data or the
// extensions needs the matching prefix, or the tests below expect the wrong outcome for it.
bool AboutBoardData(const std::string& id) { return id.rfind("board-", 0) == 0; }
bool AboutExtensions(const std::string& id) { return id.rfind("ext-", 0) == 0; }
// What board-sim's engine gets in the extensions' rows.
constexpr Outcome kBoardSimExtensions = Outcome::kNotApplicable;

TEST(BoardCheckAgainstEngine, EachBrokenBoardFailsExactlyItsRule) {
    struct Case {
        const char* name;
        BrokenRule broken;
        const char* fails;              // empty: every rule passes
        const char* needs_failed = "";  // a rule that needs what the failed one did not give: N/A
    };
    // Each row breaks one rule of board-sim's engine and names the id that must fail. A board that
    // does not ask for a resend at all also leaves the rule on repeated requests with nothing to
    // judge, hence the second id in that row.
    const Case cases[] = {
        {"correct", BrokenRule::kNone, ""},
        {"ack-every-packet", BrokenRule::kAckEveryPacket, "ack-flagged"},
        {"never-resend", BrokenRule::kNeverResend, "resend-on-gap", "resend-repeated"},
        {"resend-wrong-number", BrokenRule::kResendWrongNumber, "resend-on-gap"},
        {"ack-duplicate", BrokenRule::kAckDuplicate, "ignores-duplicate"},
        {"no-disconnect-answer", BrokenRule::kNoDisconnectAnswer, "disconnect-answer"},
        {"data-from-one", BrokenRule::kDataFromOne, "board-data-from-zero"},
        {"resend-only-on-timer", BrokenRule::kResendOnlyOnTimer, "board-goes-back"},
        {"no-receive-timer", BrokenRule::kNoReceiveTimer, "resend-repeated"},
        {"no-last-flag", BrokenRule::kNoLastFlag, "board-flags-last"},
    };
    const boardcheck::Timing timing;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boardsim::BoardEngine board(BoardConfig(c.broken), {});
        VirtualLink link(board);
        const auto result = boardcheck::RunCheck(link, timing, false);
        // A check that stopped early would leave rules unjudged, and the loop below would then
        // report many wrong outcomes for a single cause.
        ASSERT_EQ(result.stop.kind, Stop::kNone) << Explain(result);
        // Without the long run there are 22 rules: 10 on how the board receives, 4 on the data it
        // sends and 8 on the extensions. The long run adds one more.
        ASSERT_EQ(result.rules.size(), 22u);
        for (const auto& [id, outcome] : Outcomes(result)) {
            SCOPED_TRACE(id);
            // The named rules are looked at first, then the group of the extensions, and what
            // remains must pass. An empty name matches no id, so the correct board needs no
            // special case.
            const Outcome expected = id == c.fails          ? Outcome::kFail
                                     : id == c.needs_failed ? Outcome::kNotApplicable
                                     : AboutExtensions(id)  ? kBoardSimExtensions
                                                            : Outcome::kPass;
            EXPECT_EQ(outcome, expected) << Explain(result);
        }
        EXPECT_EQ(boardcheck::Passed(result), std::string(c.fails).empty());
        // The clock is virtual, so this compares protocol time with the limit the check announces
        // beforehand, however slow the machine is.
        EXPECT_LE(link.Now(), boardcheck::CheckBound(timing, false));
    }
}

// Boards that break what one exchange builds on: the rule fails, the rules that
// need what it did not give are N/A with "needs ...", and nothing else fails.
TEST(BoardCheckAgainstFakes, OneFaultFailsOneRule) {
    struct Case {
        const char* name;
        MiniFaults faults;
        const char* fails;
    };
    const Case cases[] = {
        {"correct", {}, ""},
        {"acknowledges with the next number", {.ack_next_number = true}, "ack-flagged"},
        {"keeps its numbers on a CONNECT while connected", {.keeps_numbers_on_connect = true}, "works-after-reconnect"},
        {"never starts its numbers over", {.never_restarts_numbers = true}, "works-after-reconnect"},
        {"never asks again while a hole stays open", {.no_receive_timer = true}, "resend-repeated"},
    };
    const boardcheck::Timing timing;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MiniBoard board(c.faults);
        VirtualLink link(board);
        const auto result = boardcheck::RunCheck(link, timing, false);
        ASSERT_EQ(result.stop.kind, Stop::kNone) << Explain(result);
        for (const auto& r : result.rules) {
            SCOPED_TRACE(r.id);
            const Verdict& v = r.verdict;
            // The rule named in the row comes first, then the groups this board has no part in. A
            // rule that is not applicable for another reason must say what it needs, and anything
            // else must pass, so a fault that spreads to a second rule is caught.
            if (r.id == c.fails) {
                EXPECT_EQ(v.outcome, Outcome::kFail) << Explain(result);
            } else if (AboutBoardData(r.id) || AboutExtensions(r.id)) {
                // This board sends no data of its own, and announces no extensions.
                EXPECT_EQ(v.outcome, Outcome::kNotApplicable) << Explain(result);
            } else if (v.outcome == Outcome::kNotApplicable) {
                EXPECT_EQ(v.detail.rfind("needs ", 0), 0u) << Explain(result);
            } else {
                EXPECT_EQ(v.outcome, Outcome::kPass) << Explain(result);
            }
        }
        EXPECT_EQ(boardcheck::Passed(result), std::string(c.fails).empty());
        EXPECT_LE(link.Now(), boardcheck::CheckBound(timing, false));
    }
}

TEST(BoardCheckAgainstFakes, BoardThatAnswersOnlyConnectStaysWithinTheBound) {
    MiniBoard board({.answers_only_connect = true});
    VirtualLink link(board);
    const boardcheck::Timing timing;
    const auto result = boardcheck::RunCheck(link, timing, false);
    const auto outcomes = Outcomes(result);
    EXPECT_EQ(outcomes.at("connect-answer"), Outcome::kPass);
    EXPECT_EQ(outcomes.at("ack-flagged"), Outcome::kFail) << Explain(result);
    EXPECT_EQ(outcomes.at("disconnect-answer"), Outcome::kFail) << Explain(result);
    EXPECT_EQ(outcomes.at("resend-on-gap"), Outcome::kNotApplicable) << Explain(result);
    EXPECT_EQ(outcomes.at("ignores-duplicate"), Outcome::kNotApplicable) << Explain(result);
    // Missing answers were tried again, and still the check kept to what it announced.
    const auto ack =
        std::find_if(result.rules.begin(), result.rules.end(), [](const auto& r) { return r.id == "ack-flagged"; });
    // The failure stands only after more than one run of the exchange. Within one run a board that
    // does not answer cannot be told from a path that lost the answer.
    EXPECT_GT(ack->tries, 1);
    EXPECT_LE(link.Now(), boardcheck::CheckBound(timing, false));
}

// A correct board on a path that loses, duplicates and reorders datagrams both
// ways: exchanges are repeated, and no rule fails.
TEST(BoardCheckAgainstEngine, LossyPathsNeverFailACorrectBoard) {
    struct Mix {
        const char* name;
        double drop, dup, reorder;
    };
    const Mix mixes[] = {
        {"3 % loss", 3, 0, 0},
        {"3 % duplicated", 0, 3, 0},
        {"3 % reordered", 0, 0, 3},
        {"3 % loss, 1 % duplicated, 1 % reordered", 3, 1, 1},
    };
    const boardcheck::Timing timing;
    // 1 to 60, and two that once failed a correct board: an ACK lost in every run of the
    // reconnect exchange, and the previous exchange's probe overtaken by a CONNECT answer.
    std::vector<std::uint64_t> seeds;
    // Fixed seeds make the loss patterns the same in each run of the test, so a failure can be
    // repeated from the numbers in its trace. With the two added below there are 62, each run with
    // and without the extensions for the four mixes: 496 checks.
    for (std::uint64_t seed = 1; seed <= 60; ++seed) seeds.push_back(seed);
    seeds.insert(seeds.end(), {1050, 1194});
    for (const Mix& m : mixes) {
        int repeated = 0;
        // With the extensions too: a lost accept leaves the board a board of the
        // protocol for that connection, which takes a copy of the CONNECT for a new one.
        for (const std::uint64_t seed : seeds)
            for (const bool extensions : {false, true}) {
                SCOPED_TRACE(std::string(m.name) + ", seed " + std::to_string(seed) +
                             (extensions ? ", the board announces the extensions" : ""));
                boardsim::FaultSettings f;
                f.drop_percent = m.drop;
                f.dup_percent = m.dup;
                f.reorder_percent = m.reorder;
                boardsim::ReliableConfig config = BoardConfig(BrokenRule::kNone);
                config.extensions = extensions;
                // The tag's seed changes with the loss seed, so the tags differ between runs. The
                // last bit is set, which keeps the value from being zero.
                config.tag_seed = static_cast<std::uint32_t>(seed * 2654435761u) | 1u;
                boardsim::BoardEngine board(config, {});
                VirtualLink link(board, f, seed);
                const auto result = boardcheck::RunCheck(link, timing, false);
                ASSERT_EQ(result.stop.kind, Stop::kNone) << Explain(result);
                for (const auto& r : result.rules) {
                    // A rule may end as inconclusive here, since losses can hit each repeat. What
                    // must not happen is that a correct board is blamed for them.
                    EXPECT_NE(r.verdict.outcome, Outcome::kFail) << Explain(result);
                    // Its own DATA go again in a later connection only while some stay unacknowledged.
                    const bool nothing_to_send = r.id == "ext-data-marked" &&
                                                 r.verdict.outcome == Outcome::kNotApplicable &&
                                                 r.verdict.detail == "the board sent no DATA of its own";
                    // Not applicable is refused as well, with two exceptions: the extensions'
                    // rules while the board does not announce them, and the rule on marked DATA
                    // when the board had no DATA left to send. The second is recognised by its
                    // exact text, so changing that text breaks this test.
                    if ((!AboutExtensions(r.id) || extensions) && !nothing_to_send) {
                        EXPECT_NE(r.verdict.outcome, Outcome::kNotApplicable) << Explain(result);
                    }
                    if (r.tries > 1) ++repeated;
                }
                EXPECT_TRUE(boardcheck::Passed(result));
                EXPECT_LE(link.Now(), boardcheck::CheckBound(timing, false));
            }
        // The paths did lose: some exchange had to be repeated.
        if (m.drop > 0) {
            // Counted over all seeds of a mix, because a single run may be lucky. If no exchange
            // was repeated, the losses did not touch the check and the expectations above prove
            // little. Mixes without loss make no such claim.
            EXPECT_GT(repeated, 0) << m.name;
        }
    }
}

// The extensions' rows on a board that announces them: each fault fails its
// own row and no other; without the announcement every row is n/a.
TEST(BoardCheckAgainstFakes, EachExtensionFaultFailsItsRow) {
    struct Case {
        const char* name;
        MiniFaults faults;
        const char* fails;  // empty: every row of the extensions passes
    };
    const Case cases[] = {
        {"correct", {.announces = true}, ""},
        {"a copied CONNECT restarts it", {.announces = true, .ext_resets_on_copy = true}, "ext-copy-kept"},
        {"lists nothing", {.announces = true, .ext_bare_resend = true}, "ext-selective-list"},
        {"the filled hole unacknowledged", {.announces = true, .ext_no_hole_ack = true}, "ext-hole-filled"},
        {"a silent duplicate", {.announces = true, .ext_silent_duplicate = true}, "ext-duplicate-answered"},
        {"a byte too many reported", {.announces = true, .ext_counts_one_more = true}, "ext-end-report"},
        {"a stale DISCONNECT answered", {.announces = true, .ext_answers_any_disconnect = true}, "ext-disconnect-tags"},
        {"its own DATA unmarked", {.announces = true, .ext_unmarked_data = true}, "ext-data-marked"},
    };
    const boardcheck::Timing timing;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MiniBoard board(c.faults);
        VirtualLink link(board);
        const auto result = boardcheck::RunCheck(link, timing, false);
        ASSERT_EQ(result.stop.kind, Stop::kNone) << Explain(result);
        int rows = 0;
        for (const auto& r : result.rules) {
            SCOPED_TRACE(r.id);
            if (!AboutExtensions(r.id)) {
                // The rules of the protocol hold for a board with the extensions, which the PC never accepted there.
                EXPECT_NE(r.verdict.outcome, Outcome::kFail) << Explain(result);
                continue;
            }
            ++rows;
            const Verdict& v = r.verdict;
            // After a failure the exchange may end early, so the rules behind it may be not
            // applicable. For the correct board the name is empty, that excuse does not hold, and
            // each of the rows has to pass.
            if (r.id == c.fails) {
                EXPECT_EQ(v.outcome, Outcome::kFail) << Explain(result);
            } else if (v.outcome == Outcome::kNotApplicable && *c.fails) {
                // The rows the exchange no longer reached after the failure.
                EXPECT_EQ(v.detail.rfind("needs ", 0), 0u) << Explain(result);
            } else {
                EXPECT_EQ(v.outcome, Outcome::kPass) << Explain(result);
            }
        }
        // Counting the rows guards against a loop that checks nothing, for example after the
        // prefix of the ids has changed.
        EXPECT_EQ(rows, 8);
        EXPECT_LE(link.Now(), boardcheck::CheckBound(timing, false));
    }
}

// A path that loses the PC's unflagged DATA 1 every time: the rules built on it
// cannot be decided, and say so instead of failing.
TEST(BoardCheckAgainstFakes, LossInEveryTryIsInconclusiveNotFail) {
    MiniBoard board;
    // The filter matches DATA 1 without a flag and lets a flagged DATA 1 through, so the exchange
    // on duplicates still works. The board sees a hole where the packet was and asks for 1, and
    // this request is what tells the judge that a loss took place.
    VirtualLink link(board, {}, 1, [](const Bytes& d) {
        const auto h = wire::DecodeHeader(d);
        return h && h->type == wire::DATA && h->seq == 1 && h->flag == wire::FLAG_NONE;
    });
    const auto result = boardcheck::RunCheck(link, boardcheck::Timing{}, false);
    const auto outcomes = Outcomes(result);
    EXPECT_EQ(outcomes.at("ack-flagged"), Outcome::kInconclusive) << Explain(result);
    EXPECT_EQ(outcomes.at("recovers-after-go-back"), Outcome::kInconclusive) << Explain(result);
    for (const auto& [id, outcome] : outcomes) EXPECT_NE(outcome, Outcome::kFail) << id << "\n" << Explain(result);
    // An inconclusive rule does not spoil the result: the check passes as long as nothing has
    // failed and it was not stopped.
    EXPECT_TRUE(boardcheck::Passed(result));

    const std::string text = boardcheck::TextReport(result, "10.0.0.2", 32222, Millis(10));
    EXPECT_NE(text.find(" 2  INCONCLUSIVE  Acknowledges a DATA with flag 1"), std::string::npos) << text;
    EXPECT_NE(text.find("inconclusive: datagrams lost (the exchange ran 4 times)"), std::string::npos) << text;
    // The sum is the 22 rules: of the 10 on receiving 8 pass and 2 are undecided, and the 12 not
    // applicable are the 4 on the board's data and the 8 on the extensions, neither of which this
    // board offers.
    EXPECT_NE(text.find("PASSED: 8 passed, 0 failed, 12 not applicable, 2 inconclusive"), std::string::npos) << text;
    const auto json = nlohmann::json::parse(boardcheck::JsonReport(result, "10.0.0.2", 32222, Millis(10)));
    EXPECT_EQ(json["result"], "ok");
    EXPECT_EQ(json["inconclusive"], 2);
    // Rules are listed from 0 in the JSON and from 1 in the text, so index 1 is the row numbered 2
    // above.
    EXPECT_EQ(json["rules"][1]["result"], "inconclusive");
    EXPECT_EQ(json["rules"][1]["tries"], 4);
    EXPECT_FALSE(json["rules"][1]["datagrams"].empty());
}

TEST(BoardCheckAgainstEngine, SilentBoardGetsOneNoAnswerVerdictAndNoPass) {
    const boardcheck::Timing timing;
    boardsim::BoardEngine board(BoardConfig(BrokenRule::kSilent), {});
    VirtualLink link(board);
    // The long run is asked for, so its extra rule is listed too and makes 23. It must be there
    // even though the check stops before any rule is tried.
    const auto result = boardcheck::RunCheck(link, timing, true);
    EXPECT_EQ(result.stop.kind, Stop::kHostSilent);
    EXPECT_EQ(result.stop.tries, 3);
    EXPECT_FALSE(result.stop.during_check);
    EXPECT_EQ(result.rules.size(), 23u);
    for (const auto& r : result.rules) {
        SCOPED_TRACE(r.id);
        EXPECT_EQ(r.verdict.outcome, Outcome::kNotApplicable);
        EXPECT_EQ(r.verdict.detail, "needs an answer from the board");
    }
    EXPECT_FALSE(boardcheck::Passed(result));
    EXPECT_LE(link.Now(), boardcheck::NoAnswerBound(timing));
    // Keeps the wait for a silent board under 4 seconds with the default timing, so that raising a
    // timeout or the number of tries does not go unnoticed.
    EXPECT_LT(boardcheck::NoAnswerBound(timing), Millis(4000));
}

// What the path reports ends the wait at once, with the verdict it means.
class ErrorLink : public boardcheck::BoardLink {
public:
    explicit ErrorLink(PathError error) : error_(error) {}
    Millis Now() override { return now_; }
    // The error appears after a send, as an ICMP error does on a real socket, and not before the
    // check has done anything.
    void Send(const Bytes&) override { pending_ = error_; }
    std::optional<Bytes> Receive(Millis until) override {
        // With an error waiting the clock stands still, so the test can tell an immediate verdict
        // from one reached after a timeout. Without one the wait runs to its end, as on a silent
        // path.
        if (pending_ == PathError::kNone) now_ = std::max(now_, until);
        return std::nullopt;
    }
    // Reading the error also clears it, so one send gives one report.
    PathError TakePathError() override { return std::exchange(pending_, PathError::kNone); }

private:
    PathError error_;
    PathError pending_ = PathError::kNone;
    Millis now_{0};
};

TEST(BoardCheckStops, PathErrorsGiveOneVerdictAtOnce) {
    const std::pair<PathError, Stop> cases[] = {
        {PathError::kPortUnreachable, Stop::kNothingListens},
        {PathError::kHostUnreachable, Stop::kNoHost},
        {PathError::kNoRoute, Stop::kNoRoute},
        {PathError::kBlocked, Stop::kBlocked},
    };
    for (const auto& [error, stop] : cases) {
        SCOPED_TRACE(static_cast<int>(error));
        ErrorLink link(error);
        const auto result = boardcheck::RunCheck(link, boardcheck::Timing{}, false);
        EXPECT_EQ(result.stop.kind, stop);
        EXPECT_TRUE(boardcheck::IsNoAnswer(result.stop.kind));
        // The clock has not moved at all, which shows that the check looks at the path's error
        // before it waits for an answer or tries again.
        EXPECT_EQ(link.Now(), Millis(0));
        for (const auto& r : result.rules) EXPECT_EQ(r.verdict.outcome, Outcome::kNotApplicable) << r.id;
        EXPECT_FALSE(boardcheck::Passed(result));
    }
}

// A board that goes away during the check: what was judged before stands.
TEST(BoardCheckStops, BoardThatStopsListeningDuringTheCheck) {
    class VanishingLink : public VirtualLink {
    public:
        using VirtualLink::VirtualLink;
        void Send(const Bytes& d) override {
            // The first 12 datagrams reach the board and the 13th makes it vanish for good. That
            // is late enough for the contact and the first rules, and early enough for the
            // reconnect exchange not to have run. A change in how many datagrams the early
            // exchanges send may call for another number.
            if (++sent_ > 12) {
                gone_ = true;
                return;
            }
            VirtualLink::Send(d);
        }
        std::optional<Bytes> Receive(Millis until) override {
            return gone_ ? std::nullopt : VirtualLink::Receive(until);
        }
        // This error is not cleared by reading, unlike the one in ErrorLink: the board stays away,
        // and each later question gets the same reply.
        PathError TakePathError() override { return gone_ ? PathError::kPortUnreachable : PathError::kNone; }

    private:
        int sent_ = 0;
        bool gone_ = false;
    };
    MiniBoard board;
    VanishingLink link(board);
    const auto result = boardcheck::RunCheck(link, boardcheck::Timing{}, false);
    EXPECT_EQ(result.stop.kind, Stop::kNothingListens);
    EXPECT_TRUE(result.stop.during_check);
    const auto outcomes = Outcomes(result);
    EXPECT_EQ(outcomes.at("connect-answer"), Outcome::kPass);
    EXPECT_EQ(outcomes.at("works-after-reconnect"), Outcome::kNotApplicable);
    EXPECT_FALSE(boardcheck::Passed(result));
    const std::string text = boardcheck::TextReport(result, "10.0.0.2", 32222, Millis(10));
    EXPECT_NE(text.find("The board at 10.0.0.2:32222 stopped answering during the check"), std::string::npos) << text;
    EXPECT_NE(text.find(" 1  PASS  Answers the PC's CONNECT"), std::string::npos) << text;
}

TEST(BoardCheckStops, BoardInPlainModeIsRecognised) {
    // Enough for 200 datagrams of 64 bytes, which at one per 20 ms last about 4 seconds. The board
    // is thus still sending while the check tries to make contact.
    static const std::vector<std::uint8_t> noise = boardsim::SeededBytes(3, 200 * 64);
    struct Case {
        const char* name;
        boardsim::PlainConfig config;
        Stop stop;
    };
    boardsim::PlainConfig echo;
    echo.echo = true;
    boardsim::PlainConfig sends;
    sends.send_data = noise;
    sends.has_send = true;
    sends.length_bytes = 64;
    sends.pause_ms = Millis(20);
    const Case cases[] = {{"echoes", echo, Stop::kEchoes}, {"sends raw data", sends, Stop::kNotReliable}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boardsim::PlainEngine board(c.config, {});
        VirtualLink link(board);
        const auto result = boardcheck::RunCheck(link, boardcheck::Timing{}, false);
        EXPECT_EQ(result.stop.kind, c.stop) << Explain(result);
        // The board did send something, so this is not the case of no answer. The two need
        // different advice: here the mode is wrong, there the address, the cable or a firewall may
        // be.
        EXPECT_FALSE(boardcheck::IsNoAnswer(result.stop.kind));
        for (const auto& r : result.rules) {
            EXPECT_EQ(r.verdict.outcome, Outcome::kNotApplicable) << r.id;
            EXPECT_EQ(r.verdict.detail, "needs a board in the reliable mode");
        }
        EXPECT_FALSE(boardcheck::Passed(result));
        const std::string text = boardcheck::TextReport(result, "10.0.0.2", 32222, Millis(10));
        EXPECT_NE(text.find("is it in plain mode?"), std::string::npos) << text;
        EXPECT_NE(text.find("FAILED: the board is not in the reliable mode."), std::string::npos) << text;
    }
    // A second run with the echoing board, since the engine and the link above live only inside
    // the loop.
    boardsim::PlainEngine board(echo, {});
    VirtualLink link(board);
    const auto result = boardcheck::RunCheck(link, boardcheck::Timing{}, false);
    // The example is the PC's own contact probe, come back unchanged. Its number is reserved for
    // that purpose by a constant, and seeing it from the board is the evidence of an echo.
    EXPECT_EQ(result.stop.example, "DATA seq=" + std::to_string(boardcheck::kContactProbeSeq) + " len=4");
    const auto json = nlohmann::json::parse(boardcheck::JsonReport(result, "10.0.0.2", 32222, Millis(10)));
    EXPECT_EQ(json["wrong_mode"]["reason"], "echoes");
    EXPECT_EQ(json["wrong_mode"]["detail"].get<std::string>().rfind("the board echoes: is it in plain mode?", 0), 0u);
}

TEST(BoardCheckAgainstEngine, BoardThatSendsNothingLeavesItsDataRulesNotApplicable) {
    boardsim::BoardEngine board(BoardConfig(BrokenRule::kNone, false), {});
    VirtualLink link(board);
    const auto result = boardcheck::RunCheck(link, boardcheck::Timing{}, false);
    for (const auto& r : result.rules) {
        SCOPED_TRACE(r.id);
        // The order of the conditions does not matter here, as no id has both prefixes. What is
        // left over, the rules on receiving, must pass without the board having any data to send.
        EXPECT_EQ(r.verdict.outcome, AboutBoardData(r.id)    ? Outcome::kNotApplicable
                                     : AboutExtensions(r.id) ? kBoardSimExtensions
                                                             : Outcome::kPass)
            << Explain(result);
    }
    EXPECT_TRUE(boardcheck::Passed(result));
}

// A board whose send is shorter than its window: its go-back ends with the
// board kit's probe far ahead, which is no number of its data. Correct, it
// passes; with its last DATA unflagged it fails the flag rule alone, pointing
// at that DATA.
TEST(BoardCheckAgainstEngine, ShortSendIsJudgedOnItsDataNotOnItsProbe) {
    // Five packets of 850 bytes, numbered 0 to 4. This explains the DATA seq=4 expected further
    // down.
    static const std::vector<std::uint8_t> data = boardsim::SeededBytes(5, 5 * 850);
    for (const BrokenRule broken : {BrokenRule::kNone, BrokenRule::kNoLastFlag}) {
        SCOPED_TRACE(static_cast<int>(broken));
        boardsim::ReliableConfig c = BoardConfig(broken);
        c.send_data = data;
        boardsim::BoardEngine board(c, {});
        VirtualLink link(board);
        const auto result = boardcheck::RunCheck(link, boardcheck::Timing{}, false);
        ASSERT_EQ(result.stop.kind, Stop::kNone) << Explain(result);
        for (const auto& r : result.rules) {
            SCOPED_TRACE(r.id);
            const bool fails = broken == BrokenRule::kNoLastFlag && r.id == "board-flags-last";
            EXPECT_EQ(r.verdict.outcome, fails                   ? Outcome::kFail
                                         : AboutExtensions(r.id) ? kBoardSimExtensions
                                                                 : Outcome::kPass)
                << Explain(result);
            if (fails) {
                // Both the index and the record belong to the rule's own result. The position is
                // relative to the record kept there, so the two must be read together.
                ASSERT_TRUE(r.verdict.at);
                EXPECT_EQ(boardcheck::DescribeDatagram(r.record[*r.verdict.at].bytes), "DATA seq=4 len=850");
            }
        }
        EXPECT_EQ(boardcheck::Passed(result), broken == BrokenRule::kNone);
        // The board did probe far ahead in the exchange the rules were judged on.
        const auto probed = [](const Record& r) {
            // A probe is recognised as a DATA from the board that is no longer than its header.
            return std::any_of(r.begin(), r.end(), [](const Event& e) {
                const auto h = wire::DecodeHeader(e.bytes);
                return e.from_board && h && h->type == wire::DATA && e.bytes.size() == wire::kHeaderSize;
            });
        };
        const auto from_zero = std::find_if(result.rules.begin(), result.rules.end(),
                                            [](const auto& r) { return r.id == "board-data-from-zero"; });
        // Makes sure the probe really occurred. Without this the test would still pass if the
        // engine stopped probing, while no longer testing that the judges ignore it.
        EXPECT_TRUE(probed(from_zero->record)) << Explain(result);
    }
}

// The PC's own address as the target: nothing is sent, one verdict says why.
TEST(BoardCheckStops, OwnAddressIsSaidAtOnceAndNothingIsSent) {
    class OwnLink : public VirtualLink {
    public:
        using VirtualLink::VirtualLink;
        void Send(const Bytes& d) override {
            // Counts the attempt before passing it on, so the zero below shows that the check did
            // not even try to send.
            ++sent;
            VirtualLink::Send(d);
        }
        bool TargetIsThisMachine() override { return true; }
        int sent = 0;
    };
    MiniBoard board;
    OwnLink link(board);
    const auto result = boardcheck::RunCheck(link, boardcheck::Timing{}, true);
    EXPECT_EQ(result.stop.kind, Stop::kOwnAddress);
    EXPECT_TRUE(boardcheck::IsNoAnswer(result.stop.kind));
    EXPECT_FALSE(result.stop.during_check);
    EXPECT_EQ(link.sent, 0);
    EXPECT_EQ(link.Now(), Millis(0));
    for (const auto& r : result.rules) EXPECT_EQ(r.verdict.detail, "needs an answer from the board") << r.id;
    EXPECT_FALSE(boardcheck::Passed(result));
    const std::string text = boardcheck::TextReport(result, "127.0.0.1", 32222, Millis(0));
    EXPECT_NE(text.find("No answer from 127.0.0.1:32222: 127.0.0.1 is this PC's own address"), std::string::npos)
        << text;
    // A PC that sends to its own address may get its datagrams back, which looks like an echoing
    // board. The question about the own address has to come first, or the report would blame the
    // board's mode.
    EXPECT_EQ(text.find("echoes"), std::string::npos) << text;
    const auto json = nlohmann::json::parse(boardcheck::JsonReport(result, "127.0.0.1", 32222, Millis(0)));
    EXPECT_EQ(json["no_answer"]["reason"], "own-address");
    EXPECT_FALSE(json["no_answer"]["check"].empty());
}

// With 2 bytes per packet the data make 70,000 DATA, more than the 65,536 numbers there are. The
// count passes 65535 and goes on from 0 to 4463, so the rule has a wrap to look at without a large
// transfer.
TEST(BoardCheckAgainstEngine, LongRunSeesTheNumbersWrap) {
    static const std::vector<std::uint8_t> data = boardsim::SeededBytes(9, 70'000 * 2);
    boardsim::ReliableConfig c;
    c.send_data = data;
    c.has_send = true;
    c.keep_connection = true;
    c.length_bytes = 2;
    boardsim::BoardEngine board(c, {});
    VirtualLink link(board);
    const auto result = boardcheck::RunCheck(link, boardcheck::Timing{}, true);
    const auto outcomes = Outcomes(result);
    // The rule exists in the long run only. If it were absent, at() in the next line would throw
    // instead of giving a readable failure.
    ASSERT_TRUE(outcomes.count("board-wraps"));
    EXPECT_EQ(outcomes.at("board-wraps"), Outcome::kPass) << Explain(result);
    EXPECT_TRUE(boardcheck::Passed(result)) << Explain(result);
}

TEST(BoardCheckReport, FailureShowsTheDatagramsAroundItAndWhatWasExpected) {
    boardsim::BoardEngine board(BoardConfig(BrokenRule::kAckDuplicate), {});
    VirtualLink link(board);
    const auto result = boardcheck::RunCheck(link, boardcheck::Timing{}, false);
    const std::string text = boardcheck::TextReport(result, "10.0.0.2", 32222, Millis(1234));
    EXPECT_NE(text.find("FAIL  Ignores a duplicate DATA"), std::string::npos) << text;
    EXPECT_NE(text.find("Expected: nothing: a duplicate is dropped silently"), std::string::npos) << text;
    EXPECT_NE(text.find(">"), std::string::npos) << text;
    EXPECT_NE(text.find("board -> PC  ACK seq=0"), std::string::npos) << text;
    // These add up to 22 again: 13 passes and the one failure cover receiving and sending, and the
    // 8 rules of the extensions do not apply to this engine.
    EXPECT_NE(text.find("FAILED: 13 passed, 1 failed, 8 not applicable."), std::string::npos) << text;
    const auto json = nlohmann::json::parse(boardcheck::JsonReport(result, "10.0.0.2", 32222, Millis(1234)));
    EXPECT_EQ(json["result"], "failed");
    EXPECT_EQ(json["failed"], 1);
    EXPECT_EQ(json["inconclusive"], 0);
    EXPECT_FALSE(json.contains("no_answer"));
    // Found by its position, so the id is checked right after. If a rule is ever inserted before
    // it, that line says so at once.
    const auto& row = json["rules"][5];
    EXPECT_EQ(row["id"], "ignores-duplicate");
    EXPECT_EQ(row["result"], "fail");
    EXPECT_EQ(row["expected"], "nothing: a duplicate is dropped silently");
    ASSERT_FALSE(row["datagrams"].empty());
    // The line marked with ">" is the datagram the verdict points at, and the others are its
    // surroundings. It has to be the ACK of the duplicate and not the duplicate itself.
    const auto focus = std::find_if(row["datagrams"].begin(), row["datagrams"].end(),
                                    [](const auto& line) { return line.template get<std::string>()[0] == '>'; });
    ASSERT_NE(focus, row["datagrams"].end());
    EXPECT_NE(focus->get<std::string>().find("board -> PC  ACK seq=0"), std::string::npos);
}

TEST(BoardCheckReport, NoAnswerIsSaidOnceWithWhatToCheck) {
    const boardcheck::Timing timing;
    boardsim::BoardEngine board(BoardConfig(BrokenRule::kSilent), {});
    VirtualLink link(board);
    const auto result = boardcheck::RunCheck(link, timing, false);
    const std::string text = boardcheck::TextReport(result, "10.0.0.2", 32222, Millis(3300));
    EXPECT_NE(text.find("No answer from 10.0.0.2:32222: nothing came back in 3 tries"), std::string::npos) << text;
    EXPECT_NE(text.find("Check:\n  - the address: is 10.0.0.2 the board?"), std::string::npos) << text;
    EXPECT_NE(text.find("the mode:"), std::string::npos) << text;
    EXPECT_NE(text.find("a firewall:"), std::string::npos) << text;
    // A board that takes datagrams but never answers the CONNECT is silent too.
    EXPECT_NE(text.find("  - the CONNECT: the board must answer the PC's CONNECT"), std::string::npos) << text;
    EXPECT_NE(text.find("not even an answer to the CONNECT"), std::string::npos) << text;
    EXPECT_NE(text.find("No rule was checked: each needs an answer from the board."), std::string::npos) << text;
    EXPECT_NE(text.find("FAILED: no answer from 10.0.0.2:32222.\n"), std::string::npos) << text;
    // The trailing space matters: the closing line begins with "FAILED:", which is allowed, while
    // "FAIL " would be the mark of a single rule. With no answer no rule may appear as judged,
    // neither failed nor passed.
    EXPECT_EQ(text.find("FAIL "), std::string::npos) << text;
    EXPECT_EQ(text.find("PASS"), std::string::npos) << text;

    const auto json = nlohmann::json::parse(boardcheck::JsonReport(result, "10.0.0.2", 32222, Millis(3300)));
    EXPECT_EQ(json["result"], "failed");
    EXPECT_EQ(json["no_answer"]["reason"], "host-silent");
    EXPECT_EQ(json["no_answer"]["detail"].get<std::string>().rfind("no answer from 10.0.0.2:32222", 0), 0u);
    EXPECT_EQ(json["no_answer"]["check"].size(), 5u);
    EXPECT_EQ(json["passed"], 0);
    EXPECT_EQ(json["failed"], 0);
    // All 22 rules are still listed in the JSON, each as "n/a", so a program reading it finds the
    // same rows whether or not the board answered.
    EXPECT_EQ(json["not_applicable"], 22);
    for (const auto& row : json["rules"]) EXPECT_EQ(row["result"], "n/a") << row;
}

// The target comes from the command line or config.cfg as bytes; the JSON stays valid.
TEST(BoardCheckReport, JsonStaysValidForATargetThatIsNotUtf8) {
    boardsim::BoardEngine board(BoardConfig(BrokenRule::kSilent), {});
    VirtualLink link(board);
    const auto result = boardcheck::RunCheck(link, boardcheck::Timing{}, false);
    // The name mixes a byte that is not valid UTF-8 with the characters JSON must escape: a quote,
    // a backslash and a newline.
    const std::string target = "board-\xFF\"\\\n";
    const std::string line = boardcheck::JsonReport(result, target, 32222, Millis(1));
    // The report has to stay on one line, so the newline in the name may appear only in its
    // escaped form.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    nlohmann::json json;
    ASSERT_NO_THROW(json = nlohmann::json::parse(line)) << line;
    // The invalid byte comes back as U+FFFD, the three bytes EF BF BD, while the quote, the
    // backslash and the newline survive the round trip unchanged. The next check covers the
    // message text, where the name is built into a sentence.
    EXPECT_EQ(json["target"], "board-\xEF\xBF\xBD\"\\\n");
    EXPECT_NE(json["no_answer"]["detail"].get<std::string>().find("board-\xEF\xBF\xBD"), std::string::npos);
}

}  // namespace
