// The Verilog core against the real program: hdl-board (the core built by
// Verilator, behind board-sim's socket loop) in the board's namespace,
// fpga-komunikace-cli in the PC's. check-board passes every rule, also over a
// lossy link; files go both ways, both modes, byte for byte, with faults on
// every datagram type both ways and past the 65,535 -> 0 wrap. The core's
// jumbo build does the same with 9000-byte DATA.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "cli_test_support.h"
#include "seeded_random.h"

namespace {

using namespace clitest;
using Json = nlohmann::json;

constexpr int kExitOk = 0;

std::map<std::string, std::string> RuleResults(const std::string& out) {
    std::map<std::string, std::string> results;
    const Json report = Json::parse(out.substr(0, out.find('\n')), nullptr, /*allow_exceptions=*/false);
    if (!report.is_object() || !report.contains("rules")) return results;
    for (const auto& row : report.at("rules")) results[row.at("id")] = row.at("result");
    return results;
}

class HdlBoard : public CliNetTest {
protected:
    int Check(std::vector<std::string> extra, std::string& out) {
        std::vector<std::string> args{"check-board", "--target", topo_->board_ip(), "--json"};
        args.insert(args.end(), extra.begin(), extra.end());
        Child& cli = StartCli(args);
        const int status = Finish(cli);
        out = cli.out();
        return status;
    }
    void Stop(Child& board) {
        board.Signal(SIGTERM);
        Finish(board);
    }
};

struct CheckCase {
    const char* name;
    std::vector<std::string> board;  // hdl-board's job and faults
    std::vector<std::string> check;  // check-board's options
    std::size_t rules;
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class HdlBoardCheck : public HdlBoard, public ::testing::WithParamInterface<CheckCase> {};

// The board sends data of its own, more than a window of it, so the rules
// about its data apply too: every rule passes, none is n/a.
TEST_P(HdlBoardCheck, PassesEveryRule) {
    const CheckCase& c = GetParam();
    Child& board = StartBoard(c.board);
    ASSERT_FALSE(HasFailure());
    std::string out;
    EXPECT_EQ(Check(c.check, out), kExitOk) << out;
    Stop(board);
    const auto rules = RuleResults(out);
    EXPECT_EQ(rules.size(), c.rules) << out;
    // It announces no extensions: their rows are n/a.
    for (const auto& [id, result] : rules)
        EXPECT_EQ(result, id.rfind("ext-", 0) == 0 ? "n/a" : "pass") << id << "\n" << out;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, HdlBoardCheck,
    ::testing::Values(
        CheckCase{"Short", {"--send-random", "200000", "--keep-connection"}, {}, 22},
        // 4-byte packets: more than 65,536 of them in one connection, so the numbers wrap.
        CheckCase{"Long", {"--send-random", "320000", "--length", "4", "--keep-connection"}, {"--long"}, 23},
        // The jumbo build, its DATA of 9000 bytes, at the window its resource figures are for: a window
        // of them is 144 KB (64, 576 KB, outgrows the socket buffers: DATA then wait there while the
        // board's timer runs, and a slow PC, as under AddressSanitizer, sees the timer's go-back first).
        CheckCase{"Jumbo",
                  {"--send-random", "400000", "--jumbo-length", "8996", "--window", "16", "--keep-connection"},
                  {},
                  22}),
    [](const auto& info) { return std::string(info.param.name); });

class HdlBoardCheckLossy : public HdlBoard, public ::testing::WithParamInterface<CheckCase> {};

// Lost datagrams both ways may leave a rule undecided, never failed.
TEST_P(HdlBoardCheckLossy, CorrectBoardNeverFails) {
    const CheckCase& c = GetParam();
    Child& board = StartBoard(c.board);
    ASSERT_FALSE(HasFailure());
    std::string out;
    EXPECT_EQ(Check(c.check, out), kExitOk) << out;
    Stop(board);
    const auto rules = RuleResults(out);
    EXPECT_EQ(rules.size(), c.rules) << out;
    for (const auto& [id, result] : rules)
        EXPECT_TRUE(id.rfind("ext-", 0) == 0 ? result == "n/a" : result == "pass" || result == "inconclusive")
            << id << "\n"
            << out;
    const std::string dropped = BoardField(board.out(), "dropped");
    EXPECT_FALSE(dropped.empty() || dropped == "0") << board.out();
}

INSTANTIATE_TEST_SUITE_P(Seeds, HdlBoardCheckLossy,
                         ::testing::Values(CheckCase{"loss3seed1",
                                                     {"--send-random", "200000", "--keep-connection", "--drop", "3",
                                                      "--faults-both", "--seed", "1"},
                                                     {},
                                                     22},
                                           CheckCase{"mixedseed5",
                                                     {"--send-random", "200000", "--keep-connection", "--drop", "3",
                                                      "--dup", "1", "--reorder", "1", "--faults-both", "--seed", "5"},
                                                     {},
                                                     22}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FileCase {
    const char* name;
    bool to_board;
    const char* mode;
    std::size_t bytes;
    std::size_t length;               // packet length on the sending side
    std::vector<std::string> faults;  // at the board, both directions
    bool jumbo = false;               // the core's jumbo build; `length` is then the PC's or --jumbo-length
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class HdlBoardFile : public HdlBoard, public ::testing::WithParamInterface<FileCase> {};

// Every datagram type, both ways: dropped, duplicated, reordered, a share delayed by 5 ms.
std::vector<std::string> Faults(const char* percent) {
    return {"--faults-both", "--drop",  percent, "--dup",      percent, "--reorder",
            percent,         "--delay", percent, "--delay-ms", "5"};
}

TEST_P(HdlBoardFile, ArrivesByteForByte) {
    const FileCase& c = GetParam();
    const std::string n = std::to_string(c.bytes);
    const std::string length = std::to_string(c.length);
    const Bytes data = boardsim::SeededBytes(71, c.bytes);
    if (c.to_board) {
        WriteBytes(File("in.bin"), data);
        std::vector<std::string> args{"--mode",         c.mode, "--seed", "71",
                                      "--expect-bytes", n,      "--save", File("out.bin").string()};
        if (c.jumbo) args.insert(args.end(), {"--jumbo-length", "8996"});
        args.insert(args.end(), c.faults.begin(), c.faults.end());
        Child& board = StartBoard(args);
        ASSERT_FALSE(HasFailure());
        Child& cli = StartCli({"send", File("in.bin").string(), "--target", topo_->board_ip(), "--mode", c.mode,
                               "--packet-length", length, "--json"});
        EXPECT_EQ(Finish(cli), kExitOk) << cli.out() << cli.err();
        EXPECT_EQ(Finish(board), kExitOk) << board.out() << board.err().substr(0, 4000);
        EXPECT_TRUE(ReadBytes(File("out.bin")) == data) << "the board saved other bytes\n" << board.out();
        if (c.jumbo && c.faults.empty()) {
            // Fewer datagrams than 1496-byte payloads would need: the DATA were jumbo ones.
            EXPECT_LT(std::stoull("0" + BoardField(board.out(), "rx_datagrams")), c.bytes / 1496) << board.out();
        }
        if (!c.faults.empty()) {
            EXPECT_NE(BoardField(board.out(), "dropped"), "0") << board.out();
        }
    } else {
        Child& cli = StartCli({"receive", "-o", File("got.bin").string(), "--target", topo_->board_ip(), "--mode",
                               c.mode, "--bytes", n, "--json"});
        ASSERT_TRUE(WaitUntilListening(cli)) << cli.err();
        std::vector<std::string> args{
            "--mode", c.mode, "--send-random", n, "--seed", "71", c.jumbo ? "--jumbo-length" : "--length", length};
        if (std::string(c.mode) == "reliable") args.push_back("--connect");
        args.insert(args.end(), c.faults.begin(), c.faults.end());
        Child& board = StartBoard(args);
        ASSERT_FALSE(HasFailure());
        EXPECT_EQ(Finish(cli), kExitOk) << cli.out() << cli.err();
        // Without faults the board's job ends too: everything acknowledged, the
        // connection closed. With them the PC may close the connection right
        // after the last byte while its last ACK is lost: nothing on the wire
        // can then tell the board its data arrived, so only the PC's file is
        // judged (as the command line's receive tests judge board-sim), and
        // the board, which may wait for an ACK that never comes, is stopped.
        if (!c.faults.empty()) board.Signal(SIGTERM);
        const int board_exit = Finish(board);
        if (c.faults.empty()) {
            EXPECT_EQ(board_exit, kExitOk) << board.out() << board.err().substr(0, 4000);
        }
        EXPECT_TRUE(ReadBytes(File("got.bin")) == data) << "the PC saved other bytes\n" << board.out();
        if (c.jumbo) {
            // New DATA, the copies left out: fewer than 1495-byte payloads would need.
            const auto sent = std::stoull("0" + BoardField(board.out(), "tx_datagrams")) -
                              std::stoull("0" + BoardField(board.out(), "retransmitted"));
            EXPECT_LT(sent, c.bytes / 1495) << board.out();
        }
        if (!c.faults.empty()) {
            EXPECT_NE(BoardField(board.out(), "dropped"), "0") << board.out();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HdlBoardFile,
    ::testing::Values(FileCase{"ReliableToBoard", true, "reliable", 2'000'000, 1400, {}},
                      FileCase{"ReliableToBoardFaults", true, "reliable", 1'000'000, 1400, Faults("5")},
                      FileCase{"ReliableFromBoard", false, "reliable", 2'000'000, 1400, {}},
                      FileCase{"ReliableFromBoardFaults", false, "reliable", 1'000'000, 1400, Faults("5")},
                      // 70,000 packets of 16 bytes: the numbers wrap mid-file, both ways.
                      FileCase{"ToBoardPastTheWrap", true, "reliable", 70'000 * 16, 16, {}},
                      FileCase{"FromBoardPastTheWrap", false, "reliable", 70'000 * 16, 16, {}},
                      FileCase{"PlainToBoard", true, "plain", 300'000, 1000, {}},
                      FileCase{"PlainFromBoard", false, "plain", 300'000, 1000, {}},
                      // DATA of 9000 bytes, header included, both ways.
                      FileCase{"JumboToBoard", true, "reliable", 2'000'000, 9000, {}, true},
                      FileCase{"JumboToBoardFaults", true, "reliable", 1'000'000, 9000, Faults("5"), true},
                      FileCase{"JumboFromBoard", false, "reliable", 2'000'000, 8996, {}, true},
                      FileCase{"JumboFromBoardFaults", false, "reliable", 1'000'000, 8996, Faults("5"), true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
