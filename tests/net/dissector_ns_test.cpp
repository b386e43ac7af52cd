// The Wireshark dissector (tools/wireshark/fpga_reliable.lua) read back by
// tshark on captures recorded here: fpga-komunikace-cli sending to board-sim,
// tshark capturing on the board's interface inside its namespace. Every
// decoded field is checked against the header bytes of the same frame, and
// the extensions' fields against bk_ext.h's reading of the same bytes. The
// extensions' odd forms (cut short, other versions, unknown kinds), which
// neither program sends, come from a capture file written here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bk_ext.h"
#include "cli_test_support.h"
#include "reliable/wire.h"
#include "seeded_random.h"

namespace {

using namespace clitest;

// The extensions' fields, each printed by tshark as written (several
// occurrences joined by commas, booleans as 1 or 0).
const std::vector<std::string> kExtFields{
    "fpga_reliable.flag.ack_requested",
    "fpga_reliable.flag.last",
    "fpga_reliable.flag.mark",
    "fpga_reliable.ext.magic",
    "fpga_reliable.ext.version",
    "fpga_reliable.ext.role",
    "fpga_reliable.ext.tag",
    "fpga_reliable.ext.peer_tag",
    "fpga_reliable.ext.answered",
    "fpga_reliable.ext.max_datagram",
    "fpga_reliable.ext.keep",
    "fpga_reliable.ext.reserved",
    "fpga_reliable.ext.rest",
    "fpga_reliable.kind",
    "fpga_reliable.sel.timer",
    "fpga_reliable.sel.held",
    "fpga_reliable.sel.held_count",
    "fpga_reliable.sel.held_ranges",
    "fpga_reliable.report.status",
    "fpga_reliable.report.stored",
    "fpga_reliable.payload",
    "fpga_reliable.batch.segment_size",
    "fpga_reliable.batch.count",
};

// One frame as tshark printed it: the raw payload and the dissector's view.
struct Row {
    std::string src;
    int src_port = 0;
    int dst_port = 0;
    Bytes payload;
    std::string type_name, flag, seq, len, info, expert;
    std::map<std::string, std::string> ext;  // by the names in kExtFields

    bool has_header() const { return payload.size() >= wire::kHeaderSize; }
    int type() const { return payload[0]; }
    int raw_flag() const { return payload[1]; }
    int raw_seq() const { return (payload[2] << 8) | payload[3]; }
};

Bytes FromHex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string TypeName(int type) {
    const char* name = wire::TypeName(static_cast<std::uint8_t>(type));
    return name != nullptr ? name : "?";
}

// The info column the dissector is meant to write, from the raw header.
std::string ExpectedInfo(const Row& r) {
    std::string info = TypeName(r.type()) + " seq=" + std::to_string(r.raw_seq());
    // A board's DATA with the extensions carry its connection's mark in the high four bits.
    const int flag = r.type() == wire::DATA ? r.raw_flag() & 0x0F : r.raw_flag();
    const int mark = r.type() == wire::DATA ? r.raw_flag() >> 4 : 0;
    if (flag == 1) info += " flag=ACK?";
    if (flag == 2) info += " flag=control";
    // A file's last DATA to a board that announced the extensions carries flag 3.
    if (flag > 2) info += " flag=" + std::to_string(flag);
    if (mark != 0) info += " mark=" + std::to_string(mark);
    if (r.type() == wire::DATA) info += " len=" + std::to_string(r.payload.size() - wire::kHeaderSize);
    return info;
}

// The capture decoded with the dissector and `extra` tshark options.
std::vector<Row> Decode(const std::filesystem::path& path, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{"tshark", "-r", path.string(), "-n", "-X", std::string("lua_script:") + DISSECTOR};
    argv.insert(argv.end(), extra.begin(), extra.end());
    for (const char* a : {"-T", "fields",
                          "-E", "separator=/t",
                          "-e", "ip.src",
                          "-e", "udp.srcport",
                          "-e", "udp.dstport",
                          "-e", "udp.payload",
                          "-e", "fpga_reliable.type_name",
                          "-e", "fpga_reliable.flag",
                          "-e", "fpga_reliable.seq",
                          "-e", "fpga_reliable.len",
                          "-e", "_ws.col.Info",
                          "-e", "_ws.expert.message"})
        argv.push_back(a);
    for (const std::string& f : kExtFields) {
        argv.push_back("-e");
        argv.push_back(f);
    }
    constexpr std::size_t kFixed = 10;
    Child tshark;
    EXPECT_TRUE(tshark.Start(argv));
    const auto status = tshark.Wait(Clock::now() + kRunLimit);
    EXPECT_EQ(status, 0) << tshark.err();
    EXPECT_EQ(tshark.err().find("Lua: Error"), std::string::npos) << tshark.err();
    std::vector<Row> rows;
    std::istringstream in(tshark.out());
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::size_t start = 0;
        for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
            f.push_back(line.substr(start, tab - start));
        f.push_back(line.substr(start));
        f.resize(kFixed + kExtFields.size());
        if (f[1].empty()) continue;  // a fragment without a UDP header
        Row r{f[0], std::stoi(f[1]), std::stoi(f[2]), FromHex(f[3]), f[4], f[5], f[6], f[7], f[8], f[9], {}};
        for (std::size_t i = 0; i < kExtFields.size(); ++i) r.ext[kExtFields[i]] = f[kFixed + i];
        // A fault of the script itself shows as an expert message, not an exit status.
        EXPECT_EQ(r.expert.find("Lua Error"), std::string::npos) << r.info << ": " << r.expert;
        rows.push_back(std::move(r));
    }
    return rows;
}

