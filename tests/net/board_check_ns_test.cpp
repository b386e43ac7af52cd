// fpga-komunikace-cli check-board against board-sim between network
// namespaces: a correct board passes every rule, each --break mode fails
// exactly its own rule, a board that never answers is done with within the
// time the check announced, and the long run sees the numbers wrap.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "cli_test_support.h"

namespace {

using namespace clitest;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;

// The board sends data of its own after every connection, more than one window
// of it, and never runs out during the check, so the rules about its data apply.
const std::vector<std::string> kBoardSends = {"--send-random", "200000", "--keep-connection"};

// rule id -> pass, fail or n/a, from the JSON report.
std::map<std::string, std::string> RuleResults(const std::string& json) {
    std::map<std::string, std::string> out;
    const std::regex row("\\{\"id\":\"([^\"]+)\",\"rule\":\"(?:[^\"\\\\]|\\\\.)*\",\"result\":\"([^\"]+)\"");
    for (auto it = std::sregex_iterator(json.begin(), json.end(), row); it != std::sregex_iterator(); ++it)
        out[(*it)[1]] = (*it)[2];
    return out;
}

// The bound the check announced on standard error, in milliseconds; -1 when missing.
long long AnnouncedMs(const std::string& err) {
    std::smatch m;
    if (!std::regex_search(err, m, std::regex("This takes at most ([0-9]+)\\.([0-9]) s"))) return -1;
    return std::stoll(m[1]) * 1000 + std::stoll(m[2]) * 100;
}

class BoardCheckNet : public CliNetTest {
protected:
    // Runs the check at the board; its exit status.
    int Check(std::vector<std::string> extra, std::string& out, std::string& err) {
        std::vector<std::string> args{"check-board",         "--target", topo_->board_ip(), "--port",
                                      std::to_string(kPort), "--json"};
        args.insert(args.end(), extra.begin(), extra.end());
        Child& cli = StartCli(args);
        const int status = Finish(cli);
        out = cli.out();
        err = cli.err();
        return status;
    }

    void StopBoard(Child& board) {
        board.Signal(SIGTERM);
        Finish(board);
    }
};

TEST_F(BoardCheckNet, CorrectBoardPassesEveryRule) {
    Child& board = StartBoard(kBoardSends);
    ASSERT_FALSE(HasFailure());
    std::string out, err;
    EXPECT_EQ(Check({}, out, err), kExitOk) << out << err;
    StopBoard(board);
    const auto rules = RuleResults(out);
    EXPECT_GE(rules.size(), 13u) << out;
    for (const auto& [id, result] : rules) EXPECT_EQ(result, "pass") << id << "\n" << out;
    EXPECT_EQ(JsonField(out, "result"), "ok");
    EXPECT_EQ(JsonField(out, "failed"), "0");
    const long long announced = AnnouncedMs(err);
    ASSERT_GT(announced, 0) << err;
    EXPECT_LE(std::stoll(JsonField(out, "elapsed_ms")), announced) << out;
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
    EXPECT_NE(out.find("the board sent no DATA within"), std::string::npos) << out;
    EXPECT_NE(out.find("PASSED: 9 passed, 0 failed, 4 not applicable."), std::string::npos) << out;
}

struct BrokenCase {
    const char* mode;
    const char* fails;
};

void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.mode; }

class BoardCheckBroken : public BoardCheckNet, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BoardCheckBroken, FailsExactlyItsRule) {
    const BrokenCase c = GetParam();
    std::vector<std::string> board_args = kBoardSends;
    board_args.insert(board_args.end(), {"--break", c.mode});
    Child& board = StartBoard(board_args);
    ASSERT_FALSE(HasFailure());
    std::string out, err;
    EXPECT_EQ(Check({}, out, err), kExitFailed) << out << err;
    StopBoard(board);
    const auto rules = RuleResults(out);
    ASSERT_EQ(rules.count(c.fails), 1u) << out;
    for (const auto& [id, result] : rules) EXPECT_EQ(result, id == c.fails ? "fail" : "pass") << id << "\n" << out;
    EXPECT_EQ(JsonField(out, "result"), "failed");
    // The failure comes with the datagrams around it and what was expected.
    EXPECT_NE(out.find("\"expected\":\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"datagrams\":[\""), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Modes, BoardCheckBroken,
                         ::testing::Values(BrokenCase{"ack-every-packet", "ack-flagged"},
                                           BrokenCase{"never-resend", "resend-on-gap"},
                                           BrokenCase{"resend-wrong-number", "resend-on-gap"},
                                           BrokenCase{"ack-duplicate", "ignores-duplicate"},
                                           BrokenCase{"no-disconnect-answer", "disconnect-answer"},
                                           BrokenCase{"data-from-one", "board-data-from-zero"}),
                         [](const auto& info) {
                             std::string name = info.param.mode;
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

TEST_F(BoardCheckNet, BoardThatNeverAnswersIsDoneWithInTheAnnouncedTime) {
    Child& board = StartBoard({"--break", "silent"});
    ASSERT_FALSE(HasFailure());
    const auto started = Clock::now();
    std::string out, err;
    EXPECT_EQ(Check({"--answer-ms", "400", "--board-timer-ms", "800"}, out, err), kExitFailed) << out << err;
    const auto wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    StopBoard(board);
    const long long announced = AnnouncedMs(err);
    ASSERT_GT(announced, 0) << err;
    const long long elapsed = std::stoll(JsonField(out, "elapsed_ms"));
    EXPECT_LE(elapsed, announced) << out;
    // Every wait ran out, so most of the announced time was used.
    EXPECT_GE(elapsed, announced / 2) << out;
    // Starting the program in the namespace and binding its socket come on top.
    EXPECT_LE(wall_ms, announced + 5000);
    const auto rules = RuleResults(out);
    EXPECT_EQ(rules.at("connect-answer"), "fail");
    EXPECT_EQ(rules.at("disconnect-answer"), "fail");
    EXPECT_EQ(rules.at("board-data-from-zero"), "n/a");
}

TEST_F(BoardCheckNet, LongRunSeesTheBoardsNumbersWrap) {
    // 4-byte packets: more than 65,536 of them in one connection.
    Child& board = StartBoard({"--send-random", "320000", "--length", "4", "--keep-connection"});
    ASSERT_FALSE(HasFailure());
    std::string out, err;
    EXPECT_EQ(Check({"--long"}, out, err), kExitOk) << out << err;
    StopBoard(board);
    const auto rules = RuleResults(out);
    ASSERT_EQ(rules.count("board-wraps"), 1u) << out;
    EXPECT_EQ(rules.at("board-wraps"), "pass") << out;
    EXPECT_NE(err.find("long run"), std::string::npos) << err;
}

}  // namespace
