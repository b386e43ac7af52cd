// fpga-komunikace-cli check-board against board-sim between network
// namespaces: a correct board passes every rule, also over a lossy link; each
// --break mode fails exactly its own rule; a board that does not answer (none
// there, the wrong port, no host at the address, a silent board, the PC's own
// address) gets one "no answer" verdict within the time announced for it; a
// board in plain mode with echo is recognised; the long run sees the numbers
// wrap; every failure, a target that does not resolve and a busy port too, is
// one JSON object.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cli_test_support.h"

namespace {

using namespace clitest;
using Json = nlohmann::json;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;

// The board sends data of its own after every connection, more than one window
// of it, and never runs out during the check, so the rules about its data apply.
const std::vector<std::string> kBoardSends = {"--send-random", "200000", "--keep-connection"};

// rule id -> pass, fail, n/a or inconclusive.
bool IsExtensionRow(const std::string& id) { return id.rfind("ext-", 0) == 0; }
// What board-sim gets in the extensions' rows.
const std::string kBoardSimExtensions = "pass";

std::map<std::string, std::string> RuleResults(const Json& report) {
    std::map<std::string, std::string> out;
    for (const auto& row : report.at("rules")) out[row.at("id")] = row.at("result");
    return out;
}

// A bound the check announced on standard error, in milliseconds; -1 when missing.
long long AnnouncedMs(const std::string& err, const std::string& pattern) {
    std::smatch m;
    if (!std::regex_search(err, m, std::regex(pattern))) return -1;
    return std::stoll(m[1]) * 1000 + std::stoll(m[2]) * 100;
}
long long AnnouncedMs(const std::string& err) { return AnnouncedMs(err, "This takes at most ([0-9]+)\\.([0-9]) s"); }
long long AnnouncedNoAnswerMs(const std::string& err) {
    return AnnouncedMs(err, "\\(([0-9]+)\\.([0-9]) s when nothing answers at all\\)");
}

class BoardCheckNet : public CliNetTest {
protected:
    // Room in the subnet for an address no host has.
    netns::TopologyOptions Topo() const override {
        netns::TopologyOptions o;
        o.prefix_len = 29;
        return o;
    }

    // Runs the check at `target` (the board's address when empty) with the JSON
    // report; its exit status.
    int Check(std::vector<std::string> extra, std::string& out, std::string& err, std::string target = {}) {
        if (target.empty()) target = topo_->board_ip();
        std::vector<std::string> args{"check-board", "--target", target, "--port", std::to_string(kPort), "--json"};
        args.insert(args.end(), extra.begin(), extra.end());
        Child& cli = StartCli(args);
        const int status = Finish(cli);
        out = cli.out();
        err = cli.err();
        return status;
    }

    static Json Parse(const std::string& out) {
        try {
            return Json::parse(out);
        } catch (const Json::exception& e) {
            ADD_FAILURE() << "not one JSON object: " << e.what() << "\n" << out;
            return Json::object({{"rules", Json::array()}});
        }
    }

    void StopBoard(Child& board) {
        board.Signal(SIGTERM);
        Finish(board);
    }

    // An address in the namespaces' subnet that no host has.
    std::string AbsentAddress() const {
        const std::string& ip = topo_->board_ip();
        return ip.substr(0, ip.rfind('.') + 1) + "3";
    }
};

TEST_F(BoardCheckNet, CorrectBoardPassesEveryRule) {
    Child& board = StartBoard(kBoardSends);
    ASSERT_FALSE(HasFailure());
    std::string out, err;
    EXPECT_EQ(Check({}, out, err), kExitOk) << out << err;
    StopBoard(board);
    const Json report = Parse(out);
    const auto rules = RuleResults(report);
    EXPECT_EQ(rules.size(), 22u) << out;
    for (const auto& [id, result] : rules)
        EXPECT_EQ(result, IsExtensionRow(id) ? kBoardSimExtensions : "pass") << id << "\n" << out;
    EXPECT_EQ(report["result"], "ok");
    EXPECT_EQ(report["failed"], 0);
    EXPECT_FALSE(report.contains("no_answer"));
    const long long announced = AnnouncedMs(err);
    ASSERT_GT(announced, 0) << err;
    EXPECT_LE(report["elapsed_ms"].get<long long>(), announced) << out;
}

TEST_F(BoardCheckNet, TextReportIsForAPersonAndSaysWhatPassed) {
    // A board that only serves sends no data of its own: those rules do not apply.
    Child& board = StartBoard({});
    ASSERT_FALSE(HasFailure());
    Child& cli = StartCli({"check-board", "--target", topo_->board_ip()});
    EXPECT_EQ(Finish(cli), kExitOk) << cli.out() << cli.err();
    StopBoard(board);
    const std::string out = cli.out();
    EXPECT_NE(out.find("Board check of " + topo_->board_ip() + ", UDP port 32222"), std::string::npos) << out;
    EXPECT_NE(out.find(" 1  PASS  Answers the PC's CONNECT with a CONNECT."), std::string::npos) << out;
    EXPECT_NE(out.find("N/A   Numbers its own DATA from 0"), std::string::npos) << out;
    EXPECT_NE(out.find("the board sent no DATA of its own"), std::string::npos) << out;
    EXPECT_NE(out.find("PASSED: 17 passed, 0 failed, 5 not applicable.\n"), std::string::npos) << out;
}

struct BrokenCase {
    const char* mode;
    const char* fails;
    const char* needs_failed = "";         // a rule that needs what the failed one did not give: n/a
    const char* board_timer_ms = nullptr;  // for the check; its own default when null
    // The extensions' rows the same fault breaks, separated by spaces (board-sim announces them).
    const char* ext_fails = "";
};

bool Lists(const char* list, const std::string& id) {
    const std::string words = std::string(" ") + list + " ";
    return words.find(" " + id + " ") != std::string::npos;
}

void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.mode; }