std::string Hex(unsigned width, std::uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llx", static_cast<int>(width), static_cast<unsigned long long>(v));
    return text;
}

std::string HexBytes(const Bytes& b, std::size_t from, std::size_t to) {
    std::string out;
    char two[3];
    for (std::size_t i = from; i < to; ++i) {
        std::snprintf(two, sizeof two, "%02x", b[i]);
        out += two;
    }
    return out;
}

// What a capture held of each extension form the dissector read.
struct ExtForms {
    int announcements = 0, lists = 0, lists_holding = 0, reports = 0, last_data = 0, batches = 0;
};

// Whether `frame` is datagrams of `size` bytes (the last may be shorter) sent
// as one: each starts with the first one's type, DATA numbered one up.
bool SplitsInto(const Bytes& frame, std::size_t size) {
    if (size < wire::kHeaderSize || size >= frame.size()) return false;
    for (std::size_t o = size; o < frame.size(); o += size) {
        if (frame.size() - o < wire::kHeaderSize || frame[o] != frame[0]) return false;
        const int seq = (frame[o + 2] << 8) | frame[o + 3];
        const int prev = (frame[o - size + 2] << 8) | frame[o - size + 3];
        if (frame[0] == wire::DATA && seq != (prev + 1) % 65536) return false;
    }
    return true;
}

// Every extension field of every datagram, against what bk_ext.h (the one
// reader of these bytes that both ends use) makes of the same bytes.
ExtForms ExpectExtensionsMatchTheBytes(const std::vector<Row>& rows) {
    ExtForms seen;
    for (const Row& r : rows) {
        if (!r.has_header()) continue;
        SCOPED_TRACE("datagram " + r.src + " " + r.info);
        const std::uint8_t* d = r.payload.data();
        std::size_t n = r.payload.size();
        std::map<std::string, std::string> want;
        for (const std::string& f : kExtFields) want[f] = "";
        // A frame of several datagrams: the extension is the first one's.
        if (const std::string size = r.ext.at("fpga_reliable.batch.segment_size"); !size.empty()) {
            const std::size_t segment = std::stoul(size);
            EXPECT_TRUE(SplitsInto(r.payload, segment)) << "not a batch of " << segment << "-byte datagrams";
            ++seen.batches;
            want["fpga_reliable.batch.segment_size"] = size;
            want["fpga_reliable.batch.count"] = std::to_string((n + segment - 1) / segment);
            n = segment;
        }
        std::size_t read_to = wire::kHeaderSize;
        // Flag 3 asks for an ACK too, on DATA only.
        // A board's DATA may carry its connection's mark in the high four bits.
        const unsigned mark = r.type() == wire::DATA ? r.raw_flag() >> BK_EXT_MARK_SHIFT : 0u;
        const unsigned flag = r.type() == wire::DATA ? r.raw_flag() & BK_EXT_FLAG_BITS : r.raw_flag();
        const bool last = r.type() == wire::DATA && flag == BK_FLAG_LAST;
        want["fpga_reliable.flag.ack_requested"] = flag == BK_FLAG_ACK_REQUEST || last ? "1" : "0";
        if (r.type() == wire::DATA) want["fpga_reliable.flag.last"] = last ? "1" : "0";
        if (mark != 0) want["fpga_reliable.flag.mark"] = std::to_string(mark);
        seen.last_data += last;
        bk_ext_block b{};
        std::uint8_t bits = 0, status = 0;
        const std::uint8_t* list = nullptr;
        std::size_t list_bytes = 0;
        std::uint64_t stored = 0;
        if ((r.type() == wire::CONNECT || r.type() == wire::DISCONNECT) && bk_ext_decode_block(d, n, &b)) {
            ++seen.announcements;
            want["fpga_reliable.ext.magic"] = "0x464b";
            want["fpga_reliable.ext.version"] = std::to_string(b.version);
            want["fpga_reliable.ext.role"] = std::to_string(b.role);
            want["fpga_reliable.ext.tag"] = Hex(8, b.tag);
            want["fpga_reliable.ext.peer_tag"] = Hex(8, b.peer_tag);
            want["fpga_reliable.ext.answered"] = std::to_string(b.answered);
            want["fpga_reliable.ext.max_datagram"] = std::to_string(b.max_datagram);
            want["fpga_reliable.ext.keep"] = std::to_string(b.keep);
            want["fpga_reliable.ext.reserved"] = Hex(4, (d[22] << 8) | d[23]);
            want["fpga_reliable.ext.rest"] = HexBytes(r.payload, 24, 28);
            read_to += BK_EXT_BLOCK_BYTES;
        } else if (r.type() == wire::RESEND && bk_ext_decode_selective(d, n, &bits, &list, &list_bytes)) {
            ++seen.lists;
            std::string held;
            int count = 0;
            for (std::size_t i = 0; i < list_bytes * 8 && i < BK_SEQ_HALF_SPACE - 1; ++i) {
                if (!bk_ext_list_holds(list, list_bytes, i)) continue;
                held += (count++ ? "," : "") + std::to_string((r.raw_seq() + 1 + i) % 65536);
            }
            seen.lists_holding += count > 0;
            want["fpga_reliable.kind"] = std::to_string(BK_EXT_SELECTIVE);
            want["fpga_reliable.sel.timer"] = (bits & BK_EXT_SELECTIVE_TIMER) ? "1" : "0";
            want["fpga_reliable.sel.held"] = held;
            want["fpga_reliable.sel.held_count"] = std::to_string(count);
            want["fpga_reliable.sel.held_ranges"] = r.ext.at("fpga_reliable.sel.held_ranges");  // checked by the table
            read_to = n;
        } else if ((r.type() == wire::ACK || r.type() == wire::RESEND) &&
                   bk_ext_decode_report(d, n, &status, &stored)) {
            ++seen.reports;
            want["fpga_reliable.kind"] = std::to_string(BK_EXT_REPORT);
            want["fpga_reliable.report.status"] = std::to_string(status);
            want["fpga_reliable.report.stored"] = std::to_string(stored);
            read_to += BK_EXT_REPORT_BYTES;
        } else if ((r.type() == wire::ACK || r.type() == wire::RESEND) && n > wire::kHeaderSize) {
            want["fpga_reliable.kind"] = r.ext.at("fpga_reliable.kind");  // an odd form: the table's business
        }
        if (n > read_to) want["fpga_reliable.payload"] = HexBytes(r.payload, read_to, n);
        EXPECT_EQ(r.ext, want);
        if (::testing::Test::HasFailure()) break;  // one broken frame says enough
    }
    return seen;
}

