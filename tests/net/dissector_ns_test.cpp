// The Wireshark dissector (tools/wireshark/fpga_reliable.lua) read back by
// tshark on captures recorded here: fpga-komunikace-cli sending to board-sim,
// tshark capturing on the board's interface inside its namespace. Every
// decoded field is checked against the header bytes of the same frame.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_test_support.h"
#include "reliable/wire.h"
#include "seeded_random.h"

namespace {

using namespace clitest;

// One frame as tshark printed it: the raw payload and the dissector's view.
struct Row {
    std::string src;
    int src_port = 0;
    int dst_port = 0;
    Bytes payload;
    std::string type_name, flag, seq, len, info, expert;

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
    if (r.raw_flag() == 1) info += " flag=ACK?";
    if (r.raw_flag() == 2) info += " flag=control";
    // A file's last DATA to a board that announced the extensions carries flag 3.
    if (r.raw_flag() > 2) info += " flag=" + std::to_string(r.raw_flag());
    if (r.type() == wire::DATA) info += " len=" + std::to_string(r.payload.size() - wire::kHeaderSize);
    return info;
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

    // The capture decoded with the dissector and `extra` tshark options.
    std::vector<Row> Decode(const std::filesystem::path& path, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv{"tshark", "-r", path.string(),
                                      "-n",     "-X", std::string("lua_script:") + DISSECTOR};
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
            f.resize(10);
            if (f[1].empty()) continue;  // a fragment without a UDP header
            rows.push_back({f[0], std::stoi(f[1]), std::stoi(f[2]), FromHex(f[3]), f[4], f[5], f[6], f[7], f[8], f[9]});
        }
        return rows;
    }

    // Each field of every datagram the dissector took, against its raw header.
    static void ExpectFieldsMatchTheBytes(const std::vector<Row>& rows) {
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
            if (HasFailure()) return;  // one broken frame says enough
        }
        EXPECT_GT(decoded, 0) << "nothing was decoded";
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

}  // namespace
