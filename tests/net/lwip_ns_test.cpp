// The board kit on a real embedded stack: lwip-board (board-sim's job, the
// board kit's library and its lwIP adapter, lwIP over a TAP device) in the
// board's namespace, whose kernel has no address on the link, and
// fpga-komunikace-cli in the PC's. What the program sees of the board here
// comes from lwIP: its ARP, its ICMP, its UDP. The transfers both ways, both
// modes, with faults and past the wrap, run in e2e_lwip_ns_tests.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "cli_test_support.h"

namespace {

using namespace clitest;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;

// rule id -> pass, fail or n/a, from check-board's JSON report.
std::map<std::string, std::string> RuleResults(const std::string& json) {
    std::map<std::string, std::string> out;
    const nlohmann::json report = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
    if (!report.is_object() || !report.contains("rules")) return out;
    for (const auto& row : report.at("rules")) out[row.at("id")] = row.at("result");
    return out;
}

class LwipBoard : public CliNetTest {
protected:
    netns::TopologyOptions Topo() const override {
        netns::TopologyOptions o;
        o.board_tap = true;
        return o;
    }

    // lwip-board on the TAP device with lwIP at the board's address; returns once it listens.
    Child& StartLwipBoard(std::vector<std::string> args) {
        std::vector<std::string> argv{"ip",
                                      "netns",
                                      "exec",
                                      topo_->board(),
                                      LWIP_BOARD,
                                      "--tap",
                                      "fktap",
                                      "--bind",
                                      topo_->board_ip(),
                                      "--prefix-length",
                                      std::to_string(topo_->prefix_len()),
                                      "--pc",
                                      topo_->pc_ip(),
                                      "--verbose",
                                      "--timeout",
                                      kBoardLimitSeconds};
        argv.insert(argv.end(), args.begin(), args.end());
        Child& c = *children_.emplace_back(std::make_unique<Child>());
        EXPECT_TRUE(c.Start(argv)) << c.command();
        EXPECT_TRUE(c.WaitForError("listening on", Clock::now() + std::chrono::seconds(30)))
            << "lwip-board did not start:\n"
            << c.err();
        return c;
    }

    void Stop(Child& board) {
        board.Signal(SIGTERM);
        Finish(board);
    }

    // check-board at the board; its exit status, its JSON report in `out`.
    int Check(std::vector<std::string> extra, std::string& out) {
        std::vector<std::string> args{"check-board", "--target", topo_->board_ip(), "--json"};
        args.insert(args.end(), extra.begin(), extra.end());
        Child& cli = StartCli(args);
        const int status = Finish(cli);
        out = cli.out() + cli.err();
        return status;
    }
};

// Standard output and error of `command` together, and its exit status.
std::pair<std::string, int> RunCaptured(const std::string& command) {
    std::string text;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return {text, -1};
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, p)) > 0;) text.append(chunk, n);
    const int status = ::pclose(p);
    return {text, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// lwip-board takes board-sim's options, but its help and usage errors name
// lwip-board: a user who types what they say gets the program they ran.
TEST(LwipBoardHelp, NamesLwipBoardNotBoardSim) {
    const auto [help, help_status] = RunCaptured(std::string(LWIP_BOARD) + " --help");
    EXPECT_EQ(help_status, kExitOk);
    EXPECT_EQ(help.rfind("Usage: lwip-board ", 0), 0u) << help;
    EXPECT_NE(help.find("--tap NAME"), std::string::npos) << help;
    EXPECT_NE(help.find("lwip-board: result="), std::string::npos) << "the summary line it prints" << help;
    EXPECT_EQ(help.find("board-sim --"), std::string::npos) << help;
    EXPECT_EQ(help.find("board-sim:"), std::string::npos) << help;
    const auto [usage, usage_status] = RunCaptured(std::string(LWIP_BOARD) + " --pc 127.0.0.1");
    EXPECT_EQ(usage_status, 2) << usage;
    EXPECT_NE(usage.find("Try 'lwip-board --help'"), std::string::npos) << usage;
}

TEST_F(LwipBoard, PingIsAnsweredByLwipItself) {
    Child& board = StartLwipBoard({});
    ASSERT_FALSE(HasFailure());
    Child& ok = StartCli({"ping", topo_->board_ip(), "--count", "3", "--json"});
    EXPECT_EQ(Finish(ok), kExitOk) << ok.out() << ok.err();
    EXPECT_EQ(JsonField(ok.out(), "received"), "3") << ok.out();
    // Without lwIP nobody has the address: the board namespace's kernel does not answer.
    Stop(board);
    Child& lost = StartCli({"ping", topo_->board_ip(), "--count", "1", "--json"});
    EXPECT_EQ(Finish(lost), kExitFailed) << lost.out() << lost.err();
    EXPECT_EQ(JsonField(lost.out(), "received"), "0") << lost.out();
}

struct CheckCase {
    const char* name;
    std::vector<std::string> board;  // lwip-board's job
    std::vector<std::string> check;  // check-board's options
    std::size_t rules;
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class LwipBoardCheck : public LwipBoard, public ::testing::WithParamInterface<CheckCase> {};

// The board sends data of its own after every connection, more than a window
// of it, so the rules about its data apply too: every rule passes, none is n/a.
TEST_P(LwipBoardCheck, PassesEveryRule) {
    const CheckCase& c = GetParam();
    Child& board = StartLwipBoard(c.board);
    ASSERT_FALSE(HasFailure());
    std::string out;
    EXPECT_EQ(Check(c.check, out), kExitOk) << out;
    Stop(board);
    const auto rules = RuleResults(out.substr(0, out.find('\n')));  // the report, without the log after it
    EXPECT_EQ(rules.size(), c.rules) << out;
    for (const auto& [id, result] : rules) EXPECT_EQ(result, "pass") << id << "\n" << out;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, LwipBoardCheck,
    ::testing::Values(CheckCase{"Short", {"--send-random", "200000", "--keep-connection"}, {}, 22},
                      // 4-byte packets: more than 65,536 of them in one connection, so the numbers wrap.
                      CheckCase{
                          "Long", {"--send-random", "320000", "--length", "4", "--keep-connection"}, {"--long"}, 23}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