// Each field of every datagram the dissector took, against its raw header.
void ExpectFieldsMatchTheBytes(const std::vector<Row>& rows) {
    int decoded = 0;
    for (const Row& r : rows) {
        if (!r.has_header()) continue;
        SCOPED_TRACE("datagram " + r.src + " " + std::to_string(r.raw_seq()));
        EXPECT_EQ(r.type_name, TypeName(r.type()));
        EXPECT_EQ(r.flag, std::to_string(r.raw_flag()));
        EXPECT_EQ(r.seq, std::to_string(r.raw_seq()));
        EXPECT_EQ(r.len, std::to_string(r.payload.size() - wire::kHeaderSize));
        EXPECT_EQ(r.info, ExpectedInfo(r));
        ++decoded;
        if (::testing::Test::HasFailure()) return;  // one broken frame says enough
    }
    EXPECT_GT(decoded, 0) << "nothing was decoded";
}

class DissectorTest : public CliNetTest {
protected:
    // tshark writing every UDP datagram on the board's interface to `path`.
    Child& StartCapture(const std::filesystem::path& path) {
        Child& c = *children_.emplace_back(std::make_unique<Child>());
        EXPECT_TRUE(c.Start({"ip", "netns", "exec", topo_->board(), "tshark", "-i", topo_->board_if(), "-n", "-B", "64",
                             "-f", "udp", "-w", path.string()}));
        EXPECT_TRUE(c.WaitForError("Capturing on", Clock::now() + std::chrono::seconds(30))) << c.err();
        // dumpcap reports before its filter is in place; give it that moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return c;
    }

    static void StopCapture(Child& capture) {
        // The last datagrams are on the wire already; let dumpcap write them.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        capture.Signal(SIGINT);
        EXPECT_TRUE(capture.Wait(Clock::now() + std::chrono::seconds(60)).has_value());
    }
};

// 70,000 DATA of 16 bytes from the PC: its numbers pass 65535 and start at 0
// again, which is the next number and no fault.
TEST_F(DissectorTest, LongTransferPastTheWrapDecodesWithoutOrderNotes) {
    constexpr std::size_t kPackets = 70'000;
    constexpr std::size_t kPayload = 16;
    const Bytes data = boardsim::SeededBytes(61, kPackets * kPayload);
    WriteBytes(File("in.bin"), data);
    Child& capture = StartCapture(File("wrap.pcapng"));
    ASSERT_FALSE(HasFailure());
    // No faults, so no recovery probes are needed: none may add a RESEND.
    Child& board = StartBoard(
        {"--save", File("out.bin").string(), "--expect-bytes", std::to_string(data.size()), "--probe-ms", "10000"});
    ASSERT_FALSE(HasFailure());
    Child& cli = StartCli({"send", "in.bin", "--target", topo_->board_ip(), "--mode", "reliable", "--packet-length",
                           std::to_string(kPayload + wire::kHeaderSize), "--buffer-size", "256", "--block-size", "64",
                           "--quiet"});
    EXPECT_EQ(Finish(cli), 0) << cli.out() << cli.err();
    EXPECT_EQ(Finish(board), 0) << board.out();
    StopCapture(capture);
    ASSERT_TRUE(ReadBytes(File("out.bin")) == data) << "the transfer itself failed";

    const std::vector<Row> rows = Decode(File("wrap.pcapng"));
    ExpectFieldsMatchTheBytes(rows);
    // Both ends announce the extensions: each CONNECT and DISCONNECT carries
    // a block, the file's last DATA flag 3 and the board's ACK of it a report.
    const ExtForms seen = ExpectExtensionsMatchTheBytes(rows);
    EXPECT_GE(seen.announcements, 4);
    EXPECT_EQ(seen.last_data, 1);
    EXPECT_GE(seen.reports, 1);
    std::vector<int> pc_data;
    for (const Row& r : rows) {
        if (r.src == topo_->pc_ip() && r.has_header() && r.type() == wire::DATA) pc_data.push_back(r.raw_seq());
        EXPECT_EQ(r.expert.find("not the next"), std::string::npos) << r.info << ": " << r.expert;
    }
    ASSERT_EQ(pc_data.size(), kPackets) << "the capture missed datagrams";
    for (std::size_t i = 0; i < pc_data.size(); ++i) ASSERT_EQ(pc_data[i], static_cast<int>(i % 65536));
}

