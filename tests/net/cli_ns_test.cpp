// fpga-komunikace-cli against board-sim between network namespaces: both
// transfer modes with faults on the wire, receiving into a file, text, ping,
// the settings it takes, and the exit status a script relies on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cli_test_support.h"
#include "seeded_random.h"

namespace {

using namespace clitest;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Damage to DATA in both directions; connection control stays intact, since a
// duplicated or overtaking CONNECT resets the PC's numbering by design.
std::vector<std::string> FaultArgs(int percent) {
    if (percent == 0) return {};
    const std::string p = std::to_string(percent);
    return {"--faults-both", "--fault-data-only", "--drop", p, "--dup", p, "--reorder", p};
}

void Append(std::vector<std::string>& to, const std::vector<std::string>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// --- send --------------------------------------------------------------------------------

struct SendCase {
    const char* name;
    bool reliable;
    std::size_t bytes;
    int faults_percent;
    int packet_length;
};

void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

class CliSend : public CliNetTest, public ::testing::WithParamInterface<SendCase> {};

TEST_P(CliSend, FileArrivesWholeAndTheSummarySaysSo) {
    const SendCase c = GetParam();
    const std::uint64_t seed = 300 + c.bytes % 991 + static_cast<std::uint64_t>(c.faults_percent);
    const Bytes data = boardsim::SeededBytes(seed, c.bytes);
    WriteBytes(File("in.bin"), data);
    Config cfg;
    cfg.reliable = c.reliable;
    cfg.packet_length = c.packet_length;
    cfg.buffer_size = 32;
    cfg.block_size = 8;
    std::vector<std::string> board_args{
        "--save", File("out.bin").string(), "--seed", std::to_string(seed), "--probe-ms", "20"};
    // Nothing to wait for in an empty file: the board serves until it is told to stop.
    if (c.bytes != 0) Append(board_args, {"--expect-bytes", std::to_string(c.bytes)});
    if (!c.reliable) Append(board_args, {"--mode", "plain"});
    Append(board_args, FaultArgs(c.faults_percent));
    Child& board = StartBoard(board_args);
    ASSERT_FALSE(HasFailure());
    Child& cli = StartCli({"send", File("in.bin").string(), "--config", WriteConfig(cfg), "--json"});

    EXPECT_EQ(Finish(cli), kExitOk) << cli.out() << cli.err();
    if (c.bytes == 0) board.Signal(SIGTERM);
    EXPECT_EQ(Finish(board), 0) << board.out() << board.err();
    const std::string out = cli.out();
    EXPECT_EQ(JsonField(out, "result"), "ok") << out;
    EXPECT_EQ(JsonField(out, "mode"), c.reliable ? "reliable" : "plain");
    EXPECT_EQ(JsonField(out, "bytes"), std::to_string(c.bytes));
    EXPECT_TRUE(ReadBytes(File("out.bin")) == data) << "the board saved other bytes than the file holds";
    if (c.faults_percent > 0) {
        EXPECT_NE(BoardField(board.out(), "dropped"), "0") << "no fault was injected";
    }
    if (!c.reliable) {
        const std::size_t payload = static_cast<std::size_t>(c.packet_length);
        EXPECT_EQ(JsonField(out, "datagrams_sent"), std::to_string((c.bytes + payload - 1) / payload));
    }
    // The history log goes to standard error, the summary alone to standard output.
    EXPECT_NE(cli.err().find("Soubor odeslán za "), std::string::npos) << cli.err();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

INSTANTIATE_TEST_SUITE_P(Modes, CliSend,
                         ::testing::Values(SendCase{"ReliableEmpty", true, 0, 0, 850},
                                           SendCase{"ReliableSmall", true, 8460, 0, 850},
                                           SendCase{"ReliableMegabyte", true, 1'000'000, 0, 1400},
                                           SendCase{"ReliableSmallFaults20", true, 8460, 20, 850},
                                           SendCase{"ReliableMegabyteFaults5", true, 1'000'000, 5, 1400},
                                           SendCase{"ReliableMegabyteFaults20", true, 1'000'000, 20, 1400},
                                           SendCase{"PlainSmall", false, 10'001, 0, 1000},
                                           SendCase{"PlainLarge", false, 300'000, 0, 1472},
                                           // Longer than the veth's MTU takes unfragmented (1472):
                                           // the kernel will not segment them, they go one by one.
                                           SendCase{"ReliableLongerThanTheMtu", true, 300'000, 0, 1500},
                                           SendCase{"PlainLongerThanTheMtu", false, 300'000, 0, 1500}),
                         [](const auto& info) { return std::string(info.param.name); });

// Plain mode has no acknowledgement: the tool cannot see loss on the way, so
// it succeeds and counts the datagrams it sent, which a script can compare
// with what the board reports.
TEST_F(CliNetTest, PlainSendUnderLossCountsWhatWentOut) {
    constexpr std::size_t kBytes = 100'000;
    WriteBytes(File("in.bin"), boardsim::SeededBytes(41, kBytes));
    Child& board =
        StartBoard({"--mode", "plain", "--in-drop", "20", "--seed", "41", "--expect-bytes", std::to_string(kBytes)});
    ASSERT_FALSE(HasFailure());
    Child& cli = StartCli({"send", File("in.bin").string(), "--target", topo_->board_ip(), "--mode", "plain",
                           "--packet-length", "1000", "--json"});
    EXPECT_EQ(Finish(cli), kExitOk) << cli.out() << cli.err();
    board.Signal(SIGTERM);
    Finish(board);
    EXPECT_EQ(JsonField(cli.out(), "datagrams_sent"), "100") << cli.out();
    const std::string received = BoardField(board.out(), "rx_datagrams");
    ASSERT_FALSE(received.empty()) << board.out();
    EXPECT_LT(std::stoi(received), 100) << "the board lost nothing: the fault was not injected";
}

// --- failures a script must see as exit status 1 -------------------------------------------

struct FailureCase {
    const char* name;
    std::vector<std::string> board_args;  // empty: no board at all
    std::vector<std::string> cli_args;    // after the file or text
    const char* reason;
    const char* message = nullptr;  // the summary's history line, where one says why
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class CliFailure : public CliNetTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CliFailure, ExitsWithOneAndNamesTheReason) {
    const FailureCase& c = GetParam();
    WriteBytes(File("in.bin"), boardsim::SeededBytes(3, 50'000));
    if (!c.board_args.empty()) {
        StartBoard(c.board_args);
        ASSERT_FALSE(HasFailure());
    }
    std::vector<std::string> args{"--target", topo_->board_ip(), "--mode", "reliable",
                                  "--json",   "--reply-timeout", "1"};
    Append(args, c.cli_args);
    Child& cli = StartCli(args);
    EXPECT_EQ(Finish(cli), kExitFailed) << cli.out() << cli.err();
    EXPECT_EQ(JsonField(cli.out(), "result"), "failed") << cli.out();
    EXPECT_EQ(JsonField(cli.out(), "reason"), c.reason) << cli.out();
    EXPECT_NE(cli.err().find("fpga-komunikace-cli: "), std::string::npos) << "no message for the user";
    if (c.message) {
        EXPECT_EQ(JsonField(cli.out(), "message"), c.message) << cli.out();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliFailure,
    ::testing::Values(
        FailureCase{"SendWithoutBoard", {}, {"send", "in.bin"}, "no-connection"},
        // The board connects but loses every DATA: the transfer can never end.
        FailureCase{"SendIntoBlackHole",
                    {"--expect-bytes", "50000", "--in-drop", "100", "--fault-data-only", "--probe-ms", "20"},
                    {"send", "in.bin", "--timeout", "2"},
                    "timeout"},
        FailureCase{"TextWithoutBoard", {}, {"text", "ahoj"}, "no-connection"},
        // The board never gets the text, so no ACK comes.
        FailureCase{"TextNeverAcknowledged",
                    {"--in-drop", "100", "--fault-data-only", "--probe-ms", "10000"},
                    {"text", "ahoj"},
                    "no-ack"},
        FailureCase{"ReceiveTooLittle", {}, {"receive", "--bytes", "100", "--timeout", "1", "-o", "q.bin"}, "timeout"},
        // A board left in plain mode with echo sends back the CONNECT (taken as
        // its answer), then the PC's own DATA: the PC must not acknowledge itself.
        FailureCase{"SendToABoardThatEchoes",
                    {"--mode", "plain", "--echo"},
                    {"send", "in.bin"},
                    "board-echoes",
                    "Chyba! FPGA posílá zpět datagramy, které mu PC poslalo: není nastaveno na UDP přenos?"},
        FailureCase{"TextToABoardThatEchoes",
                    {"--mode", "plain", "--echo"},
                    {"text", "ahoj"},
                    "board-echoes",
                    "Chyba! FPGA posílá zpět datagramy, které mu PC poslalo: není nastaveno na UDP přenos?"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- usage errors: exit status 2 before anything is sent ---------------------------------------

struct UsageCase {
    const char* name;
    std::vector<std::string> args;  // "FILE": a readable file the test makes
    const char* message;            // a piece of the message on standard error
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class CliUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(CliUsage, ExitsWithTwoAndExplains) {
    const UsageCase& c = GetParam();
    // Every case names a loopback target, so even a tool that went ahead would
    // send nowhere but to this machine; none may get that far.
    std::vector<std::string> argv{CLI_TOOL, "--target", "127.0.0.1", "--port", "9", "--reply-timeout", "0.2"};
    // A file of the test's own: a minimal system has no file every machine holds.
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("fk-cli-usage-" + std::to_string(::getpid()) + ".txt");
    WriteBytes(file, ToBytes("ahoj"));
    for (std::string a : c.args) argv.push_back(a == "FILE" ? file.string() : a);
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "text");
        std::vector<std::string> run = argv;
        if (json) run.push_back("--json");
        Child cli;
        ASSERT_TRUE(cli.Start(run));
        EXPECT_EQ(cli.Wait(Clock::now() + kRunLimit), kExitUsage) << cli.out() << cli.err();
        EXPECT_NE(cli.err().find(c.message), std::string::npos) << cli.err();
        if (json) {
            // A script reading the summary finds one, with the reason.
            EXPECT_EQ(JsonField(cli.out(), "result"), "failed") << cli.out();
            EXPECT_FALSE(JsonField(cli.out(), "reason").empty()) << cli.out();
        } else {
            EXPECT_EQ(cli.out(), "") << "a usage error printed a summary";
        }
    }
    std::filesystem::remove(file);
}

const std::string kLongText(1497, 'x');

INSTANTIATE_TEST_SUITE_P(
    Cases, CliUsage,
    ::testing::Values(
        UsageCase{"NoCommand", {}, "A subcommand is required"},
        UsageCase{"UnknownOption", {"send", "FILE", "--speed", "9"}, "--speed"},
        UsageCase{"PortOutOfRange", {"--port", "70000", "ping", "127.0.0.1"}, "--port: Value 70000 not in range"},
        UsageCase{"ModeUnknown", {"--mode", "fast", "text", "x"}, "--mode"},
        UsageCase{"PortNotANumber", {"--port", "abc", "text", "x"}, "--port"},
        UsageCase{"FileMissing", {"send", "/nonexistent/file"}, "File does not exist"},
        UsageCase{"ConfigMissing", {"--config", "/nonexistent/config.cfg", "text", "x"}, "--config"},
        UsageCase{"ReliableLengthTooShort",
                  {"--mode", "reliable", "--packet-length", "4", "send", "FILE"},
                  "packet length 4 is outside 5 to 9000"},
        UsageCase{"ReliableLengthPastAJumboFrame",
                  {"--mode", "reliable", "--packet-length", "9001", "send", "FILE"},
                  "packet length 9001 is outside 5 to 9000 bytes for reliable mode (above 1500 the board must take "
                  "jumbo datagrams)"},
        UsageCase{"ReceiveWithoutOutput", {"receive", "--count", "1"}, "--output"},
        UsageCase{"ReceiveWithoutEnd", {"receive", "-o", "/dev/null"}, "--count, --bytes or --timeout"},
        UsageCase{"ReceiveCountZero", {"receive", "--count", "0", "-o", "/dev/null"}, "--count"},
        UsageCase{"QueueSizeZero",
                  {"--queue-size", "0", "receive", "--count", "1", "-o", "/dev/null"},
                  "--queue-size: Value 0 not in range"},
        UsageCase{"PingCountTooHigh", {"ping", "127.0.0.1", "--count", "256"}, "--count"},
        UsageCase{"TextTooLongForOneDatagram",
                  {"--mode", "reliable", "text", kLongText},
                  "Text je příliš dlouhý: 1497 znaků (nejvýše 1496)."},
        UsageCase{"TargetUnresolvable",
                  {"--target", "no.such.host.invalid", "--mode", "plain", "text", "x"},
                  "cannot resolve the target address"},
        UsageCase{"FileIsAFolder", {"send", "/"}, "Is a directory"},
        UsageCase{"CountNegative", {"receive", "--count", "-1", "-o", "/dev/null"}, "--count"},
        UsageCase{
            "CountPastSixtyFourBits", {"receive", "--count", "18446744073709551616", "-o", "/dev/null"}, "--count"},
        UsageCase{"TimeoutNotANumber", {"--timeout", "nan", "text", "x"}, "--timeout"},
        UsageCase{"TimeoutInfinite", {"--timeout", "inf", "text", "x"}, "--timeout"},
        UsageCase{"PingUnresolvable", {"ping", "no.such.host.invalid"}, "cannot resolve"}),
    [](const auto& info) { return std::string(info.param.name); });

// Both tools make their setting options from one table: a value one refuses,
// the other refuses too, as a usage error that names the option. Neither gets
// as far as a socket.
TEST(CliSettingOptions, TheCliAndPcDriverRefuseTheSameValues) {
    const struct {
        std::vector<std::string> args;
        const char* option;
    } cases[] = {
        {{"--queue-size", "0"}, "--queue-size: Value 0 not in range"},
        {{"--port", "0"}, "--port: Value 0 not in range"},
        {{"--port", "65536"}, "--port: Value 65536 not in range"},
        {{"--packet-length", "65508"}, "--packet-length: Value 65508 not in range"},
        {{"--buffer-size", "0"}, "--buffer-size: Value 0 not in range"},
        {{"--block-size", "-1"}, "--block-size"},
        {{"--delay", "600001"}, "--delay: Value 600001 not in range"},
        {{"--mode", "fast"}, "--mode"},
        {{"--delay", "ten"}, "--delay"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        // A loopback target: a tool that went ahead would send nowhere but to this machine.
        std::vector<std::string> cli{CLI_TOOL, "--target", "127.0.0.1", "--port", "9"};
        cli.insert(cli.end(), c.args.begin(), c.args.end());
        cli.insert(cli.end(), {"text", "x"});
        std::vector<std::string> driver{PC_DRIVER, "--target", "127.0.0.1", "--port", "9"};
        driver.insert(driver.end(), c.args.begin(), c.args.end());
        driver.push_back("--connect");
        for (const auto& argv : {cli, driver}) {
            Child tool;
            ASSERT_TRUE(tool.Start(argv));
            EXPECT_EQ(tool.Wait(Clock::now() + kRunLimit), kExitUsage) << argv[0] << "\n" << tool.out() << tool.err();
            EXPECT_NE(tool.err().find(c.option), std::string::npos) << argv[0] << "\n" << tool.err();
        }
    }
}

// --- settings: the current folder's config.cfg, overridden by options -----------------------

TEST_F(CliNetTest, ConfigOfTheCurrentFolderIsReadAndOptionsOverrideIt) {
    constexpr std::size_t kBytes = 10'000;
    WriteBytes(File("in.bin"), boardsim::SeededBytes(17, kBytes));
    Config cfg;  // reliable, 104-byte datagrams: 97 packets if it were used as is
    cfg.packet_length = 104;
    WriteConfig(cfg, "config.cfg");
    Child& board = StartBoard({"--mode", "plain", "--save", File("out.bin").string(), "--expect-datagrams", "10"});
    ASSERT_FALSE(HasFailure());
    Child& cli = StartCli({"send", "in.bin", "--mode", "plain", "--packet-length", "1000", "--json"});
    EXPECT_EQ(Finish(cli), kExitOk) << cli.out() << cli.err();
    EXPECT_EQ(Finish(board), 0) << board.out();
    EXPECT_EQ(JsonField(cli.out(), "target"), topo_->board_ip()) << "the target did not come from ./config.cfg";
    EXPECT_EQ(JsonField(cli.out(), "datagrams_sent"), "10");
    EXPECT_EQ(BoardField(board.out(), "rx_datagrams"), "10");
    EXPECT_TRUE(ReadBytes(File("out.bin")) == boardsim::SeededBytes(17, kBytes));
}

// --- receive -------------------------------------------------------------------------------

struct ReceiveCase {
    const char* name;
    std::vector<std::string> board_args;
    std::vector<std::string> cli_args;
    std::function<Bytes()> expected;  // the file the tool must write
    const char* datagrams;            // the summary's count
};

void PrintTo(const ReceiveCase& c, std::ostream* os) { *os << c.name; }

class CliReceive : public CliNetTest, public ::testing::WithParamInterface<ReceiveCase> {};

TEST_P(CliReceive, WritesWhatWasAskedForIntoTheFile) {
    const ReceiveCase& c = GetParam();
    // The board sends text lines from a file when a case asks for `lines.txt`.
    WriteBytes(File("lines.txt"), ToBytes("first line\nsecond line\n\nend"));
    std::vector<std::string> cli_args{"--target", topo_->board_ip(), "--json", "--timeout",
                                      "120",      "receive",         "-o",     File("got.bin").string()};
    Append(cli_args, c.cli_args);
    Child& cli = StartCli(cli_args);
    // The tool must be listening before the board starts to send.
    ASSERT_TRUE(WaitUntilListening(cli)) << cli.err();
    std::vector<std::string> board_args = c.board_args;
    for (auto& a : board_args)
        if (a == "lines.txt") a = File("lines.txt").string();
    Child& board = StartBoard(board_args);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(Finish(cli), kExitOk) << cli.out() << cli.err();
    board.Signal(SIGTERM);
    Finish(board);
    EXPECT_EQ(JsonField(cli.out(), "result"), "ok") << cli.out();
    EXPECT_EQ(JsonField(cli.out(), "datagrams"), c.datagrams) << cli.out();
    const Bytes expected = c.expected();
    EXPECT_EQ(JsonField(cli.out(), "bytes_saved"), std::to_string(expected.size()));
    EXPECT_TRUE(ReadBytes(File("got.bin")) == expected) << "the file differs from what was asked for";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliReceive,
    ::testing::Values(
        // The board opens the connection and sends 2 MB through 20% faults.
        ReceiveCase{"ReliableBytesWithFaults",
                    {"--connect", "--send-random", "2000000", "--length", "1495", "--seed", "51", "--probe-ms", "20",
                     "--faults-both", "--fault-data-only", "--drop", "20", "--dup", "20", "--reorder", "20"},
                    {"--mode", "reliable", "--queue-size", "100000", "--bytes", "2000000"},
                    [] { return boardsim::SeededBytes(51, 2'000'000); },
                    "1338"},
        // Plain: the board sends 50 datagrams, the tool keeps the first 20.
        ReceiveCase{"PlainFirstDatagramsOnly",
                    {"--mode", "plain", "--send-random", "50000", "--length", "1000", "--pause", "1", "--seed", "52"},
                    {"--mode", "plain", "--count", "20"},
                    [] {
                        Bytes all = boardsim::SeededBytes(52, 50'000);
                        return Bytes(all.begin(), all.begin() + 20'000);
                    },
                    "20"},
        // A byte goal that ends inside a datagram: the file stops at the byte.
        ReceiveCase{"PlainBytesCutInsideADatagram",
                    {"--mode", "plain", "--send-random", "5000", "--length", "1000", "--pause", "1", "--seed", "53"},
                    {"--mode", "plain", "--bytes", "2500"},
                    [] {
                        Bytes all = boardsim::SeededBytes(53, 5'000);
                        return Bytes(all.begin(), all.begin() + 2'500);
                    },
                    "3"},
        // The text form writes every LF as CR LF; the goal counts received bytes.
        ReceiveCase{"PlainTextForm",
                    {"--mode", "plain", "--send", "lines.txt", "--length", "7", "--pause", "1"},
                    {"--mode", "plain", "--bytes", "27", "--format", "text"},
                    [] { return ToBytes("first line\r\nsecond line\r\n\r\nend"); },
                    "4"},
        // Without a goal the time-out ends the collection, and that is success.
        ReceiveCase{"PlainUntilTimeout",
                    {"--mode", "plain", "--send-random", "3000", "--length", "1000", "--pause", "1", "--seed", "54"},
                    {"--mode", "plain", "--timeout", "3"},
                    [] { return boardsim::SeededBytes(54, 3'000); },
                    "3"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- a lost CONNECT or DISCONNECT of the PC ---------------------------------------------

// The board never sees the PC's first CONNECT nor its first DISCONNECT: the
// tool sends each again while it waits for the answer, so every reliable
// command still succeeds and closes the connection with the board, long
// before the reply time-out (with one request only it failed, or waited it out).
TEST_F(CliNetTest, ALostConnectAndALostDisconnectAreSentAgain) {
    WriteBytes(File("in.bin"), boardsim::SeededBytes(61, 5'000));
    const std::vector<std::vector<std::string>> commands{{"send", File("in.bin").string()}, {"text", "ahoj"}};
    for (const auto& command : commands) {
        SCOPED_TRACE(command.front());
        Child& board = StartBoard({"--in-drop-first-control", "1"});
        ASSERT_FALSE(HasFailure());
        std::vector<std::string> args = command;
        Append(args, {"--target", topo_->board_ip(), "--mode", "reliable", "--reply-timeout", "60", "--json"});
        Child& cli = StartCli(args);
        EXPECT_EQ(Finish(cli), kExitOk) << cli.out() << cli.err();
        EXPECT_EQ(JsonField(cli.out(), "result"), "ok") << cli.out();
        board.Signal(SIGTERM);
        Finish(board);
        // Exactly the two requests were lost, and the repeated DISCONNECT reached the board.
        EXPECT_EQ(BoardField(board.out(), "dropped"), "2") << board.out();
        EXPECT_NE(board.err().find("PC disconnected"), std::string::npos) << board.err();
    }
}

// --- text ----------------------------------------------------------------------------------

TEST_F(CliNetTest, TextReachesTheBoardInWindows1250WithCrLf) {
    // "Žluťoučký kůň\núpěl" in Windows-1250, the line break as CR LF.
    const Bytes expected{0x8E, 'l',  'u',  0x9D, 'o',  'u',  0xE8, 'k',  0xFD, ' ',
                         'k',  0xF9, 0xF2, '\r', '\n', 0xFA, 'p',  0xEC, 'l'};
    for (const bool reliable : {true, false}) {
        SCOPED_TRACE(reliable ? "reliable" : "plain");
        std::filesystem::remove(File("out.bin"));
        std::vector<std::string> board_args{"--save", File("out.bin").string()};
        if (reliable)
            Append(board_args, {"--expect-bytes", std::to_string(expected.size())});
        else
            Append(board_args, {"--mode", "plain", "--expect-datagrams", "1"});
        Child& board = StartBoard(board_args);
        ASSERT_FALSE(HasFailure());
        Child& cli = StartCli({"text", "Žluťoučký kůň\núpěl", "--target", topo_->board_ip(), "--mode",
                               reliable ? "reliable" : "plain", "--json"});
        EXPECT_EQ(Finish(cli), kExitOk) << cli.out() << cli.err();
        EXPECT_EQ(Finish(board), 0) << board.out();
        EXPECT_EQ(JsonField(cli.out(), "bytes"), std::to_string(expected.size()));
        EXPECT_TRUE(ReadBytes(File("out.bin")) == expected);
        EXPECT_NE(cli.err().find("Paket odeslán na adresu [" + topo_->board_ip() + ":32222]"), std::string::npos)
            << cli.err();
    }
}

// A board that takes the text and closes the connection at once tells the PC
// first, by a RESEND of its next number, that everything arrived: the text is
// acknowledged so, and the DISCONNECT after it changes nothing.
TEST_F(CliNetTest, TextAcknowledgedByTheResendBeforeTheBoardsDisconnect) {
    Child& board = StartBoard({"--disconnect-after-bytes", "4", "--save", File("out.bin").string()});
    ASSERT_FALSE(HasFailure());
    Child& cli = StartCli({"text", "ahoj", "--target", topo_->board_ip(), "--mode", "reliable", "--json"});
    EXPECT_EQ(Finish(cli), kExitOk) << cli.out() << cli.err();
    EXPECT_EQ(JsonField(cli.out(), "result"), "ok") << cli.out();
    EXPECT_EQ(Finish(board), 0) << board.out();
    EXPECT_TRUE(ReadBytes(File("out.bin")) == ToBytes("ahoj"));
}

// --- ping ----------------------------------------------------------------------------------

// A /29 link: .3 is a free address on it, where nobody answers.
class CliPing : public CliNetTest {
protected:
    netns::TopologyOptions Topo() const override {
        netns::TopologyOptions o;
        o.prefix_len = 29;
        return o;
    }
};

TEST_F(CliPing, AnsweredRequestsSucceedAndSilenceFails) {
    Child& ok = StartCli({"ping", topo_->board_ip(), "--count", "2", "--json"});
    EXPECT_EQ(Finish(ok), kExitOk) << ok.out() << ok.err();
    EXPECT_EQ(JsonField(ok.out(), "sent"), "2") << ok.out();
    EXPECT_EQ(JsonField(ok.out(), "received"), "2");
    EXPECT_NE(ok.err().find("STATISTIKA PRO PING NA [" + topo_->board_ip() + "]"), std::string::npos) << ok.err();

    const std::string silent_ip = topo_->board_ip().substr(0, topo_->board_ip().rfind('.')) + ".3";
    Child& lost = StartCli({"ping", silent_ip, "--count", "1", "--json"});
    EXPECT_EQ(Finish(lost), kExitFailed) << lost.out() << lost.err();
    EXPECT_EQ(JsonField(lost.out(), "received"), "0") << lost.out();
    EXPECT_EQ(JsonField(lost.out(), "reason"), "no-reply");
    EXPECT_NE(lost.err().find("Vypršel časový limit."), std::string::npos) << lost.err();
}

// The pc namespace has no route beyond its link: the request cannot leave, and
// the log says so at once instead of waiting out the time-out.
TEST_F(CliPing, AnUnroutableAddressIsSaidInsteadOfATimeOut) {
    Child& c = StartCli({"ping", "10.77.0.1", "--count", "1", "--json"});
    EXPECT_EQ(Finish(c), kExitFailed) << c.out() << c.err();
    EXPECT_EQ(JsonField(c.out(), "sent"), "1") << c.out();
    EXPECT_EQ(JsonField(c.out(), "received"), "0") << c.out();
    EXPECT_NE(c.err().find("Chyba! Cíl [10.77.0.1] je nedosažitelný: Network is unreachable."), std::string::npos)
        << c.err();
    EXPECT_EQ(c.err().find("Vypršel časový limit."), std::string::npos) << c.err();
}

// --- what a script must be able to trust -------------------------------------------------

namespace trust {

constexpr std::size_t kBig = 50'000'000;  // long enough to be caught in the middle (with a slowed board)

// A target that is the PC itself: its own datagrams come back to it and must
// not pass for a board's; a reliable run ends at the reply time-out, a plain
// one sends and ends.
TEST_F(CliNetTest, ATargetThatIsThisPcIsNoBoard) {
    WriteBytes(File("in.bin"), boardsim::SeededBytes(61, 10'000'000));
    Child& reliable = StartCli({"send", File("in.bin").string(), "--target", topo_->pc_ip(), "--mode", "reliable",
                                "--reply-timeout", "1", "--json"});
    EXPECT_EQ(Finish(reliable), kExitFailed) << reliable.out() << reliable.err();
    EXPECT_EQ(JsonField(reliable.out(), "reason"), "no-connection") << reliable.out();
    EXPECT_EQ(JsonField(reliable.out(), "message"),
              "Chyba! Cílová adresa patří tomuto PC: jeho vlastní datagramy se ignorují.");
    Child& plain = StartCli({"send", File("in.bin").string(), "--target", topo_->pc_ip(), "--mode", "plain", "--json"});
    EXPECT_EQ(Finish(plain), kExitOk) << plain.out() << plain.err();
}

// The board's data must have a place before the board is told it arrived:
// an output that cannot be created ends the run before anything is sent.
TEST_F(CliNetTest, AnOutputThatCannotBeCreatedStopsTheReceiveBeforeItConnects) {
    Child& board = StartBoard({"--timeout", "30"});
    ASSERT_FALSE(HasFailure());
    std::filesystem::create_directories(File("a folder"));
    for (const std::string& output : {File("no such folder/got.bin").string(), File("a folder").string()}) {
        SCOPED_TRACE(output);
        Child& cli = StartCli({"receive", "-o", output, "--target", topo_->board_ip(), "--mode", "reliable",
                               "--connect", "--bytes", "1000", "--json"});
        EXPECT_EQ(Finish(cli), kExitUsage) << cli.out() << cli.err();
        EXPECT_EQ(JsonField(cli.out(), "reason"), "cannot-create-file") << cli.out();
    }
    board.Signal(SIGTERM);
    Finish(board);
    EXPECT_EQ(BoardField(board.out(), "rx_datagrams"), "0") << "the tool sent something: " << board.err();
}

// Only a regular file can be sent. A pipe without a writer must not block the
// tool in open() (where no signal ended it), nor a folder or a device pass for
// a file: each is refused before anything goes out, in either mode.
TEST_F(CliNetTest, APipeAFolderOrADeviceIsRefusedBeforeAnythingIsSent) {
    Child& board = StartBoard({"--timeout", "60"});
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(::mkfifo(File("pipe").c_str(), 0600), 0) << std::strerror(errno);
    std::filesystem::create_directories(File("a folder"));
    for (const char* mode : {"reliable", "plain"}) {
        for (const std::string& path : {File("pipe").string(), File("a folder").string(), std::string("/dev/zero")}) {
            SCOPED_TRACE(std::string(mode) + " " + path);
            Child& cli = StartCli({"send", path, "--target", topo_->board_ip(), "--mode", mode, "--json"});
            EXPECT_EQ(Finish(cli), kExitUsage) << cli.out() << cli.err();
            EXPECT_EQ(JsonField(cli.out(), "result"), "failed") << cli.out();
            EXPECT_EQ(JsonField(cli.out(), "reason"), "cannot-open-file") << cli.out();
        }
    }
    board.Signal(SIGTERM);
    Finish(board);
    EXPECT_EQ(BoardField(board.out(), "rx_datagrams"), "0") << "the tool sent something: " << board.err();
}

struct SignalCase {
    const char* name;
    int signal;
    int exit_status;
    const char* reason;
};
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class CliSignal : public CliNetTest, public ::testing::WithParamInterface<SignalCase> {};

// Ctrl+C or SIGTERM in the middle of a reliable send: the send is cancelled,
// the board is told DISCONNECT, the summary says why.
TEST_P(CliSignal, MidSendTheConnectionIsClosedAndTheSummaryPrinted) {
    const SignalCase& c = GetParam();
    WriteBytes(File("in.bin"), boardsim::SeededBytes(62, kBig));
    // Every datagram held 5 ms on its way in: the send takes seconds, not the fraction of one it could.
    Child& board = StartBoard({"--expect-bytes", std::to_string(kBig), "--save", File("out.bin").string(),
                               "--in-delay-ms", "5", "--in-delay", "100"});
    ASSERT_FALSE(HasFailure());
    Child& cli = StartCli({"send", File("in.bin").string(), "--target", topo_->board_ip(), "--mode", "reliable",
                           "--packet-length", "1400", "--json"});
    ASSERT_TRUE(board.WaitForError("connected", Clock::now() + std::chrono::seconds(30))) << board.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cli.Signal(c.signal);
    EXPECT_EQ(Finish(cli), c.exit_status) << cli.out() << cli.err();
    EXPECT_EQ(JsonField(cli.out(), "result"), "failed") << cli.out();
    EXPECT_EQ(JsonField(cli.out(), "reason"), c.reason) << cli.out();
    EXPECT_TRUE(board.WaitForError("PC disconnected", Clock::now() + std::chrono::seconds(10)))
        << "the board was left connected:\n"
        << board.err();
}

// The same in the middle of a receive: what arrived is in the file, in order.
TEST_P(CliSignal, MidReceiveWhatArrivedIsSavedAndTheConnectionClosed) {
    const SignalCase& c = GetParam();
    Child& cli = StartCli({"receive", "-o", File("got.bin").string(), "--target", topo_->board_ip(), "--mode",
                           "reliable", "--bytes", std::to_string(kBig), "--json"});
    ASSERT_TRUE(WaitUntilListening(cli)) << cli.err();
    // A pause after each datagram: the receive takes seconds, not the fraction of one it could.
    Child& board = StartBoard(
        {"--connect", "--send-random", std::to_string(kBig), "--length", "1400", "--seed", "63", "--pause", "1"});
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(board.WaitForError("connected", Clock::now() + std::chrono::seconds(30))) << board.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cli.Signal(c.signal);
    EXPECT_EQ(Finish(cli), c.exit_status) << cli.out() << cli.err();
    EXPECT_EQ(JsonField(cli.out(), "reason"), c.reason) << cli.out();
    const Bytes got = ReadBytes(File("got.bin"));
    EXPECT_EQ(JsonField(cli.out(), "bytes_saved"), std::to_string(got.size()));
    EXPECT_GT(got.size(), 0u) << "nothing of what arrived was kept";
    const Bytes sent = boardsim::SeededBytes(63, kBig);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin())) << "the file is not what the board sent, in order";
    EXPECT_TRUE(board.WaitForError("PC disconnected", Clock::now() + std::chrono::seconds(10)))
        << "the board was left connected:\n"
        << board.err();
}

INSTANTIATE_TEST_SUITE_P(Signals, CliSignal,
                         ::testing::Values(SignalCase{"CtrlC", SIGINT, 130, "interrupted"},
                                           SignalCase{"Sigterm", SIGTERM, kExitFailed, "terminated"},
                                           // A closed terminal or SSH session: ended as by SIGTERM, not at once.
                                           SignalCase{"Sighup", SIGHUP, kExitFailed, "terminated"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A file that changes while it is sent. The tool is stopped (SIGSTOP) as soon
// as its sender has taken the file's size and changed the file meanwhile, so
// the change always comes long before the sender could have read the whole of
// it (a slowed board, a pause after each plain datagram): shrunk, the send
// fails as read-failed and never reports a success; grown, exactly the bytes
// the file had at the start go out, and the summary counts them.
struct FileChangeCase {
    const char* name;
    bool reliable;
    bool grow;
};
void PrintTo(const FileChangeCase& c, std::ostream* os) { *os << c.name; }

class CliFileChange : public CliNetTest, public ::testing::WithParamInterface<FileChangeCase> {};

TEST_P(CliFileChange, TheFileGoesAsItWasAtTheStartOrTheSendFails) {
    const FileChangeCase& c = GetParam();
    constexpr std::size_t kBytes = 2'000'000;  // far more than the sender reads ahead of the board
    constexpr std::size_t kPacketLength = 1400;
    const Bytes data = boardsim::SeededBytes(68, kBytes);
    WriteBytes(File("in.bin"), data);
    std::vector<std::string> board_args{"--save", File("out.bin").string()};
    if (c.reliable)
        Append(board_args, {"--in-delay-ms", "5", "--in-delay", "100"});
    else  // ends by itself once the file's bytes arrived, so none sent after them can be missed
        Append(board_args, {"--mode", "plain", "--expect-bytes", std::to_string(kBytes)});
    Child& board = StartBoard(board_args);
    ASSERT_FALSE(HasFailure());
    std::vector<std::string> cli_args{
        "send",   File("in.bin").string(),           "--target",        topo_->board_ip(),
        "--mode", c.reliable ? "reliable" : "plain", "--packet-length", std::to_string(kPacketLength),
        "--json"};
    if (c.reliable)
        Append(cli_args, {"--buffer-size", "8"});
    else
        Append(cli_args, {"--delay", "1"});
    Child& cli = StartCli(cli_args);
    ASSERT_TRUE(cli.WaitForError("Odesílám soubor", Clock::now() + std::chrono::seconds(30))) << cli.err();
    cli.Signal(SIGSTOP);
    if (c.grow) {
        const Bytes more = boardsim::SeededBytes(69, 1'000'000);
        std::ofstream(File("in.bin"), std::ios::binary | std::ios::app)
            .write(reinterpret_cast<const char*>(more.data()), static_cast<std::streamsize>(more.size()));
    } else {
        std::filesystem::resize_file(File("in.bin"), 200'000);
    }
    cli.Signal(SIGCONT);
    const int status = Finish(cli);
    if (c.reliable || !c.grow) board.Signal(SIGTERM);
    Finish(board);
    const std::string out = cli.out();
    const Bytes got = ReadBytes(File("out.bin"));
    EXPECT_EQ(JsonField(out, "bytes"), std::to_string(kBytes)) << "the size the send began with";
    if (c.grow) {
        EXPECT_EQ(status, kExitOk) << out << cli.err();
        EXPECT_EQ(JsonField(out, "result"), "ok") << out;
        EXPECT_TRUE(got == data) << "the board got " << got.size() << " bytes, not the file as it was at the start";
        if (!c.reliable) {
            EXPECT_EQ(JsonField(out, "datagrams_sent"), std::to_string((kBytes + kPacketLength - 1) / kPacketLength));
        }
    } else {
        EXPECT_EQ(status, kExitFailed) << out << cli.err();
        EXPECT_EQ(JsonField(out, "result"), "failed") << out;
        EXPECT_EQ(JsonField(out, "reason"), "read-failed") << out;
        EXPECT_EQ(JsonField(out, "message"), "Chyba! Čtení souboru se nezdařilo.") << out;
        EXPECT_LT(got.size(), kBytes) << "the board cannot have the whole of a file that shrank";
        EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin())) << "the board got other bytes than the file's";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CliFileChange,
                         ::testing::Values(FileChangeCase{"ReliableShrunk", true, false},
                                           FileChangeCase{"ReliableGrown", true, true},
                                           FileChangeCase{"PlainShrunk", false, false},
                                           FileChangeCase{"PlainGrown", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// True once the tool started by StartCli blocks the signals it ends cleanly
// on (its signal watch is in place), so a signal sent now cannot kill it outright.
bool WaitUntilSignalsWatched(const Child& c) {
    const std::string proc = "/proc/" + std::to_string(c.pid());
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        std::ifstream comm(proc + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("fpga-komunikace", 0) == 0) {
            std::ifstream status(proc + "/status");
            for (std::string line; std::getline(status, line);) {
                if (line.rfind("SigBlk:", 0) != 0) continue;
                const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
                if (blocked & (1ULL << (SIGHUP - 1)) && blocked & (1ULL << (SIGTERM - 1))) return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A signal that comes while the tool is still opening its files is not lost:
// here the output is a pipe whose reader comes only after SIGHUP, so the tool
// waits in open() when it is told to end; once the pipe opens, the run ends
// at once as terminated, with its summary, instead of running to its time-out.
TEST_F(CliNetTest, ASignalBeforeTheRunBeganEndsItAsSoonAsItCan) {
    ASSERT_EQ(::mkfifo(File("pipe").c_str(), 0600), 0) << std::strerror(errno);
    Child& board = StartBoard({"--timeout", "60"});
    ASSERT_FALSE(HasFailure());
    Child& cli = StartCli({"receive", "-o", File("pipe").string(), "--target", topo_->board_ip(), "--mode", "reliable",
                           "--connect", "--bytes", "1000", "--timeout", "20", "--json"});
    ASSERT_TRUE(WaitUntilSignalsWatched(cli)) << cli.err();
    cli.Signal(SIGHUP);
    // The reader: the tool's open() of the pipe returns (this one does not wait for a writer).
    const int reader = ::open(File("pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    const int status = Finish(cli);
    ::close(reader);
    EXPECT_EQ(status, kExitFailed) << cli.out() << cli.err();
    EXPECT_EQ(JsonField(cli.out(), "result"), "failed") << cli.out();
    EXPECT_EQ(JsonField(cli.out(), "reason"), "terminated") << cli.out();
    board.Signal(SIGTERM);
    Finish(board);
}

// SIGHUP (a closed terminal or SSH session) ends the other commands as SIGTERM
// does too, each with its summary: a text waiting for its ACK (whose
// connection is then closed with the board), a ping waiting for replies, a
// check-board waiting for a board that is not there.
TEST_F(CliPing, SighupEndsEveryCommandWithItsSummary) {
    const std::string absent = topo_->board_ip().substr(0, topo_->board_ip().rfind('.')) + ".3";
    // Loses every DATA, so the text is never acknowledged.
    Child& board = StartBoard({"--in-drop", "100", "--fault-data-only"});
    ASSERT_FALSE(HasFailure());
    struct Run {
        const char* name;
        std::vector<std::string> args;
        const char* wait_for;  // the history line that shows the command waiting; none: its start
    };
    const std::vector<Run> runs{
        {"text",
         {"text", "ahoj", "--target", topo_->board_ip(), "--mode", "reliable", "--reply-timeout", "120", "--json"},
         "Paket odeslán"},
        {"ping", {"ping", absent, "--count", "30", "--json"}, nullptr},
        {"check-board", {"check-board", "--target", absent, "--answer-ms", "60000", "--json"}, nullptr},
    };
    for (const Run& r : runs) {
        SCOPED_TRACE(r.name);
        Child& cli = StartCli(r.args);
        if (r.wait_for)
            ASSERT_TRUE(cli.WaitForError(r.wait_for, Clock::now() + std::chrono::seconds(30))) << cli.err();
        else
            ASSERT_TRUE(WaitUntilSignalsWatched(cli)) << cli.err();
        cli.Signal(SIGHUP);
        EXPECT_EQ(Finish(cli), kExitFailed) << cli.out() << cli.err();
        EXPECT_EQ(JsonField(cli.out(), "result"), "failed") << cli.out();
        EXPECT_EQ(JsonField(cli.out(), "reason"), "terminated") << cli.out();
    }
    EXPECT_TRUE(board.WaitForError("PC disconnected", Clock::now() + std::chrono::seconds(10)))
        << "the text's connection was left open:\n"
        << board.err();
    board.Signal(SIGTERM);
    Finish(board);
}

// More than the default queue of 10,000 datagrams goes straight to the file.
TEST_F(CliNetTest, AReceiveLargerThanTheQueueArrivesWhole) {
    constexpr std::size_t kBytes = 20'000'000;  // about 14,300 datagrams of 1400 bytes
    Child& cli = StartCli({"receive", "-o", File("got.bin").string(), "--target", topo_->board_ip(), "--mode",
                           "reliable", "--bytes", std::to_string(kBytes), "--json"});
    ASSERT_TRUE(WaitUntilListening(cli)) << cli.err();
    Child& board = StartBoard(
        {"--connect", "--send-random", std::to_string(kBytes), "--length", "1400", "--seed", "64", "--probe-ms", "20"});
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(Finish(cli), kExitOk) << cli.out() << cli.err();
    board.Signal(SIGTERM);
    Finish(board);
    EXPECT_TRUE(ReadBytes(File("got.bin")) == boardsim::SeededBytes(64, kBytes)) << "the file differs";
}

// A board that stops answering in the middle (here: stopped by SIGSTOP) ends
// the run after the inactivity limit, with its own reason, instead of a hang.
TEST_F(CliNetTest, ABoardThatFallsSilentEndsTheRunWithItsReason) {
    WriteBytes(File("in.bin"), boardsim::SeededBytes(65, kBig));
    {
        Child& board = StartBoard({"--expect-bytes", std::to_string(kBig), "--in-delay-ms", "5", "--in-delay", "100"});
        ASSERT_FALSE(HasFailure());
        Child& cli = StartCli({"send", File("in.bin").string(), "--target", topo_->board_ip(), "--mode", "reliable",
                               "--inactivity-limit", "1", "--reply-timeout", "1", "--json"});
        // Stopped once the tool has its answer, so the send has begun.
        ASSERT_TRUE(cli.WaitForError("Spojení navázáno", Clock::now() + std::chrono::seconds(30))) << cli.err();
        board.Signal(SIGSTOP);
        EXPECT_EQ(Finish(cli), kExitFailed) << cli.out() << cli.err();
        EXPECT_EQ(JsonField(cli.out(), "reason"), "board-silent") << cli.out();
        board.Signal(SIGKILL);
    }
    {
        Child& cli =
            StartCli({"receive", "-o", File("got.bin").string(), "--target", topo_->board_ip(), "--mode", "reliable",
                      "--bytes", std::to_string(kBig), "--inactivity-limit", "1", "--reply-timeout", "1", "--json"});
        ASSERT_TRUE(WaitUntilListening(cli)) << cli.err();
        Child& board = StartBoard({"--connect", "--send-random", std::to_string(kBig), "--seed", "66", "--pause", "1"});
        ASSERT_FALSE(HasFailure());
        ASSERT_TRUE(board.WaitForError("connected", Clock::now() + std::chrono::seconds(30))) << board.err();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        board.Signal(SIGSTOP);
        EXPECT_EQ(Finish(cli), kExitFailed) << cli.out() << cli.err();
        EXPECT_EQ(JsonField(cli.out(), "reason"), "board-silent") << cli.out();
        const Bytes got = ReadBytes(File("got.bin"));
        EXPECT_EQ(JsonField(cli.out(), "bytes_saved"), std::to_string(got.size())) << "what arrived was not kept";
        board.Signal(SIGKILL);
    }
}

// The board restarts during a receive: its first life sends 50,000 bytes and
// goes away without a DISCONNECT, its second connects again. The two lives'
// data never pass for one file: the receive ends with board-reconnected, the
// file holds the first life's bytes and nothing of the second's.
TEST_F(CliNetTest, ABoardThatRestartsDuringAReceiveEndsItWithBoardReconnected) {
    constexpr std::size_t kFirst = 50'000, kSecond = 60'000;
    Child& cli = StartCli({"receive", "-o", File("got.bin").string(), "--target", topo_->board_ip(), "--mode",
                           "reliable", "--bytes", std::to_string(kFirst + kSecond), "--reply-timeout", "1", "--json"});
    ASSERT_TRUE(WaitUntilListening(cli)) << cli.err();
    {
        Child& first =
            StartBoard({"--connect", "--send-random", std::to_string(kFirst), "--seed", "81", "--keep-connection"});
        ASSERT_FALSE(HasFailure());
        EXPECT_EQ(Finish(first), 0) << first.out() << first.err();
    }
    Child& second = StartBoard({"--connect", "--send-random", std::to_string(kSecond), "--seed", "82",
                                "--keep-connection", "--probe-ms", "20"});
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(Finish(cli), kExitFailed) << cli.out() << cli.err();
    EXPECT_EQ(JsonField(cli.out(), "result"), "failed") << cli.out();
    EXPECT_EQ(JsonField(cli.out(), "reason"), "board-reconnected") << cli.out();
    EXPECT_EQ(JsonField(cli.out(), "message"),
              "FPGA navázalo spojení znovu. Z předchozího spojení přijato 50000 bajtů; data, která za nimi ve frontě "
              "následují, patří novému spojení.")
        << cli.out();
    EXPECT_EQ(JsonField(cli.out(), "bytes_saved"), std::to_string(kFirst)) << cli.out();
    EXPECT_TRUE(ReadBytes(File("got.bin")) == boardsim::SeededBytes(81, kFirst))
        << "the file is not the first life's data alone";
    second.Signal(SIGTERM);
    Finish(second);
}

// board-sim's README recipe on loopback, without namespaces or root: the
// board on 127.0.0.2, the tool aimed at it on the same port.
TEST(CliLoopback, TheBoardEmulatorsRecipeOnLoopbackWorks) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("fk-cli-loopback-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const Bytes data = boardsim::SeededBytes(67, 300'000);
    WriteBytes(dir / "in.bin", data);
    // A port nobody holds right now, on either address.
    const std::string port = std::to_string(40000 + ::getpid() % 20000);
    Child board;
    ASSERT_TRUE(board.Start({BOARD_SIM, "--pc", "127.0.0.1", "--bind", "127.0.0.2", "--port", port, "--verbose",
                             "--expect-bytes", "300000", "--save", (dir / "out.bin").string(), "--timeout", "60"}));
    ASSERT_TRUE(board.WaitForError("listening on", Clock::now() + std::chrono::seconds(30))) << board.err();
    Child cli;
    ASSERT_TRUE(cli.Start({CLI_TOOL, "send", (dir / "in.bin").string(), "--target", "127.0.0.2", "--port", port,
                           "--mode", "reliable", "--json"}));
    EXPECT_EQ(cli.Wait(Clock::now() + kRunLimit), kExitOk) << cli.out() << cli.err();
    EXPECT_EQ(board.Wait(Clock::now() + kRunLimit), 0) << board.out() << board.err();
    EXPECT_TRUE(ReadBytes(dir / "out.bin") == data) << "the board saved something else";
    std::filesystem::remove_all(dir);
}

}  // namespace trust

}  // namespace