std::string NameOf(const char* text) {
    std::string name = text;
    name.erase(std::remove_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(ch); }), name.end());
    return name;
}

class BoardCheckBroken : public BoardCheckNet, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BoardCheckBroken, FailsExactlyItsRule) {
    const BrokenCase c = GetParam();
    std::vector<std::string> board_args = kBoardSends;
    board_args.insert(board_args.end(), {"--break", c.mode});
    Child& board = StartBoard(board_args);
    ASSERT_FALSE(HasFailure());
    std::string out, err;
    std::vector<std::string> check_args;
    if (c.board_timer_ms) check_args = {"--board-timer-ms", c.board_timer_ms};
    EXPECT_EQ(Check(check_args, out, err), kExitFailed) << out << err;
    StopBoard(board);
    const Json report = Parse(out);
    const auto rules = RuleResults(report);
    ASSERT_EQ(rules.count(c.fails), 1u) << out;
    for (const auto& [id, result] : rules)
        EXPECT_EQ(result, id == c.fails || Lists(c.ext_fails, id) ? "fail"
                          : id == c.needs_failed                  ? "n/a"
                          : IsExtensionRow(id)                    ? kBoardSimExtensions
                                                                  : "pass")
            << id << "\n"
            << out;
    EXPECT_EQ(report["result"], "failed");
    // The failure comes with the datagrams around it and what was expected.
    for (const auto& row : report["rules"]) {
        if (row["id"] != c.fails) continue;
        // value(): a row without the key (an inconclusive one) fails here; the
        // const operator[] would abort the process and leave the namespaces behind.
        EXPECT_FALSE(row.value("expected", std::string()).empty()) << row;
        EXPECT_FALSE(row.value("datagrams", Json::array()).empty()) << row;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, BoardCheckBroken,
    ::testing::Values(BrokenCase{"ack-every-packet", "ack-flagged", "", nullptr, "ext-end-report"},
                      BrokenCase{"never-resend", "resend-on-gap", "resend-repeated", nullptr, "ext-selective-list"},
                      BrokenCase{"resend-wrong-number", "resend-on-gap"},
                      BrokenCase{"ack-duplicate", "ignores-duplicate"},
                      BrokenCase{"no-disconnect-answer", "disconnect-answer", "", nullptr, "ext-disconnect-tags"},
                      BrokenCase{"data-from-one", "board-data-from-zero"},
                      // Goes back for a RESEND only when its own timer fires.
                      BrokenCase{"resend-only-on-timer", "board-goes-back"},
                      // Never asks again while a hole in the PC's data stays open;
                      // its timers run every 200 ms, so 1 s is long enough to wait.
                      BrokenCase{"no-receive-timer", "resend-repeated", "", "1000"},
                      BrokenCase{"no-last-flag", "board-flags-last"}),
    [](const auto& info) { return NameOf(info.param.mode); });

// No answer at all: one verdict saying what the path told, within the time the
// check announced for it, and no rule passed or failed.
struct NoAnswerCase {
    const char* name;
    bool board_runs;                      // board-sim listens on the port
    std::vector<std::string> board_args;  // with these options
    std::vector<std::string> check_args;  // given to the check
    bool absent_target;                   // aimed at an address no host has
    std::set<std::string> reasons;        // what the verdict may say
};

void PrintTo(const NoAnswerCase& c, std::ostream* os) { *os << c.name; }

class BoardCheckNoAnswer : public BoardCheckNet, public ::testing::WithParamInterface<NoAnswerCase> {};

TEST_P(BoardCheckNoAnswer, OneVerdictWithinTheAnnouncedTime) {
    const NoAnswerCase& c = GetParam();
    Child* board = c.board_runs ? &StartBoard(c.board_args) : nullptr;
    ASSERT_FALSE(HasFailure());
    std::string out, err;
    EXPECT_EQ(Check(c.check_args, out, err, c.absent_target ? AbsentAddress() : std::string{}), kExitFailed)
        << out << err;
    if (board) StopBoard(*board);
    const Json report = Parse(out);
    ASSERT_TRUE(report.contains("no_answer")) << out;
    EXPECT_EQ(c.reasons.count(report["no_answer"]["reason"]), 1u) << out;
    EXPECT_FALSE(report["no_answer"]["check"].empty()) << out;
    // A board that takes datagrams but never answers the CONNECT is silent as well.
    if (report["no_answer"]["reason"] == "host-silent") {
        const auto& items = report["no_answer"]["check"];
        EXPECT_TRUE(std::any_of(items.begin(), items.end(), [](const Json& item) {
            return item.get<std::string>().rfind("the CONNECT", 0) == 0;
        })) << out;
    }
    EXPECT_EQ(report["result"], "failed");
    for (const auto& [id, result] : RuleResults(report)) EXPECT_EQ(result, "n/a") << id << "\n" << out;
    const long long announced = AnnouncedNoAnswerMs(err);
    ASSERT_GT(announced, 0) << err;
    EXPECT_LE(report["elapsed_ms"].get<long long>(), announced) << out;
    // A closed port is reported by the kernel at once: the check does not wait out an answer time.
    if (c.reasons == std::set<std::string>{"nothing-listens"}) {
        EXPECT_LT(report["elapsed_ms"].get<long long>(), 5000) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, BoardCheckNoAnswer,
    ::testing::Values(
        NoAnswerCase{"no listener", false, {}, {"--answer-ms", "5000"}, false, {"nothing-listens"}},
        NoAnswerCase{"wrong port", true, {}, {"--port", "32223", "--answer-ms", "5000"}, false, {"nothing-listens"}},
        // No ARP answer: the kernel may report the host unreachable before the tries are over.
        NoAnswerCase{"absent host", false, {}, {}, true, {"host-silent", "no-host"}},
        NoAnswerCase{"silent board", true, {"--break", "silent"}, {}, false, {"host-silent"}}),
    [](const auto& info) { return NameOf(info.param.name); });

// Loss both ways is not a protocol fault: exchanges are repeated, no rule fails.
struct LossyCase {
    const char* name;
    std::vector<std::string> faults;
};

void PrintTo(const LossyCase& c, std::ostream* os) { *os << c.name; }

class BoardCheckLossy : public BoardCheckNet, public ::testing::WithParamInterface<LossyCase> {};

TEST_P(BoardCheckLossy, CorrectBoardNeverFails) {
    std::vector<std::string> board_args = kBoardSends;
    board_args.insert(board_args.end(), GetParam().faults.begin(), GetParam().faults.end());
    Child& board = StartBoard(board_args);
    ASSERT_FALSE(HasFailure());
    std::string out, err;
    EXPECT_EQ(Check({}, out, err), kExitOk) << out << err;
    StopBoard(board);
    const Json report = Parse(out);
    EXPECT_EQ(report["result"], "ok") << out;
    // Lost datagrams may leave a rule undecided, never failed or not applicable.
    for (const auto& [id, result] : RuleResults(report))
        EXPECT_TRUE(result == "pass" || result == "inconclusive" ||
                    (IsExtensionRow(id) && result == kBoardSimExtensions))
            << id << "\n"
            << out;
    EXPECT_LE(report["elapsed_ms"].get<long long>(), AnnouncedMs(err)) << out;
    // The link did lose datagrams.
    const std::string dropped = BoardField(board.out(), "dropped");
    EXPECT_FALSE(dropped.empty() || dropped == "0") << board.out();
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, BoardCheckLossy,
    ::testing::Values(
        LossyCase{"loss3seed1", {"--drop", "3", "--faults-both", "--seed", "1"}},
        LossyCase{"loss3seed2", {"--drop", "3", "--faults-both", "--seed", "2"}},
        LossyCase{"loss3seed3", {"--drop", "3", "--faults-both", "--seed", "3"}},
        LossyCase{"loss3seed4", {"--drop", "3", "--faults-both", "--seed", "4"}},
        LossyCase{"mixedseed5", {"--drop", "3", "--dup", "1", "--reorder", "1", "--faults-both", "--seed", "5"}},
        LossyCase{"mixedseed6", {"--drop", "3", "--dup", "1", "--reorder", "1", "--faults-both", "--seed", "6"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BoardCheckNet, PlainEchoingBoardIsRecognised) {
    Child& board = StartBoard({"--mode", "plain", "--echo"});
    ASSERT_FALSE(HasFailure());
    std::string out, err;
    EXPECT_EQ(Check({}, out, err), kExitFailed) << out << err;
    Child& cli = StartCli({"check-board", "--target", topo_->board_ip()});
    EXPECT_EQ(Finish(cli), kExitFailed) << cli.out() << cli.err();
    StopBoard(board);
    const Json report = Parse(out);
    ASSERT_TRUE(report.contains("wrong_mode")) << out;
    EXPECT_EQ(report["wrong_mode"]["reason"], "echoes") << out;
    for (const auto& [id, result] : RuleResults(report)) EXPECT_EQ(result, "n/a") << id << "\n" << out;
    const std::string text = cli.out();
    EXPECT_NE(text.find("The board echoes: is it in plain mode?"), std::string::npos) << text;
    EXPECT_NE(text.find("FAILED: the board is not in the reliable mode."), std::string::npos) << text;
    EXPECT_EQ(text.find("PASS"), std::string::npos) << text;
}

// The PC's own address: nothing goes out (it would come back to the check's own
// socket, which took it for an echoing board), and the verdict says why.
TEST_F(BoardCheckNet, OwnAddressGetsItsOwnVerdict) {
    for (const std::string& target : {topo_->pc_ip(), std::string("127.0.0.1")}) {
        SCOPED_TRACE(target);
        std::string out, err;
        EXPECT_EQ(Check({}, out, err, target), kExitFailed) << out << err;
        const Json report = Parse(out);
        ASSERT_TRUE(report.contains("no_answer")) << out;
        EXPECT_EQ(report["no_answer"]["reason"], "own-address") << out;
        EXPECT_NE(report["no_answer"]["detail"].get<std::string>().find(target + " is this PC's own address"),
                  std::string::npos)
            << out;
        EXPECT_FALSE(report.contains("wrong_mode")) << out;
        for (const auto& [id, result] : RuleResults(report)) EXPECT_EQ(result, "n/a") << id << "\n" << out;
    }
}

// Failures before the check starts are one JSON object too, with a reason.
TEST_F(BoardCheckNet, EveryFailureIsOneJsonObject) {
    std::string out, err;
    EXPECT_EQ(Check({}, out, err, "no.such.host.invalid"), 2) << out << err;
    Json report = Parse(out);
    EXPECT_EQ(report["command"], "check-board") << out;
    EXPECT_EQ(report["result"], "failed") << out;
    EXPECT_EQ(report["reason"], "bad-target") << out;
    EXPECT_NE(err.find("cannot resolve"), std::string::npos) << err;

    // Another program holds the port.
    Child& holder = StartCli({"--target", topo_->board_ip(), "--mode", "plain", "--timeout", "30", "receive", "-o",
                              File("held.bin").string()});
    ASSERT_TRUE(WaitUntilListening(holder)) << holder.err();
    EXPECT_EQ(Check({}, out, err), kExitFailed) << out << err;
    holder.Signal(SIGTERM);
    Finish(holder);
    report = Parse(out);
    EXPECT_EQ(report["command"], "check-board") << out;
    EXPECT_EQ(report["result"], "failed") << out;
    EXPECT_EQ(report["reason"], "socket") << out;
    EXPECT_NE(report["message"].get<std::string>().find("cannot bind UDP port 32222"), std::string::npos) << out;
    EXPECT_EQ(report["port"], kPort) << out;
}

TEST_F(BoardCheckNet, LongRunSeesTheBoardsNumbersWrap) {
    // 4-byte packets: more than 65,536 of them in one connection.
    Child& board = StartBoard({"--send-random", "320000", "--length", "4", "--keep-connection"});
    ASSERT_FALSE(HasFailure());
    std::string out, err;
    EXPECT_EQ(Check({"--long"}, out, err), kExitOk) << out << err;
    StopBoard(board);
    const auto rules = RuleResults(Parse(out));
    ASSERT_EQ(rules.count("board-wraps"), 1u) << out;
    EXPECT_EQ(rules.at("board-wraps"), "pass") << out;
    EXPECT_NE(err.find("long run"), std::string::npos) << err;
}

}  // namespace