// A transfer through faults on a port of its own: RESENDs and go-backs get
// their notes, found through the port preference and through Decode As.
TEST_F(DissectorTest, FaultsBringResendAndOrderNotesOnAnyPort) {
    const std::string port = "40000";
    const Bytes data = boardsim::SeededBytes(62, 200'000);
    WriteBytes(File("in.bin"), data);
    Child& capture = StartCapture(File("faults.pcapng"));
    ASSERT_FALSE(HasFailure());
    Child& board = StartBoard({"--port", port, "--save", File("out.bin").string(), "--expect-bytes",
                               std::to_string(data.size()), "--seed", "62", "--probe-ms", "20", "--faults-both",
                               "--fault-data-only", "--drop", "10", "--dup", "10", "--reorder", "10"});
    ASSERT_FALSE(HasFailure());
    Child& cli = StartCli({"send", "in.bin", "--target", topo_->board_ip(), "--port", port, "--mode", "reliable",
                           "--packet-length", "104", "--buffer-size", "32", "--block-size", "8", "--quiet"});
    EXPECT_EQ(Finish(cli), 0) << cli.out() << cli.err();
    EXPECT_EQ(Finish(board), 0) << board.out();
    StopCapture(capture);

    // The default port does not match: nothing is decoded.
    for (const Row& r : Decode(File("faults.pcapng"))) ASSERT_EQ(r.type_name, "") << r.info;

    const std::vector<Row> by_pref = Decode(File("faults.pcapng"), {"-o", "fpga_reliable.port:" + port});
    ExpectFieldsMatchTheBytes(by_pref);
    // The board keeps DATA past a hole: its RESENDs list what it holds.
    const ExtForms seen = ExpectExtensionsMatchTheBytes(by_pref);
    EXPECT_GE(seen.announcements, 2);
    EXPECT_GT(seen.lists_holding, 0) << "the faults brought no selective list that holds anything";
    EXPECT_GE(seen.last_data, 1);
    EXPECT_GE(seen.reports, 1);
    // The order rule, worked out here from the bytes: per direction the next
    // DATA number follows the last one, and any CONNECT starts both at 0.
    std::map<std::string, int> next;
    int resends = 0, order_notes = 0;
    for (const Row& r : by_pref) {
        if (!r.has_header()) continue;
        SCOPED_TRACE(r.src + " " + r.info);
        const std::string dir = r.src + ":" + std::to_string(r.src_port);
        bool out_of_order = false;
        if (r.type() == wire::CONNECT) {
            next.clear();
            for (const Row& any : by_pref) next[any.src + ":" + std::to_string(any.src_port)] = 0;
        } else if (r.type() == wire::DATA) {
            out_of_order = next.count(dir) && next[dir] != r.raw_seq();
            next[dir] = (r.raw_seq() + 1) % 65536;
        }
        if (r.type() == wire::RESEND) {
            ++resends;
            EXPECT_EQ(r.expert, "RESEND: the receiver asks again from " + std::to_string(r.raw_seq()));
        } else if (out_of_order) {
            ++order_notes;
            EXPECT_NE(r.expert.find("DATA " + std::to_string(r.raw_seq()) + " is not the next one of its direction"),
                      std::string::npos)
                << r.expert;
        } else {
            EXPECT_EQ(r.expert, "");
        }
    }
    EXPECT_GT(resends, 0) << "the faults brought no RESEND";
    EXPECT_GT(order_notes, 0) << "the faults brought no go-back";

    // Decode As gives the same reading as the preference.
    const std::vector<Row> decode_as = Decode(File("faults.pcapng"), {"-d", "udp.port==" + port + ",fpga_reliable"});
    ASSERT_EQ(decode_as.size(), by_pref.size());
    for (std::size_t i = 0; i < by_pref.size(); ++i) {
        ASSERT_EQ(decode_as[i].info, by_pref[i].info);
        ASSERT_EQ(decode_as[i].expert, by_pref[i].expert);
    }
}

// The board opens and sends through faults: its CONNECT carries a request
// block, and the PC, which keeps DATA past a hole, asks with selective
// lists of its own making; each read back as bk_ext.h reads the bytes.
TEST_F(DissectorTest, BoardSendingThroughFaultsShowsThePcsSelectiveLists) {
    constexpr std::size_t kBytes = 300'000;
    Child& capture = StartCapture(File("board.pcapng"));
    ASSERT_FALSE(HasFailure());
    Child& cli = StartCli({"--target", topo_->board_ip(), "--json", "--timeout", "120", "receive", "-o",
                           File("got.bin").string(), "--mode", "reliable", "--queue-size", "100000", "--bytes",
                           std::to_string(kBytes)});
    ASSERT_TRUE(WaitUntilListening(cli)) << cli.err();
    Child& board = StartBoard({"--connect", "--send-random", std::to_string(kBytes), "--length", "500", "--seed", "63",
                               "--probe-ms", "20", "--faults-both", "--fault-data-only", "--drop", "10"});
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(Finish(cli), 0) << cli.out() << cli.err();
    board.Signal(SIGTERM);
    Finish(board);
    StopCapture(capture);
    ASSERT_TRUE(ReadBytes(File("got.bin")) == boardsim::SeededBytes(63, kBytes)) << "the transfer itself failed";

    const std::vector<Row> rows = Decode(File("board.pcapng"));
    ExpectFieldsMatchTheBytes(rows);
    ExpectExtensionsMatchTheBytes(rows);
    int board_requests = 0, pc_lists = 0;
    for (const Row& r : rows) {
        if (!r.has_header()) continue;
        board_requests += r.src == topo_->board_ip() && r.type() == wire::CONNECT &&
                          r.ext.at("fpga_reliable.ext.role") == std::to_string(BK_EXT_REQUEST);
        pc_lists += r.src == topo_->pc_ip() && r.type() == wire::RESEND && !r.ext.at("fpga_reliable.sel.held").empty();
    }
    EXPECT_GE(board_requests, 1);
    EXPECT_GT(pc_lists, 0) << "the faults brought no selective list from the PC that holds anything";
}

// ---- The extensions' forms, one datagram each, from a capture file written here.

// A datagram of the capture; `captured` bytes of it are kept, as a short
// snapshot length keeps them.
struct Frame {
    Bytes bytes;
    std::size_t captured = SIZE_MAX;
};

void Put16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void PutLe32(std::ofstream& out, std::uint32_t v) {
    const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
    out.write(b, 4);
}

// A pcap file (raw IPv4 link) of UDP datagrams from 127.0.0.1 to 127.0.0.2
// port 32222, each from a source port of its own, so that the dissector's
// per-direction order notes of one frame never depend on another.
void WriteCapture(const std::filesystem::path& path, const std::vector<Frame>& frames) {
    std::ofstream out(path, std::ios::binary);
    for (std::uint32_t v : {0xa1b2c3d4u, 0x00040002u, 0u, 0u, 65535u, 101u}) PutLe32(out, v);
    for (std::size_t k = 0; k < frames.size(); ++k) {
        const Bytes& d = frames[k].bytes;
        Bytes ip{0x45, 0, 0, 0, 0, 0, 0, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 2};
        const std::size_t total = 20 + 8 + d.size();
        ip[2] = static_cast<std::uint8_t>(total >> 8);
        ip[3] = static_cast<std::uint8_t>(total);
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < ip.size(); i += 2) sum += (ip[i] << 8) | ip[i + 1];
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        ip[10] = static_cast<std::uint8_t>(~sum >> 8);
        ip[11] = static_cast<std::uint8_t>(~sum);
        Bytes packet = ip;
        Put16(packet, static_cast<std::uint16_t>(40000 + k));
        Put16(packet, kPort);
        Put16(packet, static_cast<std::uint16_t>(8 + d.size()));
        Put16(packet, 0);  // no UDP checksum
        packet.insert(packet.end(), d.begin(), d.end());
        const std::size_t kept = 28 + std::min(d.size(), frames[k].captured);
        for (std::uint32_t v : {static_cast<std::uint32_t>(k), 0u, static_cast<std::uint32_t>(kept),
                                static_cast<std::uint32_t>(packet.size())})
            PutLe32(out, v);
        out.write(reinterpret_cast<const char*>(packet.data()), static_cast<std::streamsize>(kept));
    }
}

