// The program's core threads against a board over real sockets: pc-driver (the
// core without a window) in one namespace, board-sim, socat or a tshark capture
// in the other. Seeds are fixed per case; FK_SEED=S repeats a case with seed S.
//
// Built a second time with E2E_LWIP_BOARD (e2e_lwip_ns_tests): the same cases
// against lwip-board, board-sim's job on lwIP over a TAP device, with the
// faults applied to the frames between lwIP and the TAP device. Built a third
// time with E2E_HDL_BOARD (e2e_hdl_ns_tests): against hdl-board, the Verilog core.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json_summary.h"
#include "netns_fixture.h"
#include "reliable/wire.h"
#include "seeded_random.h"

namespace {

using netns::Child;
using netns::Clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kPort = 32222;
constexpr std::uint16_t kMarkerPort = 9;
#ifdef E2E_LWIP_BOARD
constexpr bool kLwipBoard = true;
constexpr char kBoardProgram[] = E2E_LWIP_BOARD;
#elif defined(E2E_HDL_BOARD)
constexpr bool kLwipBoard = false;
constexpr char kBoardProgram[] = E2E_HDL_BOARD;
#else
constexpr bool kLwipBoard = false;
constexpr char kBoardProgram[] = BOARD_SIM;
#endif
// board-sim and lwip-board announce the extensions unless told --no-extensions;
// the hardware core announces nothing.
#ifdef E2E_HDL_BOARD
constexpr bool kBoardAnnounces = false;
#else
constexpr bool kBoardAnnounces = true;
#endif
constexpr std::size_t kFiveMegabytes = 5'000'000;
// 70,000 packets of 64 bytes: past 65,536, so sequence numbers wrap mid-file.
constexpr std::size_t kPastTheWrapBytes = 70'000 * 64;
// Generous limits that only end a hung run.
constexpr auto kRunLimit = std::chrono::seconds(120);
constexpr char kRunLimitSeconds[] = "100";

std::uint64_t CaseSeed(std::uint64_t fixed) {
    if (const char* s = std::getenv("FK_SEED")) return std::strtoull(s, nullptr, 10);
    return fixed;
}

std::string SeedNote(std::uint64_t seed) {
    return "seed " + std::to_string(seed) + " (repeat this case with FK_SEED=" + std::to_string(seed) + ")";
}

void WriteBytes(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The texts of the history lines ("<time>> <text>") in the driver's output.
std::vector<std::string> HistoryTexts(const std::string& out) {
    std::vector<std::string> texts;
    for (const auto& line : Lines(out)) {
        if (line.rfind("pc-driver:", 0) == 0 || line.rfind("{", 0) == 0) continue;
        const auto at = line.find("> ");
        if (at != std::string::npos) texts.push_back(line.substr(at + 2));
    }
    return texts;
}

bool HasTextStartingWith(const std::vector<std::string>& texts, const std::string& start) {
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(start, 0) == 0; });
}

std::map<std::string, std::string> DriverSummary(const std::string& out) { return jsonsummary::Fields(out); }
std::map<std::string, std::string> BoardSummary(const std::string& out) { return jsonsummary::Fields(out); }

// One UDP datagram as tshark saw it on the board's side of the link.
struct Packet {
    std::string src;
    int src_port = 0;
    int dst_port = 0;
    Bytes payload;

    std::uint8_t type() const { return payload.size() >= 4 ? payload[0] : 0; }
    std::uint8_t flag() const { return payload.size() >= 4 ? payload[1] : 0; }
    int seq() const { return payload.size() >= 4 ? (payload[2] << 8) | payload[3] : -1; }
};

Bytes FromHex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// tshark on the board's interface: an observer that is neither of the programs
// under test. Stopped by a marker datagram, so every datagram sent before the
// marker is known to be in the capture.
class Capture {
public:
    bool Start(const std::string& ns, const std::string& iface) {
        const bool started =
            tshark_.Start({"ip",     "netns", "exec",        ns,   "tshark",      "-i", iface,         "-l",
                           "-n",     "-f",    "udp",         "-T", "fields",      "-E", "separator=,", "-e",
                           "ip.src", "-e",    "udp.srcport", "-e", "udp.dstport", "-e", "udp.payload"});
        return started && tshark_.WaitForError("Capture started", Clock::now() + std::chrono::seconds(30));
    }

    // Reads datagrams until `done` holds for those seen so far; false at the deadline.
    template <typename Done>
    bool ReadUntil(Done done, Clock::time_point deadline) {
        while (!done(packets_)) {
            auto line = tshark_.ReadLine(deadline);
            if (!line) return false;
            Parse(*line);
        }
        return true;
    }

    // Sends the marker from `fd` (a socket in the PC's namespace) and stops the
    // capture once it shows; the datagrams before it, or an empty list on a time-out.
    std::vector<Packet> Stop(int fd, const std::string& board_ip) {
        netns::SendTo(fd, board_ip, kMarkerPort, {'e', 'n', 'd'});
        const bool seen =
            ReadUntil([](const std::vector<Packet>& p) { return !p.empty() && p.back().dst_port == kMarkerPort; },
                      Clock::now() + std::chrono::seconds(30));
        tshark_.Signal(SIGTERM);
        tshark_.Wait(Clock::now() + std::chrono::seconds(30));
        if (!seen) return {};
        packets_.pop_back();
        return packets_;
    }

    const std::vector<Packet>& packets() const { return packets_; }
    std::string err() const { return tshark_.err(); }

private:
    void Parse(const std::string& line) {
        std::vector<std::string> f;
        std::istringstream in(line);
        for (std::string field; std::getline(in, field, ',');) f.push_back(field);
        // A fragment without the UDP header carries no ports: not a datagram of its own.
        if (f.size() < 3 || f[1].empty() || f[2].empty()) return;
        Packet p;
        p.src = f[0];
        p.src_port = std::stoi(f[1]);
        p.dst_port = std::stoi(f[2]);
        if (f.size() > 3) p.payload = FromHex(f[3]);
        packets_.push_back(std::move(p));
    }

