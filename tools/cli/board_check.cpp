#include "board_check.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <tuple>
#include <utility>

#include "board_check_extensions.h"
#include "board_check_judges.h"
#include "board_check_record.h"
#include "board_check_scripts.h"
#include "reliable/wire.h"

namespace boardcheck {
namespace {

// An exchange whose record leaves a rule in doubt runs again, up to this many times in all.
constexpr int kMaxTries = 4;
// A board that sent nothing at all in this many runs of the contact exchange does not answer.
constexpr int kSilentTries = 3;
// What a run of an exchange may take beyond its waits: the program's own work
// and the clock's granularity. Only the announced bounds count it.
constexpr Millis kRunOverhead{20};

constexpr ExchangeKind kExchanges[] = {
    ExchangeKind::kContact,   ExchangeKind::kBoardData, ExchangeKind::kAck,
    ExchangeKind::kGap,       ExchangeKind::kDuplicate, ExchangeKind::kDisconnect,
    ExchangeKind::kReconnect, ExchangeKind::kHeldBack,  ExchangeKind::kExtensions,
};

// Every exchange run once.
Millis OnePass(const Timing& t) {
    Millis total{0};
    for (ExchangeKind k : kExchanges) total += ScriptBound(k, t);
    return total;
}

// The first run of every exchange after `kind`.
Millis RestAfter(ExchangeKind kind, const Timing& t) {
    Millis total{0};
    bool after = false;
    for (ExchangeKind k : kExchanges) {
        if (after) total += ScriptBound(k, t);
        after = after || k == kind;
    }
    return total;
}

Stop StopFor(PathError e) {
    switch (e) {
        case PathError::kPortUnreachable:
            return Stop::kNothingListens;
        case PathError::kHostUnreachable:
            return Stop::kNoHost;
        case PathError::kNoRoute:
            return Stop::kNoRoute;
        case PathError::kBlocked:
            return Stop::kBlocked;
        case PathError::kNone:
            break;
    }
    return Stop::kNone;
}

using Judge = std::function<Verdict(const Record&)>;

// A rule's verdict with the record it was made on and the runs it took.
struct Judged {
    Verdict verdict;
    Record record;
    int tries = 1;
};

// What the runs of one exchange gave each of its judges.
struct Tried {
    std::vector<std::optional<Judged>> judged;  // per judge; empty where the check stopped first
    std::vector<Record> records;                // one per run
};

// A verdict from the runs that all left the rule in doubt. A board that is not
// lost datagrams' victim does the same every time: the same missing answer in
// every run is its own doing, and that verdict stands. Loss seen in a run, or
// runs that went differently, leave the rule undecided.
Judged Decide(const std::vector<std::pair<Verdict, std::size_t>>& doubtful, const std::vector<Record>& records) {
    const int tries = static_cast<int>(records.size());
    // The datagram a verdict is about, by what it is: the same in every run means the same answer missing.
    const auto focus =
        [&records](const std::pair<Verdict, std::size_t>& d) -> std::optional<std::tuple<bool, int, int>> {
        if (!d.first.at) return std::nullopt;
        const auto s = Read(records[d.second][*d.first.at]);
        if (!s) return std::nullopt;
        return std::make_tuple(s->from_board, static_cast<int>(s->type), static_cast<int>(s->seq));
    };
    const auto& model = doubtful.front();
    const bool same_every_time =
        static_cast<int>(doubtful.size()) == tries && std::all_of(doubtful.begin(), doubtful.end(), [&](const auto& d) {
            return d.first.outcome == model.first.outcome && d.first.doubt == Doubt::kAnswerMissing &&
                   focus(d) == focus(model);
        });
    const Outcome first = model.first.outcome;
    if (same_every_time) {
        Judged j{doubtful.front().first, records[doubtful.front().second], tries};
        if (tries > 1 && first == Outcome::kFail)
            j.verdict.detail += " (each of the " + std::to_string(tries) + " times the exchange ran)";
        return j;
    }
    const auto lossy = std::find_if(doubtful.rbegin(), doubtful.rend(),
                                    [](const auto& d) { return d.first.doubt == Doubt::kLossSeen; });
    const auto& shown = lossy != doubtful.rend() ? *lossy : doubtful.back();
    Judged j{shown.first, records[shown.second], tries};
    j.verdict.outcome = Outcome::kInconclusive;
    j.verdict.detail = "inconclusive: datagrams lost (the exchange ran " + std::to_string(tries) +
                       " times); the last time: " + j.verdict.detail;
    return j;
}

bool Heard(const Record& r) {
    return std::any_of(r.begin(), r.end(), [](const Event& e) { return e.from_board; });
}

class Runner {
public:
    Runner(BoardLink& link, const Timing& t) : link_(link), t_(t), repeat_end_(link.Now() + 2 * OnePass(t)) {}