Bytes Header(std::uint8_t type, std::uint8_t flag, std::uint16_t seq) {
    Bytes b{type, flag};
    Put16(b, seq);
    return b;
}

// A CONNECT or DISCONNECT with an announcement, as bk_ext.h writes it.
Bytes Announcing(std::uint8_t type, std::uint8_t flag, std::uint16_t seq, const bk_ext_block& block) {
    Bytes b = Header(type, flag, seq);
    b.resize(wire::kHeaderSize + BK_EXT_BLOCK_BYTES);
    bk_ext_encode_block(b.data() + wire::kHeaderSize, &block);
    return b;
}

// A RESEND n whose list of `list_bytes` marks n + 1 + i for each i in `held`.
Bytes Selective(std::uint16_t seq, std::uint8_t bits, std::size_t list_bytes, const std::vector<std::size_t>& held) {
    Bytes b = Header(wire::RESEND, 0, seq);
    b.resize(wire::kHeaderSize + BK_EXT_SELECTIVE_HEAD + list_bytes);
    bk_ext_encode_selective_head(b.data() + wire::kHeaderSize, bits);
    for (std::size_t i : held) bk_ext_list_mark(b.data() + wire::kHeaderSize + BK_EXT_SELECTIVE_HEAD, i);
    return b;
}

// An ACK or RESEND with an end report.
Bytes Reporting(std::uint8_t type, std::uint16_t seq, std::uint8_t status, std::uint64_t stored) {
    Bytes b = Header(type, 0, seq);
    b.resize(wire::kHeaderSize + BK_EXT_REPORT_BYTES);
    bk_ext_encode_report(b.data() + wire::kHeaderSize, status, stored);
    return b;
}

Bytes With(Bytes b, std::size_t at, std::uint8_t value) {
    b.at(at) = value;
    return b;
}

Bytes Cut(Bytes b, std::size_t length) {
    b.resize(length);
    return b;
}

Bytes Plus(Bytes b, const Bytes& more) {
    b.insert(b.end(), more.begin(), more.end());
    return b;
}

struct FormCase {
    std::string what;
    Frame frame;
    std::map<std::string, std::string> fields;  // every other field of kExtFields is absent
    std::string expert;                         // all expert messages, joined by commas
};

// The announcement's fields as tshark prints them.
std::map<std::string, std::string> BlockFields(const std::string& version, const std::string& role,
                                               const std::string& tag, const std::string& peer,
                                               const std::string& answered, const std::string& max,
                                               const std::string& keep, const std::string& reserved = "0x0000",
                                               const std::string& rest = "00000000") {
    return {{"fpga_reliable.flag.ack_requested", "0"},
            {"fpga_reliable.ext.magic", "0x464b"},
            {"fpga_reliable.ext.version", version},
            {"fpga_reliable.ext.role", role},
            {"fpga_reliable.ext.tag", tag},
            {"fpga_reliable.ext.peer_tag", peer},
            {"fpga_reliable.ext.answered", answered},
            {"fpga_reliable.ext.max_datagram", max},
            {"fpga_reliable.ext.keep", keep},
            {"fpga_reliable.ext.reserved", reserved},
            {"fpga_reliable.ext.rest", rest}};
}