    Child tshark_;
    std::vector<Packet> packets_;
};

struct Ctl {
    std::uint8_t type;
    std::uint8_t flag;
    int seq;
    bool operator==(const Ctl&) const = default;
};

// The PC's accept (a CONNECT, flag 2, seq 0, with its block) of a board's
// answer that announced the extensions.
constexpr Ctl kAccept{wire::CONNECT, 2, 0};

std::ostream& operator<<(std::ostream& os, const Ctl& c) {
    return os << "{type 0x" << std::hex << int(c.type) << std::dec << ", flag " << int(c.flag) << ", seq " << c.seq
              << "}";
}

// The CONNECT and DISCONNECT datagrams that `src` sent, in order.
std::vector<Ctl> ControlFrom(const std::vector<Packet>& packets, const std::string& src) {
    std::vector<Ctl> out;
    for (const auto& p : packets)
        if (p.src == src && p.dst_port == kPort && (p.type() == wire::CONNECT || p.type() == wire::DISCONNECT))
            out.push_back({p.type(), p.flag(), p.seq()});
    return out;
}

class NetE2e : public ::testing::Test {
protected:
    virtual netns::TopologyOptions Topo() const {
        netns::TopologyOptions o;
        o.board_tap = kLwipBoard;
        return o;
    }

    void SetUp() override {
        if (const std::string why = netns::SkipReason(); !why.empty()) GTEST_SKIP() << why;
        topo_ = std::make_unique<netns::Topology>(Topo());
        const std::string failed = topo_->Create();
        ASSERT_EQ(failed, "") << "network set-up step failed";
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');  // a table case's name has one
        dir_ = std::filesystem::temp_directory_path() / ("fk-e2e-" + std::to_string(::getpid()) + "-" + name);
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }

    void TearDown() override {
        children_.clear();
        topo_.reset();
        if (dir_.empty()) return;
        // Removed also after a failure: the assertions carry what a reader needs.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // board-sim (or lwip-board) in the board's namespace, answering the PC's
    // address; returns once its socket is bound (it says so in --verbose).
    Child& StartBoard(std::vector<std::string> args) {
        std::vector<std::string> argv{"ip",   "netns",        "exec",      topo_->board(), kBoardProgram,
                                      "--pc", topo_->pc_ip(), "--verbose", "--json"};
        if (kLwipBoard) {
            for (const std::string& a :
                 {std::string("--tap"), std::string("fktap"), std::string("--bind"), topo_->board_ip(),
                  std::string("--prefix-length"), std::to_string(topo_->prefix_len())})
                argv.push_back(a);
        }
        argv.insert(argv.end(), args.begin(), args.end());
        Child& c = *children_.emplace_back(std::make_unique<Child>());
        EXPECT_TRUE(c.Start(argv)) << c.command();
        EXPECT_TRUE(c.WaitForError("listening on", Clock::now() + std::chrono::seconds(30)))
            << "board-sim did not start:\n"
            << c.err();
        return c;
    }

    // pc-driver in the PC's namespace aimed at the board; returns once its socket is open.
    Child& StartDriver(std::vector<std::string> args, bool stdin_pipe = false) {
        std::vector<std::string> argv{"ip",       "netns",           "exec",      topo_->pc(),      PC_DRIVER,
                                      "--target", topo_->board_ip(), "--timeout", kRunLimitSeconds, "--mode",
                                      "reliable", "--json"};
        argv.insert(argv.end(), args.begin(), args.end());
        Child& c = *children_.emplace_back(std::make_unique<Child>());
        EXPECT_TRUE(c.Start(argv, stdin_pipe)) << c.command();
        const auto first = c.ReadLine(Clock::now() + std::chrono::seconds(30));
        EXPECT_TRUE(first && first->find("Inicializace programu proběhla úspěšně.") != std::string::npos)
            << "pc-driver did not open its socket:\n"
            << c.out() << c.err();
        return c;
    }

    static int Finish(Child& c) {
        const auto status = c.Wait(Clock::now() + kRunLimit);
        EXPECT_TRUE(status.has_value()) << c.command() << " did not end";
        return status.value_or(-1);
    }

    std::filesystem::path File(const std::string& name) const { return dir_ / name; }

    std::unique_ptr<netns::Topology> topo_;
    std::filesystem::path dir_;
    std::vector<std::unique_ptr<Child>> children_;
};

// --- reliable, PC to board -------------------------------------------------------

struct FileCase {
    std::size_t bytes;
    int faults_percent;                // drop, duplication, reordering and delay each, both directions
    std::size_t packet_length = 1400;  // the PC's packet_length
    bool no_segment_offload = false;   // DATA one datagram per message, never a batch the kernel cuts
};

void PrintTo(const FileCase& c, std::ostream* os) {
    *os << c.bytes << " bytes by " << c.packet_length << ", " << c.faults_percent << "% faults"
        << (c.no_segment_offload ? ", no segmentation offload" : "");
}

std::string FileCaseName(const ::testing::TestParamInfo<FileCase>& info) {
    return std::to_string(info.param.bytes) + "BytesBy" + std::to_string(info.param.packet_length) +
           std::to_string(info.param.faults_percent) + "PercentFaults" +
           (info.param.no_segment_offload ? "NoOffload" : "");
}

// Damage every kind of datagram in both directions: drop, duplicate, reorder,
// and delay a share by 5 ms (so they overtake one another too).
std::vector<std::string> FaultArgs(int percent) {
    if (percent == 0) return {};
    const std::string p = std::to_string(percent);
    return {"--faults-both", "--drop", p, "--dup", p, "--reorder", p, "--delay", p, "--delay-ms", "5"};
}

// True when board-sim's log (--verbose) shows a fault on a CONNECT or a
// DISCONNECT. The protocol cannot always survive those: the PC never repeats
// a request, and a copied or late CONNECT looks like a board that restarted,
// which ends a running transfer by design. Only then may a run end in a
// reported failure; faults on DATA, ACK and RESEND never excuse one.
bool ConnectionControlWasHit(const std::string& board_log) {
    for (const auto& line : Lines(board_log)) {
        if (line.find(" path: ") == std::string::npos) continue;
        if (line.find("(type 0xAA") != std::string::npos || line.find("(type 0xDD") != std::string::npos) return true;
    }
    return false;
}

// A board that receives the case's file into `out` with the case's faults.
std::vector<std::string> ReceivingBoardArgs(const FileCase& c, std::uint64_t seed, const std::string& out) {
    std::vector<std::string> args{"--save",     out, "--timeout", kRunLimitSeconds, "--seed", std::to_string(seed),
                                  "--probe-ms", "20"};
    // Nothing to wait for in an empty file: the board serves until it is told to stop.
    if (c.bytes != 0) {
        args.push_back("--expect-bytes");
        args.push_back(std::to_string(c.bytes));
    }
    for (const auto& a : FaultArgs(c.faults_percent)) args.push_back(a);
    return args;
}

class ReliableToBoard : public NetE2e, public ::testing::WithParamInterface<FileCase> {};

TEST_P(ReliableToBoard, FileArrivesByteIdenticalAndTheHistoryReportsIt) {
    const FileCase c = GetParam();
    const std::uint64_t seed = CaseSeed(100 + c.bytes % 997 + static_cast<std::uint64_t>(c.faults_percent));
    SCOPED_TRACE(SeedNote(seed));
    const Bytes data = boardsim::SeededBytes(seed, c.bytes);
    WriteBytes(File("in.bin"), data);

    Child& board = StartBoard(ReceivingBoardArgs(c, seed, File("out.bin")));
    ASSERT_FALSE(HasFailure()) << "a program under test did not start";
    std::vector<std::string> pc_args{"--packet-length", std::to_string(c.packet_length),
                                     "--buffer-size",   "32",
                                     "--block-size",    "8",
                                     "--connect",       "--send",
                                     File("in.bin")};
    if (c.no_segment_offload) pc_args.insert(pc_args.begin(), "--no-segment-offload");
    Child& pc = StartDriver(pc_args);
    ASSERT_FALSE(HasFailure()) << "a program under test did not start";

    const int pc_status = Finish(pc);
    const auto texts = HistoryTexts(pc.out());
    const bool sent = HasTextStartingWith(texts, "Soubor odeslán za ");
    // A board that did not get everything would wait for its time limit.
    if (c.bytes == 0 || !sent) board.Signal(SIGTERM);
    const int board_status = Finish(board);
    if (!sent) {
        // Only a fault on connection control excuses a failure, and it must be reported.
        ASSERT_TRUE(ConnectionControlWasHit(board.err())) << "the transfer failed:\n" << pc.out() << board.out();
        EXPECT_TRUE(HasTextStartingWith(texts, "Nepodařilo") || pc_status != 0) << pc.out();
        std::cerr << "a fault on CONNECT/DISCONNECT ended the run, reported as a failure:\n" << pc.out();
        return;
    }
    EXPECT_EQ(pc_status, 0) << pc.out() << pc.err();
    EXPECT_EQ(board_status, 0) << board.out();
    EXPECT_FALSE(HasTextStartingWith(texts, "Nepodařilo")) << pc.out();
    EXPECT_EQ(BoardSummary(board.out())["rx_bytes"], std::to_string(c.bytes));
    EXPECT_TRUE(ReadBytes(File("out.bin")) == data) << "the PC reported success, the board saved other bytes";
}

INSTANTIATE_TEST_SUITE_P(Sizes, ReliableToBoard,
                         ::testing::Values(FileCase{0, 0}, FileCase{1, 0}, FileCase{846, 0}, FileCase{8460, 0},
                                           FileCase{kFiveMegabytes, 0}, FileCase{0, 5}, FileCase{1, 5},
                                           FileCase{846, 5}, FileCase{8460, 5}, FileCase{kFiveMegabytes, 5},
                                           FileCase{0, 20}, FileCase{1, 20}, FileCase{846, 20}, FileCase{8460, 20},
                                           FileCase{kFiveMegabytes, 20},
                                           // Past 65,536 packets: the numbers wrap inside the transfer.
                                           FileCase{kPastTheWrapBytes, 0, 68}, FileCase{kPastTheWrapBytes, 3, 68},
                                           // The same wire when every DATA goes in a message of its own.
                                           FileCase{kFiveMegabytes, 0, 1400, true},
                                           FileCase{kFiveMegabytes, 20, 1400, true}),
                         FileCaseName);

// --- reliable, board to PC -----------------------------------------------------------

struct FromBoardCase {
    std::size_t bytes;
    std::size_t length;  // the board's payload per DATA
    int faults_percent;
};

void PrintTo(const FromBoardCase& c, std::ostream* os) {
    *os << c.bytes << " bytes by " << c.length << ", " << c.faults_percent << "% faults";
}

class ReliableFromBoard : public NetE2e, public ::testing::WithParamInterface<FromBoardCase> {};

TEST_P(ReliableFromBoard, WithFaultsLandsInTheQueueAndSavesRaw) {
    const FromBoardCase c = GetParam();
    const std::uint64_t seed = CaseSeed(7 + c.length);
    SCOPED_TRACE(SeedNote(seed));
    Child& pc = StartDriver({"--queue-size", "100000", "--wait-connected", "--expect-queue-bytes",
                             std::to_string(c.bytes), "--wait-disconnected", "--save", File("queue.bin")});
    ASSERT_FALSE(HasFailure()) << "a program under test did not start";
    std::vector<std::string> board_args{"--connect",
                                        "--send-random",
                                        std::to_string(c.bytes),
                                        "--length",
                                        std::to_string(c.length),
                                        "--seed",
                                        std::to_string(seed),
                                        "--probe-ms",
                                        "20",
                                        "--timeout",
                                        kRunLimitSeconds};
    for (const auto& a : FaultArgs(c.faults_percent)) board_args.push_back(a);
    Child& board = StartBoard(board_args);
    ASSERT_FALSE(HasFailure()) << "a program under test did not start";

    const int board_status = Finish(board);
    const int pc_status = Finish(pc);
    EXPECT_NE(BoardSummary(board.out())["dropped"], "0") << "the faults were not injected";
    if (pc_status != 0) {
        // Only a fault on connection control excuses a failure.
        ASSERT_TRUE(ConnectionControlWasHit(board.err())) << "the transfer failed:\n" << pc.out() << board.out();
        std::cerr << "a fault on CONNECT/DISCONNECT ended the run, reported as a failure:\n" << pc.out();
        return;
    }
    EXPECT_EQ(board_status, 0) << board.out();
    const auto texts = HistoryTexts(pc.out());
    EXPECT_TRUE(HasTextStartingWith(texts, "Spojení navázáno ze strany FPGA.")) << pc.out();
    EXPECT_TRUE(HasTextStartingWith(texts, "Soubor uložen.")) << pc.out();
    EXPECT_TRUE(ReadBytes(File("queue.bin")) == boardsim::SeededBytes(seed, c.bytes))
        << "the saved queue differs from what the board sent";
}

INSTANTIATE_TEST_SUITE_P(Sizes, ReliableFromBoard,
                         ::testing::Values(FromBoardCase{kFiveMegabytes, 1495, 20},
                                           // Past 65,536 packets: the numbers wrap inside the transfer.
                                           FromBoardCase{kPastTheWrapBytes, 64, 3}),
                         [](const auto& info) {
                             return std::to_string(info.param.bytes) + "BytesBy" + std::to_string(info.param.length) +
                                    "With" + std::to_string(info.param.faults_percent) + "PercentFaults";
                         });

// --- connection opened and closed from either side -------------------------------------

struct ConnectionCase {
    const char* name;
    bool pc_opens;
    bool pc_closes;
    bool plain_board = false;  // the board announces nothing (--no-extensions)
};

void PrintTo(const ConnectionCase& c, std::ostream* os) { *os << c.name; }

class Connection : public NetE2e, public ::testing::WithParamInterface<ConnectionCase> {};

TEST_P(Connection, AnswersOnTheWireAndLogTexts) {
    const ConnectionCase c = GetParam();
    // 846 bytes in DATA of 100 bytes: 9 packets, so the PC's own DISCONNECT
    // carries seq 9 while its answers carry 0.
    constexpr std::size_t kFileBytes = 846;
    const Bytes data = boardsim::SeededBytes(5, kFileBytes);
    WriteBytes(File("in.bin"), data);

    const int pc_socket = netns::UdpSocketIn(topo_->pc());
    ASSERT_GE(pc_socket, 0);
    Capture capture;
    ASSERT_TRUE(capture.Start(topo_->board(), topo_->board_if())) << capture.err();

    std::vector<std::string> board_args{"--save", File("out.bin"), "--timeout", kRunLimitSeconds, "--probe-ms", "50"};
    if (!c.pc_opens) board_args.push_back("--connect");
    if (c.plain_board) board_args.push_back("--no-extensions");
    if (!c.pc_closes) {
        board_args.push_back("--disconnect-after-bytes");
        board_args.push_back(std::to_string(kFileBytes));
    }
    Child& board = StartBoard(board_args);
    ASSERT_FALSE(HasFailure()) << "a program under test did not start";
    Child& pc = StartDriver({"--packet-length", "104", c.pc_opens ? "--connect" : "--wait-connected", "--send",
                             File("in.bin"), c.pc_closes ? "--disconnect" : "--wait-disconnected"});
    ASSERT_FALSE(HasFailure()) << "a program under test did not start";
    EXPECT_EQ(Finish(pc), 0) << pc.out() << pc.err();
    // A board that only serves runs until it is told to stop.
    if (c.pc_closes) board.Signal(SIGTERM);
    Finish(board);
    const auto packets = capture.Stop(pc_socket, topo_->board_ip());
    ::close(pc_socket);
    ASSERT_FALSE(packets.empty()) << "the capture did not see its end marker";

    const Ctl open = c.pc_opens ? Ctl{wire::CONNECT, 0, 0} : Ctl{wire::CONNECT, 2, 0};
    const Ctl close = c.pc_closes ? Ctl{wire::DISCONNECT, 2, 9} : Ctl{wire::DISCONNECT, 2, 0};
    // The PC's bare request learns only from the answer that the board announced: it accepts.
    std::vector<Ctl> expected{open, close};
    if (c.pc_opens && kBoardAnnounces && !c.plain_board) expected.insert(expected.begin() + 1, kAccept);
    EXPECT_EQ(ControlFrom(packets, topo_->pc_ip()), expected);

    std::vector<std::string> control_lines;
    for (const auto& t : HistoryTexts(pc.out()))
        if (t.rfind("Spojení", 0) == 0) control_lines.push_back(t);
    EXPECT_EQ(control_lines, (std::vector<std::string>{
                                 c.pc_opens ? "Spojení navázáno ze strany PC." : "Spojení navázáno ze strany FPGA.",
                                 c.pc_closes ? "Spojení ukončeno ze strany PC." : "Spojení ukončeno ze strany FPGA.",
                             }));
    EXPECT_TRUE(ReadBytes(File("out.bin")) == data);
}

INSTANTIATE_TEST_SUITE_P(Sides, Connection,
                         ::testing::Values(ConnectionCase{"PcOpensPcCloses", true, true},
                                           ConnectionCase{"PcOpensBoardCloses", true, false},
                                           ConnectionCase{"BoardOpensPcCloses", false, true},
                                           ConnectionCase{"BoardOpensBoardCloses", false, false},
                                           ConnectionCase{"PlainBoardPcOpensPcCloses", true, true, true},
                                           ConnectionCase{"PlainBoardBoardOpensBoardCloses", false, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- a lost CONNECT or DISCONNECT of the PC ---------------------------------------------

// The board drops the PC's first CONNECT and its first DISCONNECT: pc-driver
// presses each button again while it waits, and every repeat is the request
// it repeats to the byte (a board written from the protocol sees nothing new);
// the answers to the repeats make no second history line.
TEST_F(NetE2e, ALostConnectAndALostDisconnectGoAgainUnchanged) {
    constexpr std::size_t kFileBytes = 846;  // 9 DATA of 100 bytes: the DISCONNECT carries seq 9
    const Bytes data = boardsim::SeededBytes(6, kFileBytes);
    WriteBytes(File("in.bin"), data);
    const int pc_socket = netns::UdpSocketIn(topo_->pc());
    ASSERT_GE(pc_socket, 0);
    Capture capture;
    ASSERT_TRUE(capture.Start(topo_->board(), topo_->board_if())) << capture.err();
    // A board of the protocol: the repeats are all it sees of the PC's requests.
    Child& board = StartBoard({"--save", File("out.bin"), "--timeout", kRunLimitSeconds, "--probe-ms", "50",
                               "--in-drop-first-control", "1", "--no-extensions"});
    ASSERT_FALSE(HasFailure()) << "a program under test did not start";
    Child& pc = StartDriver({"--packet-length", "104", "--connect", "--send", File("in.bin"), "--disconnect"});
    ASSERT_FALSE(HasFailure()) << "a program under test did not start";
    EXPECT_EQ(Finish(pc), 0) << pc.out() << pc.err();
    board.Signal(SIGTERM);
    Finish(board);
    const auto packets = capture.Stop(pc_socket, topo_->board_ip());
    ::close(pc_socket);
    ASSERT_FALSE(packets.empty()) << "the capture did not see its end marker";

    EXPECT_EQ(BoardSummary(board.out())["dropped"], "2") << board.out();
    const Ctl open{wire::CONNECT, 0, 0};
    const Ctl close{wire::DISCONNECT, 2, 9};
    const std::vector<Ctl> sent = ControlFrom(packets, topo_->pc_ip());
    const auto opens = std::count(sent.begin(), sent.end(), open);
    const auto closes = std::count(sent.begin(), sent.end(), close);
    EXPECT_GE(opens, 2);
    EXPECT_GE(closes, 2);
    EXPECT_EQ(static_cast<std::size_t>(opens + closes), sent.size()) << "a repeat differs from its request";
    EXPECT_TRUE(std::is_partitioned(sent.begin(), sent.end(), [&](const Ctl& c) { return c == open; }))
        << "a CONNECT went out after the DISCONNECT";

    std::vector<std::string> control_lines;
    for (const auto& t : HistoryTexts(pc.out()))
        if (t.rfind("Spojení", 0) == 0) control_lines.push_back(t);
    EXPECT_EQ(control_lines,
              (std::vector<std::string>{"Spojení navázáno ze strany PC.", "Spojení ukončeno ze strany PC."}));
    EXPECT_TRUE(ReadBytes(File("out.bin")) == data);
}

// --- cancel ----------------------------------------------------------------------------

TEST_F(NetE2e, CancelDuringTransferFailsTheSendAndThePcFallsSilent) {
    const Bytes data = boardsim::SeededBytes(11, 200'000);
    WriteBytes(File("in.bin"), data);
    const int pc_socket = netns::UdpSocketIn(topo_->pc());
    ASSERT_GE(pc_socket, 0);
    Capture capture;
    ASSERT_TRUE(capture.Start(topo_->board(), topo_->board_if())) << capture.err();
    // The board loses every DATA, so the transfer cannot end by itself; it keeps
    // asking for packet 0 again, which the PC serves only while it still sends.
    Child& board = StartBoard({"--expect-bytes", std::to_string(data.size()), "--in-drop", "100", "--fault-data-only",
                               "--probe-ms", "20", "--timeout", kRunLimitSeconds});
    ASSERT_FALSE(HasFailure()) << "a program under test did not start";
    Child& pc = StartDriver(
        {"--buffer-size", "10", "--connect", "--cancel-after-datagrams", "5", "--send", File("in.bin"), "--hold"},
        /*stdin_pipe=*/true);
    ASSERT_FALSE(HasFailure()) << "a program under test did not start";

    // Three RESENDs in a row with nothing from the PC between them: the PC has
    // stopped answering (before the cancel each RESEND brings a go-back at once).
    const std::string board_ip = topo_->board_ip();
    const std::string pc_ip = topo_->pc_ip();
    const bool silent = capture.ReadUntil(
        [&](const std::vector<Packet>& p) {
            int resends = 0;
            for (auto it = p.rbegin(); it != p.rend() && resends < 3; ++it) {
                if (it->src == pc_ip) return false;
                if (it->type() == wire::RESEND) ++resends;
            }
            return resends == 3;
        },
        Clock::now() + kRunLimit);
    EXPECT_TRUE(silent) << "the PC went on answering after the cancel";
    pc.CloseStdin();
    EXPECT_EQ(Finish(pc), 0) << pc.out() << pc.err();
    board.Signal(SIGTERM);
    Finish(board);
    const auto packets = capture.Stop(pc_socket, topo_->board_ip());
    ::close(pc_socket);

    const auto texts = HistoryTexts(pc.out());
    const auto failed = std::find(texts.begin(), texts.end(), "Nepodařilo se odeslat soubor.");
    ASSERT_NE(failed, texts.end()) << pc.out();
    EXPECT_FALSE(HasTextStartingWith(texts, "Soubor odeslán za "));
    // Once silent, the PC stays silent to the end: the board's RESENDs after the
    // PC's last datagram are all it says. (The history cannot show this: the
    // receiver's "Error0" for a RESEND served just before the cancel and the
    // sender's failure line reach it from two threads, in either order.)
    const auto last_from_pc =
        std::find_if(packets.rbegin(), packets.rend(), [&](const Packet& p) { return p.src == pc_ip; });
    ASSERT_NE(last_from_pc, packets.rend());
    const auto resends_after =
        std::count_if(packets.rbegin(), last_from_pc, [](const Packet& p) { return p.type() == wire::RESEND; });
    EXPECT_GE(resends_after, 3) << "the PC answered a RESEND after it had fallen silent";
    EXPECT_NE(pc.out().find("pc-driver: cancel after "), std::string::npos) << pc.out();
    // Cancelling drops the connection without a word: no DISCONNECT, not even at exit.
    std::vector<Ctl> expected{{wire::CONNECT, 0, 0}};
    if (kBoardAnnounces) expected.push_back(kAccept);
    EXPECT_EQ(ControlFrom(packets, pc_ip), expected);
}

// --- plain mode ------------------------------------------------------------------------

struct PlainCase {
    std::size_t bytes;
    std::size_t packet_length;
};

void PrintTo(const PlainCase& c, std::ostream* os) { *os << c.bytes << " bytes by " << c.packet_length; }

class PlainToBoard : public NetE2e, public ::testing::WithParamInterface<PlainCase> {};

TEST_P(PlainToBoard, FileGoesOutAsDatagramsOfPacketLength) {
    const PlainCase c = GetParam();
    const Bytes data = boardsim::SeededBytes(c.bytes + 3, c.bytes);
    WriteBytes(File("in.bin"), data);
    const int pc_socket = netns::UdpSocketIn(topo_->pc());
    ASSERT_GE(pc_socket, 0);
    Capture capture;
    ASSERT_TRUE(capture.Start(topo_->board(), topo_->board_if())) << capture.err();
    // A plain peer that is not ours takes the datagrams, so none bounces back as
    // unreachable; on lwIP the board itself takes them and saves them.
    Child& sink = kLwipBoard ? StartBoard({"--mode", "plain", "--save", File("out.bin"), "--timeout", kRunLimitSeconds})
                             : *children_.emplace_back(std::make_unique<Child>());
    if (!kLwipBoard) {
        ASSERT_TRUE(sink.Start({"ip", "netns", "exec", topo_->board(), "socat", "-u",
                                "UDP-RECV:" + std::to_string(kPort), "OPEN:/dev/null"}));
    }
    ASSERT_FALSE(HasFailure()) << "the board did not start";

    Child& pc =
        StartDriver({"--mode", "plain", "--packet-length", std::to_string(c.packet_length), "--send", File("in.bin")});
    ASSERT_FALSE(HasFailure()) << "a program under test did not start";
    EXPECT_EQ(Finish(pc), 0) << pc.out() << pc.err();
    const auto packets = capture.Stop(pc_socket, topo_->board_ip());
    ::close(pc_socket);
    sink.Signal(SIGTERM);
    sink.Wait(Clock::now() + kRunLimit);

    std::vector<std::size_t> sizes;
    Bytes joined;
    for (const auto& p : packets) {
        if (p.src != topo_->pc_ip() || p.src_port != kPort) continue;
        sizes.push_back(p.payload.size());
        joined.insert(joined.end(), p.payload.begin(), p.payload.end());
    }
    std::vector<std::size_t> expected(c.bytes / c.packet_length, c.packet_length);
    if (c.bytes % c.packet_length != 0) expected.push_back(c.bytes % c.packet_length);
    EXPECT_EQ(sizes, expected);
    EXPECT_TRUE(joined == data) << "the datagrams do not carry the file in order";
    if (kLwipBoard) {
        EXPECT_TRUE(ReadBytes(File("out.bin")) == data) << "lwIP handed the board other bytes";
        EXPECT_EQ(BoardSummary(sink.out())["rx_datagrams"], std::to_string(sizes.size())) << sink.out();
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, PlainToBoard,
                         ::testing::Values(PlainCase{0, 1000}, PlainCase{1, 1000}, PlainCase{10000, 1000},
                                           PlainCase{10001, 1000}, PlainCase{300000, 1472}),
                         [](const auto& info) {
                             return std::to_string(info.param.bytes) + "BytesBy" +
                                    std::to_string(info.param.packet_length);
                         });

TEST_F(NetE2e, PlainDatagramsOfTheBoardLandInTheQueueInOrder) {
    constexpr std::size_t kBytes = 300'000;
    constexpr std::size_t kLength = 1000;
    const std::uint64_t seed = CaseSeed(21);
    SCOPED_TRACE(SeedNote(seed));
    Child& pc =
        StartDriver({"--mode", "plain", "--expect-queue-bytes", std::to_string(kBytes), "--save", File("queue.bin")});
    ASSERT_FALSE(HasFailure()) << "a program under test did not start";
    // A short pause after each datagram: plain mode has no flow control, and a
    // burst could overrun the PC's socket buffer, which is not what this shows.
    Child& board =
        StartBoard({"--mode", "plain", "--send-random", std::to_string(kBytes), "--length", std::to_string(kLength),
                    "--pause", "1", "--seed", std::to_string(seed), "--timeout", kRunLimitSeconds});
    ASSERT_FALSE(HasFailure()) << "a program under test did not start";
    EXPECT_EQ(Finish(board), 0) << board.out();
    EXPECT_EQ(Finish(pc), 0) << pc.out() << pc.err();
    EXPECT_NE(pc.out().find("pc-driver: queue holds 300000 bytes in 300 datagrams"), std::string::npos) << pc.out();
    EXPECT_TRUE(ReadBytes(File("queue.bin")) == boardsim::SeededBytes(seed, kBytes));
}

// --- a foreign host on the same link ----------------------------------------------------

class ForeignHost : public NetE2e {
protected:
    netns::TopologyOptions Topo() const override {
        netns::TopologyOptions o = NetE2e::Topo();
        o.foreign_host = true;
        return o;
    }

    // One datagram of each type, numbered `n`, DATA asking for an ACK.
    static std::vector<Bytes> Round(std::uint16_t n) {
        std::vector<Bytes> out;
        for (std::uint8_t type : {wire::CONNECT, wire::DATA, wire::ACK, wire::RESEND, wire::DISCONNECT}) {
            Bytes d = wire::BuildDatagram({type, type == wire::DATA ? wire::FLAG_ACK_REQUEST : wire::FLAG_NONE, n},
                                          type == wire::DATA ? Bytes{'x', 'y'} : Bytes{});
            out.push_back(std::move(d));
        }
        return out;
    }
};

TEST_F(ForeignHost, DatagramsFromAnotherAddressChangeNothing) {
    const Bytes data = boardsim::SeededBytes(13, 1'000'000);
    WriteBytes(File("in.bin"), data);
    // The intruder uses the board's port: only its address tells it apart.
    const int intruder = netns::UdpSocketIn(topo_->foreign(), kPort);
    ASSERT_GE(intruder, 0);
    const int pc_socket = netns::UdpSocketIn(topo_->pc());
    ASSERT_GE(pc_socket, 0);
    Capture capture;
    ASSERT_TRUE(capture.Start(topo_->board(), topo_->board_if())) << capture.err();

    // No faults here, so the board needs no recovery probes: a slow moment must
    // not bring a RESEND that would add DATA to the count below.
    Child& board = StartBoard({"--expect-bytes", std::to_string(data.size()), "--save", File("out.bin"), "--probe-ms",
                               "10000", "--timeout", kRunLimitSeconds});
    ASSERT_FALSE(HasFailure()) << "a program under test did not start";
    // The driver waits on its standard input before it connects, so the first
    // volley meets a PC that is not connected.
    Child& pc = StartDriver({"--hold", "--connect", "--send", File("in.bin"), "--disconnect"}, /*stdin_pipe=*/true);
    ASSERT_FALSE(HasFailure()) << "a program under test did not start";
    for (std::uint16_t n = 0; n < 3; ++n)
        for (const auto& d : Round(n)) ASSERT_TRUE(netns::SendTo(intruder, topo_->pc_ip(), kPort, d));
    pc.CloseStdin();

    // Then volleys through the whole connected run.
    std::atomic<bool> stop{false};
    std::thread volleys([&] {
        for (std::uint16_t n = 0; !stop; n = static_cast<std::uint16_t>((n + 1) % 64)) {
            for (const auto& d : Round(n)) netns::SendTo(intruder, topo_->pc_ip(), kPort, d);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // pacing, not synchronisation
        }
    });
    const int pc_status = Finish(pc);
    stop = true;
    volleys.join();
    EXPECT_EQ(pc_status, 0) << pc.out() << pc.err();
    EXPECT_EQ(Finish(board), 0) << board.out();
    const auto packets = capture.Stop(pc_socket, topo_->board_ip());
    ::close(pc_socket);
    ::close(intruder);
    ASSERT_FALSE(packets.empty()) << "the capture did not see its end marker";

    std::vector<std::string> texts = HistoryTexts(pc.out());
    // The stranger is named once, wherever its first datagram fell among the other lines.
    const std::string notice = "Ignoruji datagramy z adresy " + topo_->foreign_ip() + " (není cílová adresa).";
    EXPECT_EQ(std::count(texts.begin(), texts.end(), notice), 1) << pc.out();
    std::erase(texts, notice);
    ASSERT_GE(texts.size(), 4u) << pc.out();
    EXPECT_EQ(texts[0], "Inicializace programu proběhla úspěšně.");
    EXPECT_EQ(texts[1], "Spojení navázáno ze strany PC.");
    EXPECT_EQ(texts[2], "Odesílám soubor " + File("in.bin").string() + " ...");
    EXPECT_TRUE(texts[3].rfind("Soubor odeslán za ", 0) == 0) << texts[3];
    EXPECT_EQ(std::vector<std::string>(texts.begin() + 4, texts.end()),
              std::vector<std::string>{"Spojení ukončeno ze strany PC."});
    EXPECT_EQ(DriverSummary(pc.out())["queue_bytes"], "0") << "the intruder's DATA was queued";
    EXPECT_TRUE(ReadBytes(File("out.bin")) == data);
    // The PC sent DATA only: no answer to the intruder's DATA, CONNECT or
    // DISCONNECT, and nothing resent on its RESEND (the default 846-byte payloads).
    const int data_packets = static_cast<int>((data.size() + 845) / 846);
    std::map<int, int> pc_sent;
    for (const auto& p : packets)
        if (p.src == topo_->pc_ip()) ++pc_sent[p.type()];
    const int connects = kBoardAnnounces ? 2 : 1;  // the request, and the accept of an announcing board
    EXPECT_EQ(pc_sent,
              (std::map<int, int>{{wire::CONNECT, connects}, {wire::DATA, data_packets}, {wire::DISCONNECT, 1}}));
    std::vector<Ctl> expected{{wire::CONNECT, 0, 0}, {wire::DISCONNECT, 2, data_packets % 65536}};
    if (kBoardAnnounces) expected.insert(expected.begin() + 1, kAccept);
    EXPECT_EQ(ControlFrom(packets, topo_->pc_ip()), expected);
}

// --- the same through the main window ----------------------------------------------------

class Window : public NetE2e {
protected:
    void SetUp() override {
#ifndef E2E_WINDOW
        GTEST_SKIP() << "built without the windows (FK_WITH_UI=OFF)";
#endif
        NetE2e::SetUp();
    }

    // config.cfg for the window: reliable mode aimed at the board.
    void WriteConfig() const {
        std::ofstream(dir_ / "config.cfg", std::ios::binary) << "1\r\n"
                                                             << topo_->board_ip() << "\r\n"
                                                             << kPort << "\r\n0\r\n1400\r\n32\r\n8\r\n10000\r\n0\r\n";
    }

    // Starts one test function of e2e_window in the PC's namespace.
    Child& StartWindow(const std::string& function, const std::filesystem::path& file = {}) {
        Child& w = *children_.emplace_back(std::make_unique<Child>());
#ifdef E2E_WINDOW
        WriteConfig();
        EXPECT_TRUE(w.Start({"ip", "netns", "exec", topo_->pc(), "env", "QT_QPA_PLATFORM=offscreen",
                             "QT_LOGGING_RULES=qt.qpa.*=false", "FK_E2E_DIR=" + dir_.string(),
                             "FK_E2E_FILE=" + file.string(), E2E_WINDOW, function}));
#else
        (void)function;
        (void)file;
#endif
        return w;
    }

    // Runs one test function of e2e_window in the PC's namespace; its exit status.
    int RunWindow(const std::string& function, const std::filesystem::path& file = {}) {
        Child& w = StartWindow(function, file);
        const int status = Finish(w);
        EXPECT_EQ(status, 0) << w.out() << w.err();
        return status;
    }
};

class WindowFile : public Window, public ::testing::WithParamInterface<FileCase> {};

TEST_P(WindowFile, ConnectSelectSendThroughTheMainWindow) {
    const FileCase c = GetParam();
    const std::uint64_t seed = CaseSeed(300 + c.bytes % 997 + static_cast<std::uint64_t>(c.faults_percent));
    SCOPED_TRACE(SeedNote(seed));
    const Bytes data = boardsim::SeededBytes(seed, c.bytes);
    WriteBytes(File("in.bin"), data);
    Child& board = StartBoard(ReceivingBoardArgs(c, seed, File("out.bin")));
    ASSERT_FALSE(HasFailure()) << "a program under test did not start";

    EXPECT_EQ(RunWindow("sendFile", File("in.bin")), 0);
    if (c.bytes == 0) board.Signal(SIGTERM);
    EXPECT_EQ(Finish(board), 0) << board.out();
    EXPECT_TRUE(ReadBytes(File("out.bin")) == data) << "the board saved other bytes than the file holds";
}

INSTANTIATE_TEST_SUITE_P(Sizes, WindowFile,
                         ::testing::Values(FileCase{0, 0}, FileCase{1, 0}, FileCase{846, 0}, FileCase{8460, 0},
                                           FileCase{kFiveMegabytes, 0}, FileCase{kFiveMegabytes, 20}),
                         FileCaseName);

// The board restarts during a receive: its first life sends 50,000 bytes and
// goes away without a DISCONNECT, its second connects again and sends 60,000
// (the sizes receiveAcrossRestart expects). The window says that the board
// connected again and how many bytes came before; the queue keeps both, the
// first life's data, then the second's.
TEST_F(Window, ABoardThatRestartsDuringAReceiveIsToldInTheHistory) {
    constexpr std::size_t kFirst = 50'000, kSecond = 60'000;
    Child& window = StartWindow("receiveAcrossRestart");
    {
        Child& first = StartBoard({"--connect", "--send-random", std::to_string(kFirst), "--seed", "81",
                                   "--keep-connection", "--timeout", kRunLimitSeconds});
        ASSERT_FALSE(HasFailure()) << "a program under test did not start";
        EXPECT_EQ(Finish(first), 0) << first.out() << first.err();
    }
    Child& second = StartBoard({"--connect", "--send-random", std::to_string(kSecond), "--seed", "82",
                                "--keep-connection", "--probe-ms", "20", "--timeout", kRunLimitSeconds});
    ASSERT_FALSE(HasFailure()) << "a program under test did not start";
    EXPECT_EQ(Finish(second), 0) << second.out() << second.err();
    EXPECT_EQ(Finish(window), 0) << window.out() << window.err();
    Bytes both = boardsim::SeededBytes(81, kFirst);
    const Bytes later = boardsim::SeededBytes(82, kSecond);
    both.insert(both.end(), later.begin(), later.end());
    EXPECT_TRUE(ReadBytes(File("queue.bin")) == both) << "the queue is not the first life's data, then the second's";
}

// A board left in plain mode with echo on: the window's reliable send fails and
// the history asks whether the board is in plain mode.
TEST_F(Window, ABoardThatEchoesFailsTheSendAndTheHistorySaysWhy) {
#if defined(E2E_LWIP_BOARD) || defined(E2E_HDL_BOARD)
    GTEST_SKIP() << "an echoing board is board-sim's --echo: this tests the PC, against board-sim";
#endif
    WriteBytes(File("in.bin"), boardsim::SeededBytes(83, 20'000));
    Child& board = StartBoard({"--mode", "plain", "--echo", "--timeout", kRunLimitSeconds});
    ASSERT_FALSE(HasFailure()) << "a program under test did not start";
    EXPECT_EQ(RunWindow("sendToEchoingBoard", File("in.bin")), 0);
    board.Signal(SIGTERM);
    Finish(board);
}

TEST_F(Window, ClosingWhileConnectedSendsExactlyOneDisconnect) {
    const int pc_socket = netns::UdpSocketIn(topo_->pc());
    ASSERT_GE(pc_socket, 0);
    Capture capture;
    ASSERT_TRUE(capture.Start(topo_->board(), topo_->board_if())) << capture.err();
    Child& board = StartBoard({"--timeout", kRunLimitSeconds});
    ASSERT_FALSE(HasFailure()) << "a program under test did not start";
    EXPECT_EQ(RunWindow("closeWhileConnected"), 0);
    board.Signal(SIGTERM);
    Finish(board);
    const auto packets = capture.Stop(pc_socket, topo_->board_ip());
    ::close(pc_socket);
    ASSERT_FALSE(packets.empty()) << "the capture did not see its end marker";
    std::vector<Ctl> expected{{wire::CONNECT, 0, 0}, {wire::DISCONNECT, 2, 0}};
    if (kBoardAnnounces) expected.insert(expected.begin() + 1, kAccept);
    EXPECT_EQ(ControlFrom(packets, topo_->pc_ip()), expected);
}

TEST_F(Window, ClosingWhileConnectRequestedSendsNoDisconnect) {
    const int pc_socket = netns::UdpSocketIn(topo_->pc());
    ASSERT_GE(pc_socket, 0);
    Capture capture;
    ASSERT_TRUE(capture.Start(topo_->board(), topo_->board_if())) << capture.err();
    // Nobody answers on the board's side: the request stays pending.
    EXPECT_EQ(RunWindow("closeWhileConnectRequested"), 0);
    const auto packets = capture.Stop(pc_socket, topo_->board_ip());
    ::close(pc_socket);
    ASSERT_FALSE(packets.empty()) << "the capture did not see its end marker";
    EXPECT_EQ(ControlFrom(packets, topo_->pc_ip()), (std::vector<Ctl>{{wire::CONNECT, 0, 0}}));
}

}  // namespace