    // Runs `kind` until each judge has a verdict that lost datagrams cannot have
    // made, up to kMaxTries runs and within the time the check announced.
    Tried Try(ExchangeKind kind, const std::vector<Judge>& judges) {
        Tried out;
        out.judged.resize(judges.size());
        std::vector<std::vector<std::pair<Verdict, std::size_t>>> doubtful(judges.size());
        int silent = 0;
        for (int run = 1; run <= kMaxTries && !stopped(); ++run) {
            if (run > 1 && link_.Now() + ScriptBound(kind, t_) + RestAfter(kind, t_) > repeat_end_) break;
            Exchange x(link_, ScriptBound(kind, t_));
            RunScript(kind, x, t_);
            const PathError path = x.path_error();
            out.records.push_back(x.Take());
            const Record& r = out.records.back();
            const bool heard = Heard(r);
            if (path != PathError::kNone) {
                heard_ = heard_ || heard;
                StopHere(StopFor(path), run);
                return out;
            }
            if (const std::size_t echo = FindEcho(r); echo != kNone) {
                StopHere(Stop::kEchoes, run);
                stop_.example = DescribeDatagram(r[echo].bytes);
                return out;
            }
            if (kind == ExchangeKind::kContact && !heard && ++silent == kSilentTries) {
                StopHere(Stop::kHostSilent, run);
                return out;
            }
            heard_ = heard_ || heard;
            bool settled = true;
            for (std::size_t j = 0; j < judges.size(); ++j) {
                if (out.judged[j]) continue;
                Verdict v = judges[j](r);
                if (v.outcome == Outcome::kPass || v.doubt == Doubt::kNone) {
                    out.judged[j] = Judged{std::move(v), r, run};
                } else {
                    doubtful[j].emplace_back(std::move(v), out.records.size() - 1);
                    settled = false;
                }
            }
            if (settled) break;
        }
        for (std::size_t j = 0; j < judges.size(); ++j)
            if (!out.judged[j] && !doubtful[j].empty()) out.judged[j] = Decide(doubtful[j], out.records);
        return out;
    }

    // After the contact exchange: a board whose datagrams are mostly not the
    // reliable mode's speaks something else.
    void CheckMode(const Tried& contact) {
        if (stopped()) return;
        int datagrams = 0;
        int foreign = 0;
        std::string example;
        for (const Record& r : contact.records)
            for (const Event& e : r) {
                if (!e.from_board) continue;
                ++datagrams;
                const auto s = Read(e);
                if (s && wire::TypeName(s->type) != nullptr) continue;
                if (foreign++ == 0) example = DescribeDatagram(e.bytes);
            }
        if (datagrams == 0 || 2 * foreign <= datagrams) return;
        StopHere(Stop::kNotReliable, static_cast<int>(contact.records.size()));
        stop_.example = example;
        stop_.datagrams = datagrams;
        stop_.foreign = foreign;
    }

    // For an exchange run outside Try: stops the check when the path reported an error.
    void NotePath(PathError path, const Record& r) {
        heard_ = heard_ || Heard(r);
        if (path != PathError::kNone) StopHere(StopFor(path), 1);
    }

    bool stopped() const { return stop_.kind != Stop::kNone; }
    const StopFinding& stop() const { return stop_; }