std::map<std::string, std::string> Also(std::map<std::string, std::string> a,
                                        const std::map<std::string, std::string>& b) {
    for (const auto& [k, v] : b) a[k] = v;
    return a;
}

std::vector<FormCase> FormCases() {
    const bk_ext_block request{1, BK_EXT_REQUEST, 0x0A0B0C0Du, 0, 0, 9000, 256};
    const bk_ext_block answer{1, BK_EXT_ANSWER, 0xFFFFFFFFu, 0x0A0B0C0Du, 4660, 9000, 1024};
    const bk_ext_block accept{1, BK_EXT_ACCEPT, 0x80000000u, 1, 0, 1500, 0};
    const Bytes req = Announcing(wire::CONNECT, 0, 0, request);
    const std::string req_hex = "464b01010a0b0c0d00000000000023280100000000000000";  // the block
    const std::map<std::string, std::string> none{{"fpga_reliable.flag.ack_requested", "0"}};
    const std::string resend100 = "RESEND: the receiver asks again from 100";
    const Bytes report = Reporting(wire::ACK, 9, BK_EXT_REPORT_ALL, 4294967301ull);
    const std::map<std::string, std::string> report_fields{{"fpga_reliable.flag.ack_requested", "0"},
                                                           {"fpga_reliable.kind", "2"},
                                                           {"fpga_reliable.report.status", "0"},
                                                           {"fpga_reliable.report.stored", "4294967301"}};
    return {
        // The announcement.
        {"the board's request", {req}, BlockFields("1", "1", "0x0a0b0c0d", "0x00000000", "0", "9000", "256"), ""},
        {"the PC's answer naming the request's seq",
         {Announcing(wire::CONNECT, 2, 0, answer)},
         BlockFields("1", "2", "0xffffffff", "0x0a0b0c0d", "4660", "9000", "1024"),
         ""},
        {"the PC's accept",
         {Announcing(wire::CONNECT, 2, 0, accept)},
         BlockFields("1", "3", "0x80000000", "0x00000001", "0", "1500", "0"),
         ""},
        {"a DISCONNECT's request",
         {Announcing(wire::DISCONNECT, 2, 7, answer)},
         BlockFields("1", "2", "0xffffffff", "0x0a0b0c0d", "4660", "9000", "1024"),
         ""},
        {"a later version's longer block",
         {Plus(With(req, 6, 2), {0xde, 0xad, 0xbe, 0xef})},
         Also(BlockFields("2", "1", "0x0a0b0c0d", "0x00000000", "0", "9000", "256"),
              {{"fpga_reliable.payload", "deadbeef"}}),
         "Version 2 read as version 1: the bytes past 28 are not read"},
        {"reserved set",
         {With(req, 22, 1)},
         BlockFields("1", "1", "0x0a0b0c0d", "0x00000000", "0", "9000", "256", "0x0100"),
         "Reserved bytes are not 0 (ignored on receipt)"},
        {"the block's last bytes set",
         {With(req, 27, 1)},
         BlockFields("1", "1", "0x0a0b0c0d", "0x00000000", "0", "9000", "256", "0x0000", "00000001"),
         "Reserved bytes are not 0 (ignored on receipt)"},
        {"version 0",
         {With(req, 6, 0)},
         Also(none, {{"fpga_reliable.payload", "464b00010a0b0c0d00000000000023280100000000000000"}}),
         "Magic with version 0: the datagram carries no announcement"},
        {"another magic",
         {With(req, 5, 0x4c)},
         Also(none, {{"fpga_reliable.payload", "464c01010a0b0c0d00000000000023280100000000000000"}}),
         ""},
        {"a block cut short",
         {Cut(req, 24)},
         Also(none, {{"fpga_reliable.payload", req_hex.substr(0, 40)}}),
         "Announcement cut short: 20 of 24 bytes, so the datagram carries none"},
        {"an unknown role",
         {With(req, 7, 4)},
         Also(none, {{"fpga_reliable.payload", "464b01040a0b0c0d00000000000023280100000000000000"}}),
         "Announcement with unknown role 4, so the datagram carries none"},
        {"tag 0",
         {Announcing(wire::CONNECT, 0, 0, {1, BK_EXT_REQUEST, 0, 0, 0, 9000, 256})},
         Also(none, {{"fpga_reliable.payload", "464b01010000000000000000000023280100000000000000"}}),
         "Announcement with tag 0, so the datagram carries none"},
        {"a bare CONNECT", {Header(wire::CONNECT, 0, 0)}, none, ""},
        {"a capture cut inside the block",
         {req, 12},
         Also(none, {{"fpga_reliable.payload", req_hex.substr(0, 16)}}),
         "The capture holds only 12 of the datagram's 28 bytes,"
         "Announcement cut short: 8 of 24 bytes, so the datagram carries none"},
        {"a capture cut inside the header", {req, 2}, {}, "The capture holds only 2 of the datagram's 28 bytes"},

        // The selective list.
        {"a list of held numbers",
         {Selective(100, 0, 2, {0, 1, 2, 5, 9})},
         {{"fpga_reliable.flag.ack_requested", "0"},
          {"fpga_reliable.kind", "1"},
          {"fpga_reliable.sel.timer", "0"},
          {"fpga_reliable.sel.held", "101,102,103,106,110"},
          {"fpga_reliable.sel.held_count", "5"},
          {"fpga_reliable.sel.held_ranges", "101-103, 106, 110"}},
         resend100},
        {"a list past the wrap, the timer asking",
         {Selective(65534, BK_EXT_SELECTIVE_TIMER, 1, {0, 1, 2})},
         {{"fpga_reliable.flag.ack_requested", "0"},
          {"fpga_reliable.kind", "1"},
          {"fpga_reliable.sel.timer", "1"},
          {"fpga_reliable.sel.held", "65535,0,1"},
          {"fpga_reliable.sel.held_count", "3"},
          {"fpga_reliable.sel.held_ranges", "65535, 0-1"}},
         "RESEND: the receiver asks again from 65534"},
        {"an empty list with unknown bits",
         {Selective(100, 0x80, 0, {})},
         {{"fpga_reliable.flag.ack_requested", "0"},
          {"fpga_reliable.kind", "1"},
          {"fpga_reliable.sel.timer", "0"},
          {"fpga_reliable.sel.held_count", "0"},
          {"fpga_reliable.sel.held_ranges", "none"}},
         "Bits other than the timer's are set (not read)," + resend100},
        {"a list reaching past half the numbers",
         {Selective(100, 0, 4097, {32766, 32767, 32770})},
         {{"fpga_reliable.flag.ack_requested", "0"},
          {"fpga_reliable.kind", "1"},
          {"fpga_reliable.sel.timer", "0"},
          {"fpga_reliable.sel.held", "32867"},
          {"fpga_reliable.sel.held_count", "1"},
          {"fpga_reliable.sel.held_ranges", "32867"}},
         "Bits from 32767 on name numbers not ahead of 100 (2 set): no receiver holds those," + resend100},
        {"a list without its bits byte",
         {Cut(Selective(100, 0, 0, {}), 5)},
         Also(none, {{"fpga_reliable.payload", "01"}}),
         "Selective list cut short: no bits byte, so the RESEND is bare," + resend100},

        // The end report.
        {"a report past 32 bits", {report}, report_fields, ""},
        {"a report of a short write",
         {Reporting(wire::ACK, 9, BK_EXT_REPORT_SHORT, 730784)},
         Also(report_fields, {{"fpga_reliable.report.status", "1"}, {"fpga_reliable.report.stored", "730784"}}),
         "The board did not store every byte: it stored 730784"},
        {"a report on a RESEND",
         {Reporting(wire::RESEND, 100, BK_EXT_REPORT_ALL, 4294967301ull)},
         report_fields,
         resend100},
        {"a report of an unknown status",
         {With(report, 5, 7)},
         Also(report_fields, {{"fpga_reliable.report.status", "7"}}),
         "Unknown end report status 7"},
        {"a report with bytes after it",
         {Plus(report, {0xff})},
         Also(report_fields, {{"fpga_reliable.payload", "ff"}}),
         ""},
        {"a report cut short",
         {Cut(report, 13)},
         Also(none, {{"fpga_reliable.payload", "020000000001000000"}}),
         "End report cut short: 9 of 10 bytes, so the datagram carries none"},
        {"an unknown kind",
         {Plus(Header(wire::ACK, 0, 9), {7, 0})},
         Also(none, {{"fpga_reliable.payload", "0700"}}),
         "Unknown extension kind 7 after ACK (not read)"},

        // Datagrams of one segmented send, captured on the sender's side before the cut.
        {"a batch of ACKs",
         {Plus(Header(wire::ACK, 0, 9), Plus(Header(wire::ACK, 0, 10), Header(wire::ACK, 0, 11)))},
         Also(none, {{"fpga_reliable.batch.segment_size", "4"}, {"fpga_reliable.batch.count", "3"}}),
         ""},
        {"a batch of selective RESENDs, each list its own",
         {Plus(Selective(100, 0, 1, {0}), Selective(100, 0, 1, {0, 1}))},
         {{"fpga_reliable.flag.ack_requested", "0"},
          {"fpga_reliable.kind", "1"},
          {"fpga_reliable.sel.timer", "0"},
          {"fpga_reliable.sel.held", "101"},
          {"fpga_reliable.sel.held_count", "1"},
          {"fpga_reliable.sel.held_ranges", "101"},
          {"fpga_reliable.batch.segment_size", "7"},
          {"fpga_reliable.batch.count", "2"}},
         resend100},
        {"a batch of DATA, the last one shorter",
         {Plus(Plus(Header(wire::DATA, 0, 65535), ToBytes("abc")),
               Plus(Header(wire::DATA, BK_FLAG_LAST, 0), ToBytes("d")))},
         {{"fpga_reliable.flag.ack_requested", "0"},
          {"fpga_reliable.flag.last", "0"},
          {"fpga_reliable.payload", "616263"},
          {"fpga_reliable.batch.segment_size", "7"},
          {"fpga_reliable.batch.count", "2"}},
         ""},
        {"a DATA carrying a header of another number",
         {Plus(Header(wire::DATA, 0, 5), Header(wire::DATA, 0, 7))},
         {{"fpga_reliable.flag.ack_requested", "0"},
          {"fpga_reliable.flag.last", "0"},
          {"fpga_reliable.payload", "cc000007"}},
         ""},
        {"a RESEND list holding a RESEND's type byte",
         {Selective(100, 0, 5, {0, 1, 2, 4, 5, 6})},
         {{"fpga_reliable.flag.ack_requested", "0"},
          {"fpga_reliable.kind", "1"},
          {"fpga_reliable.sel.timer", "0"},
          {"fpga_reliable.sel.held", "101,102,103,105,106,107"},
          {"fpga_reliable.sel.held_count", "6"},
          {"fpga_reliable.sel.held_ranges", "101-103, 105-107"}},
         resend100},
        {"a selective list after an ACK",
         {Plus(Header(wire::ACK, 0, 9), {1, 0, 0x80})},
         Also(none, {{"fpga_reliable.payload", "010080"}}),
         "Unknown extension kind 1 after ACK (not read)"},

        // Flag 3.
        {"a file's last DATA",
         {Plus(Header(wire::DATA, BK_FLAG_LAST, 0), ToBytes("hi"))},
         {{"fpga_reliable.flag.ack_requested", "1"},
          {"fpga_reliable.flag.last", "1"},
          {"fpga_reliable.payload", "6869"}},
         ""},
        {"a DATA asking for an ACK",
         {Plus(Header(wire::DATA, BK_FLAG_ACK_REQUEST, 0), ToBytes("hi"))},
         {{"fpga_reliable.flag.ack_requested", "1"},
          {"fpga_reliable.flag.last", "0"},
          {"fpga_reliable.payload", "6869"}},
         ""},
        {"a CONNECT with flag 3", {Header(wire::CONNECT, BK_FLAG_LAST, 0)}, none, ""},

        // The board's mark on its DATA.
        {"a board's marked DATA asking for an ACK",
         {Plus(Header(wire::DATA, bk_ext_marked_flag(BK_FLAG_ACK_REQUEST, 101), 7), ToBytes("hi"))},
         {{"fpga_reliable.flag.ack_requested", "1"},
          {"fpga_reliable.flag.last", "0"},
          {"fpga_reliable.flag.mark", "13"},
          {"fpga_reliable.payload", "6869"}},
         ""},
        {"a board's marked DATA, no flag",
         {Plus(Header(wire::DATA, bk_ext_marked_flag(0, 8), 7), ToBytes("hi"))},
         {{"fpga_reliable.flag.ack_requested", "0"},
          {"fpga_reliable.flag.last", "0"},
          {"fpga_reliable.flag.mark", "8"},
          {"fpga_reliable.payload", "6869"}},
         ""},
    };
}

// The forms neither program sends need no network: a capture file in a
// scratch folder, read by tshark.
class DissectorFormsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
        dir_ = std::filesystem::temp_directory_path() / ("fk-dissector-forms-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        if (dir_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::filesystem::path dir_;
};

// Each extension form decoded field by field, its faults as expert notes and
// never as a Lua error; the well-formed ones also agree with bk_ext.h.
TEST_F(DissectorFormsTest, EveryExtensionFormDecodesAsItsBytesSay) {
    const std::vector<FormCase> cases = FormCases();
    std::vector<Frame> frames;
    for (const FormCase& c : cases) frames.push_back(c.frame);
    WriteCapture(dir_ / "forms.pcap", frames);
    const std::vector<Row> rows = Decode(dir_ / "forms.pcap");
    ASSERT_EQ(rows.size(), cases.size());

    std::vector<Row> whole;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        std::map<std::string, std::string> want;
        for (const std::string& f : kExtFields) want[f] = "";
        for (const auto& [k, v] : cases[i].fields) want[k] = v;
        EXPECT_EQ(rows[i].ext, want);
        EXPECT_EQ(rows[i].expert, cases[i].expert);
        if (cases[i].frame.captured >= cases[i].frame.bytes.size()) whole.push_back(rows[i]);
    }
    ExpectFieldsMatchTheBytes(whole);
    ExpectExtensionsMatchTheBytes(whole);
}