    void StopHere(Stop kind, int tries) {
        stop_.kind = kind;
        stop_.waited = link_.Now();
        stop_.tries = tries;
        stop_.during_check = heard_;
    }

private:
    BoardLink& link_;
    const Timing& t_;
    Millis repeat_end_;
    StopFinding stop_;
    bool heard_ = false;  // the board has sent something
};

struct RuleSpec {
    const char* id;
    const char* sentence;
};

// Every rule, in report order.
constexpr RuleSpec kConnectAnswer{"connect-answer", "Answers the PC's CONNECT with a CONNECT."};
constexpr RuleSpec kAckFlagged{
    "ack-flagged", "Acknowledges a DATA with flag 1 by an ACK of its number, and a DATA without it by nothing."};
constexpr RuleSpec kAckNoGap{"ack-no-gap", "Acknowledges only what arrived without a gap."};
constexpr RuleSpec kResendOnGap{"resend-on-gap", "Answers a gap with a RESEND of the first missing number."};
constexpr RuleSpec kRecovers{"recovers-after-go-back",
                             "Recovers when the PC goes back and sends the missing packets again."};
constexpr RuleSpec kIgnoresDuplicate{"ignores-duplicate",
                                     "Ignores a duplicate DATA (no ACK, no RESEND of an old number)."};
constexpr RuleSpec kNamesHeld{
    "names-held-numbers",
    "Names in ACK and RESEND only numbers the PC has not had acknowledged, or the PC's next number."};
constexpr RuleSpec kDisconnectAnswer{"disconnect-answer", "Answers the PC's DISCONNECT with a DISCONNECT."};
constexpr RuleSpec kReconnect{"works-after-reconnect",
                              "Keeps working after the PC connects again (numbers start over at 0)."};
constexpr RuleSpec kFromZero{"board-data-from-zero", "Numbers its own DATA from 0 after a connection, one up each."};
constexpr RuleSpec kFlagsLast{"board-flags-last",
                              "Asks for an ACK (flag 1) on the last DATA it sends before it waits."};
constexpr RuleSpec kGoesBack{"board-goes-back", "Goes back to the number a RESEND names and sends from there on."};
constexpr RuleSpec kProbes{"board-probes",
                           "Sends again or probes when its DATA stays unacknowledged, instead of waiting for ever."};
constexpr RuleSpec kRepeatsResend{
    "resend-repeated", "Asks again (RESEND) by itself when a missing DATA stays missing, instead of waiting for ever."};
// The extensions' rows: N/A for a board that announces none.
constexpr RuleSpec kExtAnnounce{"ext-announce",
                                "Extensions: announces them in its CONNECT answer with a valid block, or not at all."};
constexpr RuleSpec kExtCopyKept{
    "ext-copy-kept", "Extensions: a copy of the PC's CONNECT keeps the connection, its tag and its numbers."};
constexpr RuleSpec kExtSelective{"ext-selective-list",
                                 "Extensions: keeps DATA past a hole and lists them in its RESEND."};
constexpr RuleSpec kExtHoleFilled{"ext-hole-filled",
                                  "Extensions: acknowledges the newest number in order once a hole is filled."};
constexpr RuleSpec kExtDuplicate{"ext-duplicate-answered",
                                 "Extensions: answers a duplicate DATA with an ACK of the number before the expected."};
constexpr RuleSpec kExtEndReport{"ext-end-report",
                                 "Extensions: answers the file's last DATA (flag 3) with an ACK and its end report."};
constexpr RuleSpec kExtDisconnect{
    "ext-disconnect-tags", "Extensions: ignores a DISCONNECT of another connection and answers its own with the tags."};
constexpr RuleSpec kExtDataMarked{"ext-data-marked",
                                  "Extensions: marks its own DATA with its tag once the PC uses the extensions."};
constexpr RuleSpec kWraps{"board-wraps", "Numbers its DATA on past 65,535 to 0 in a long run."};

// The rule over several exchanges: a failure in any of them fails it.
std::optional<Judged> CombineNames(const std::vector<const std::optional<Judged>*>& parts) {
    for (Outcome o : {Outcome::kFail, Outcome::kInconclusive, Outcome::kPass, Outcome::kNotApplicable})
        for (const auto* p : parts)
            if (*p && (*p)->verdict.outcome == o) return **p;
    return std::nullopt;
}

// The verdict of a rule the check did not get to.
Verdict NotChecked(Stop stop) {
    Verdict v;
    v.outcome = Outcome::kNotApplicable;
    v.detail = IsNoAnswer(stop) ? "needs an answer from the board" : "needs a board in the reliable mode";
    return v;
}

const std::optional<Judged>& Part(const Tried& t, std::size_t judge) {
    static const std::optional<Judged> none;
    return judge < t.judged.size() ? t.judged[judge] : none;
}

}  // namespace

bool IsNoAnswer(Stop stop) {
    switch (stop) {
        case Stop::kNothingListens:
        case Stop::kNoHost:
        case Stop::kNoRoute:
        case Stop::kBlocked:
        case Stop::kHostSilent:
        case Stop::kOwnAddress:
            return true;
        case Stop::kNone:
        case Stop::kEchoes:
        case Stop::kNotReliable:
            break;
    }
    return false;
}

Millis CheckBound(const Timing& t, bool long_run) {
    // Every exchange once, and as much again for the runs that lost datagrams call for.
    constexpr int kMostRuns = kMaxTries * static_cast<int>(std::size(kExchanges)) + 2;
    Millis total = 2 * OnePass(t) + GoodbyeBound(t) + kMostRuns * kRunOverhead;
    if (long_run) total += WrapBound(t);
    return total;
}

Millis NoAnswerBound(const Timing& t) { return kSilentTries * (UnansweredContactBound(t) + kRunOverhead); }

CheckResult RunCheck(BoardLink& link, const Timing& t, bool long_run) {
    Runner runner(link, t);
    // Its datagrams would come back to its own socket, and it would take itself for the board.
    if (link.TargetIsThisMachine()) runner.StopHere(Stop::kOwnAddress, 0);
    Tried contact, board_data, ack, gap, duplicate, disconnect, reconnect, held_back, extensions;
    contact = runner.Try(ExchangeKind::kContact, {JudgeConnectAnswered});
    runner.CheckMode(contact);
    board_data = runner.Try(
        ExchangeKind::kBoardData,
        {JudgeNumbersFromZero, JudgeFlagsLastOfBurst, JudgeGoesBackOnResend,
         [&t](const Record& r) { return JudgeProbesWhenUnanswered(r, t.board_timer); }, JudgeNamesOnlyHeldNumbers});
    ack = runner.Try(ExchangeKind::kAck, {JudgeAcksFlaggedOnly, JudgeNamesOnlyHeldNumbers});
    gap = runner.Try(ExchangeKind::kGap,
                     {JudgeNoAckPastGap, JudgeResendOnGap, JudgeRecoversAfterGoBack, JudgeNamesOnlyHeldNumbers});
    duplicate = runner.Try(ExchangeKind::kDuplicate, {JudgeIgnoresDuplicate});
    disconnect = runner.Try(ExchangeKind::kDisconnect, {JudgeDisconnectAnswered, JudgeNamesOnlyHeldNumbers});
    // Whether the board acknowledged DATA 0 after an earlier CONNECT of the check.
    bool acked_after_connect = false;
    for (const Tried* earlier : {&ack, &gap, &duplicate})
        for (const Record& r : earlier->records) acked_after_connect = acked_after_connect || AcknowledgedFirstData(r);
    reconnect = runner.Try(ExchangeKind::kReconnect,
                           {[acked_after_connect](const Record& r) { return JudgeReconnect(r, acked_after_connect); },
                            JudgeNamesOnlyHeldNumbers});
    held_back =
        runner.Try(ExchangeKind::kHeldBack, {[&t](const Record& r) { return JudgeRepeatsResend(r, t.board_timer); }});
    extensions = runner.Try(ExchangeKind::kExtensions,
                            {JudgeExtAnnounced, JudgeExtCopyKept, JudgeExtSelectiveList, JudgeExtHoleFilled,
                             JudgeExtDuplicateAnswered, JudgeExtEndReport, JudgeExtDisconnectTags, JudgeExtDataMarked});
    std::optional<Judged> wrap;
    if (long_run && !runner.stopped()) {
        Exchange x(link, WrapBound(t));
        ScriptWrap(x, t);
        Record r = x.Take();
        runner.NotePath(x.path_error(), r);
        if (!runner.stopped()) wrap = Judged{JudgeWrap(r), std::move(r), 1};
    }
    if (!runner.stopped()) {
        Exchange goodbye(link, GoodbyeBound(t));
        ScriptGoodbye(goodbye, t);
    }

    CheckResult result;
    result.stop = runner.stop();
    // After a stop, what was judged before stands only when the board had answered by then.
    const bool keep = !runner.stopped() || (IsNoAnswer(result.stop.kind) && result.stop.during_check);
    auto add = [&](const RuleSpec& spec, const std::optional<Judged>& judged) {
        RuleResult rule{spec.id, spec.sentence, NotChecked(result.stop.kind), {}, 0};
        if (judged && keep) {
            rule.verdict = judged->verdict;
            rule.record = judged->record;
            rule.tries = judged->tries;
        }
        result.rules.push_back(std::move(rule));
    };
    add(kConnectAnswer, Part(contact, 0));
    add(kAckFlagged, Part(ack, 0));
    add(kAckNoGap, Part(gap, 0));
    add(kResendOnGap, Part(gap, 1));
    add(kRecovers, Part(gap, 2));
    add(kIgnoresDuplicate, Part(duplicate, 0));
    add(kNamesHeld,
        CombineNames({&Part(ack, 1), &Part(gap, 3), &Part(disconnect, 1), &Part(reconnect, 1), &Part(board_data, 4)}));
    add(kDisconnectAnswer, Part(disconnect, 0));
    add(kReconnect, Part(reconnect, 0));
    add(kFromZero, Part(board_data, 0));
    add(kFlagsLast, Part(board_data, 1));
    add(kGoesBack, Part(board_data, 2));
    add(kProbes, Part(board_data, 3));
    add(kRepeatsResend, Part(held_back, 0));
    if (long_run) add(kWraps, wrap);
    add(kExtAnnounce, Part(extensions, 0));
    add(kExtCopyKept, Part(extensions, 1));
    add(kExtSelective, Part(extensions, 2));
    add(kExtHoleFilled, Part(extensions, 3));
    add(kExtDuplicate, Part(extensions, 4));
    add(kExtEndReport, Part(extensions, 5));
    add(kExtDisconnect, Part(extensions, 6));
    add(kExtDataMarked, Part(extensions, 7));
    return result;
}

bool Passed(const CheckResult& result) {
    return result.stop.kind == Stop::kNone &&
           std::none_of(result.rules.begin(), result.rules.end(),
                        [](const RuleResult& r) { return r.verdict.outcome == Outcome::kFail; });
}

}  // namespace boardcheck