// Datagrams of every type with bytes drawn at random (fixed seed), most of
// them starting like an extension so that every reading path and every way
// of being cut short is met: never a Lua error, and every field as bk_ext.h
// reads the same bytes.
TEST_F(DissectorFormsTest, RandomExtensionBytesDecodeAsBkExtReadsThem) {
    std::mt19937 rng(3131);
    const std::uint8_t types[] = {wire::CONNECT, wire::ACK, wire::DATA, wire::DISCONNECT, wire::RESEND};
    std::vector<Frame> frames;
    for (int k = 0; k < 1500; ++k) {
        Bytes b = Header(types[rng() % 5], static_cast<std::uint8_t>(rng() % 4), static_cast<std::uint16_t>(rng()));
        const std::size_t extra = rng() % 8 == 0 ? rng() % 1200 : rng() % 40;
        for (std::size_t i = 0; i < extra; ++i) b.push_back(static_cast<std::uint8_t>(rng()));
        switch (rng() % 4) {  // a likely start for each reading
            case 0:
                if (b.size() > 7) b[4] = BK_EXT_MAGIC0, b[5] = BK_EXT_MAGIC1, b[6] = rng() % 3, b[7] = rng() % 5;
                break;
            case 1:
                if (b.size() > 4) b[4] = BK_EXT_SELECTIVE;
                break;
            case 2:
                if (b.size() > 5) b[4] = BK_EXT_REPORT, b[5] = rng() % 3;
                break;
            default:
                break;
        }
        frames.push_back({b, rng() % 10 == 0 ? rng() % b.size() : SIZE_MAX});
    }
    WriteCapture(dir_ / "random.pcap", frames);
    const std::vector<Row> rows = Decode(dir_ / "random.pcap");
    ASSERT_EQ(rows.size(), frames.size());
    std::vector<Row> whole;
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (frames[i].captured >= frames[i].bytes.size()) whole.push_back(rows[i]);
    ExpectFieldsMatchTheBytes(whole);
    const ExtForms seen = ExpectExtensionsMatchTheBytes(whole);
    EXPECT_GT(seen.announcements, 0);
    EXPECT_GT(seen.lists_holding, 0);
    EXPECT_GT(seen.reports, 0);
    EXPECT_GT(seen.last_data, 0);
}

}  // namespace
