// The connection test against real kernels: two network namespaces joined by a
// veth pair with a private /29 that exists only between them. The board
// namespace's kernel answers echo requests; .5 belongs to nobody. Needs root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/event_text.h"
#include "netns_fixture.h"

namespace {

struct Event {
    long long ms = 0;
    std::string text;  // "LINE ...", "BAR x height label", "ENABLE", "SOCKET kind"
};

using netns::Sh;

// Parses the number that follows `key` in `text`, or -1.
long long NumberAfter(const std::string& text, const std::string& key) {
    const auto at = text.find(key);
    if (at == std::string::npos) return -1;
    return std::atoll(text.c_str() + at + key.size());
}

class PingNamespaces : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = netns::SkipReason(); !why.empty()) GTEST_SKIP() << why;
        netns::TopologyOptions options;
        options.prefix_len = 29;
        options.tag = "fkping";
        topo_ = std::make_unique<netns::Topology>(options);
        ASSERT_EQ(topo_->Create(), "") << "network set-up step failed";
        pc_ = topo_->pc();
        board_ = topo_->board();
        pc_ip_ = topo_->pc_ip();
        board_ip_ = topo_->board_ip();
        silent_ip_ = pc_ip_.substr(0, pc_ip_.rfind('.') + 1) + "5";
    }

    void TearDown() override { topo_.reset(); }

    // Lets ordinary groups open ICMP datagram sockets in the pc namespace only.
    void AllowPingSockets() {
        const std::string allow = "ip netns exec " + pc_ + " sysctl -q -w net.ipv4.ping_group_range='0 2147483647'";
        const auto r = Sh(allow);
        ASSERT_TRUE(r.ok()) << netns::Describe(allow, r);
    }

    // Runs the driver in the pc namespace; `without_raw` drops CAP_NET_RAW for it.
    std::vector<Event> RunDriver(const std::string& target, const std::string& count, bool without_raw = false,
                                 const std::string& extra = "") {
        std::string command = "ip netns exec " + pc_ + " ";
        if (without_raw) command += "setpriv --inh-caps=-net_raw --bounding-set=-net_raw ";
        command += std::string(PING_DRIVER) + " " + target + " " + count + " " + extra;
        std::vector<Event> events;
        FILE* out = ::popen(command.c_str(), "r");
        if (out == nullptr) {
            ADD_FAILURE() << "cannot run " << command;
            return events;
        }
        char buf[1024];
        while (std::fgets(buf, sizeof buf, out) != nullptr) {
            std::string line(buf);
            if (!line.empty() && line.back() == '\n') line.pop_back();
            const auto space = line.find(' ');
            if (space == std::string::npos) continue;
            events.push_back({std::atoll(line.c_str()), line.substr(space + 1)});
        }
        EXPECT_EQ(::pclose(out), 0) << command;
        return events;
    }

    static std::vector<std::string> Texts(const std::vector<Event>& events) {
        std::vector<std::string> texts;
        for (const auto& e : events) texts.push_back(e.text);
        return texts;
    }

    // The events of `n` answered requests to `ip`, built around the reply times
    // the driver reported, so that only the times themselves are taken on trust.
    static std::vector<std::string> AnsweredRun(const std::vector<Event>& events, const std::string& ip, int n,
                                                const std::string& socket) {
        std::vector<long long> times;
        for (const auto& e : events)
            if (e.text.rfind("LINE Odpověd od", 0) == 0) times.push_back(NumberAfter(e.text, "čas="));
        std::vector<std::string> expected{"LINE Příkaz PING na [" + ip + "]:"};
        long long min = 5000, max = -1, total = 0;
        for (int seq = 0; seq < n; ++seq) {
            const long long t = seq < static_cast<int>(times.size()) ? times[seq] : -1;
            min = std::min(min, t);
            max = std::max(max, t);
            total += t;
            expected.push_back("LINE Odpověd od [" + ip + "]: icmp_seq=" + std::to_string(seq) +
                               " TTL=64 čas=" + std::to_string(t) + "ms");
            if (seq == n - 1) {
                expected.push_back("LINE STATISTIKA PRO PING NA [" + ip + "]");
                expected.push_back("LINE Pakety: Odeslané = " + std::to_string(n) + ", Přijaté = " + std::to_string(n) +
                                   ", Ztracené = 0(0%)");
                expected.push_back("LINE Doba do přijetí odezvy v ms: Minimum = " + std::to_string(min) +
                                   ", Maximum = " + std::to_string(max) + ", Průměr = " + std::to_string(total / n));
                expected.push_back("LINE " + std::string(58, '-'));
            }
            expected.push_back("BAR " + std::to_string(seq + 1) + " " + std::to_string(t) + " ");
        }
        expected.push_back("ENABLE");
        expected.push_back("SOCKET " + socket);
        return expected;
    }

    std::unique_ptr<netns::Topology> topo_;
    std::string pc_, board_, pc_ip_, board_ip_, silent_ip_;
};

TEST_F(PingNamespaces, RawSocketSevenRequestsAllAnswered) {
    const auto events = RunDriver(board_ip_, "7");
    EXPECT_EQ(Texts(events), AnsweredRun(events, board_ip_, 7, "raw"));
}

TEST_F(PingNamespaces, DatagramSocketWithoutRawRightsSevenRequestsAllAnswered) {
    AllowPingSockets();
    // The replies are accepted only with identifier bytes 0D 00, which the kernel
    // echoes from the request: so this also shows what went out on the wire.
    const auto events = RunDriver(board_ip_, "7", /*without_raw=*/true);
    EXPECT_EQ(Texts(events), AnsweredRun(events, board_ip_, 7, "dgram"));
}

TEST_F(PingNamespaces, RawSocketDropsItsOwnRequestsWhenPingingItsHost) {
    const auto events = RunDriver("127.0.0.1", "3");
    EXPECT_EQ(Texts(events), AnsweredRun(events, "127.0.0.1", 3, "raw"));
}

TEST_F(PingNamespaces, AddressNobodyHasTimesOutAfterTheLimit) {
    const auto events = RunDriver(silent_ip_, "1");
    EXPECT_EQ(Texts(events), (std::vector<std::string>{
                                 "LINE Příkaz PING na [" + silent_ip_ + "]:",
                                 "LINE Vypršel časový limit.",
                                 "LINE STATISTIKA PRO PING NA [" + silent_ip_ + "]",
                                 "LINE Pakety: Odeslané = 1, Přijaté = 0, Ztracené = 1(100%)",
                                 "LINE Doba do přijetí odezvy v ms: Minimum = -, Maximum = -, Průměr = -",
                                 "LINE " + std::string(58, '-'),
                                 "BAR 1 0 lost",
                                 "ENABLE",
                                 "SOCKET raw",
                             }));
    ASSERT_GE(events.size(), 2u);
    EXPECT_GE(events[1].ms - events[0].ms, 5000) << "the time-out came before the limit";
}

TEST_F(PingNamespaces, UnroutableAddressIsSaidForEachRequestInsteadOfATimeOut) {
    // The pc namespace has a route to its /29 only: no request to another
    // network can leave, and each used to wait out the limit as if sent.
    const std::string unroutable = "10.77.0.1";
    const std::string line =
        "LINE " + EventText({.kind = EventKind::kPingUnreachable, .code = ENETUNREACH, .text = unroutable});
    AllowPingSockets();
    for (const bool without_raw : {false, true}) {
        SCOPED_TRACE(without_raw ? "datagram socket" : "raw socket");
        const auto events = RunDriver(unroutable, "2", without_raw);
        EXPECT_EQ(Texts(events), (std::vector<std::string>{
                                     "LINE Příkaz PING na [" + unroutable + "]:",
                                     line,
                                     "BAR 1 0 lost",
                                     line,
                                     "LINE STATISTIKA PRO PING NA [" + unroutable + "]",
                                     "LINE Pakety: Odeslané = 2, Přijaté = 0, Ztracené = 2(100%)",
                                     "LINE Doba do přijetí odezvy v ms: Minimum = -, Maximum = -, Průměr = -",
                                     "LINE " + std::string(58, '-'),
                                     "BAR 2 0 lost",
                                     "ENABLE",
                                     std::string("SOCKET ") + (without_raw ? "dgram" : "raw"),
                                 }));
    }
}

TEST_F(PingNamespaces, TerminateEndsTheWaitForAReply) {
    // A fixed neighbour entry: the request leaves for a link address nobody has,
    // so no "host unreachable" comes back to end the wait early. Without the
    // wake the test would wait out the limit and log the time-out.
    const std::string neighbour =
        "ip -n " + pc_ + " neigh replace " + silent_ip_ + " lladdr 02:00:00:00:00:05 dev fkpc nud permanent";
    const auto r = Sh(neighbour);
    ASSERT_TRUE(r.ok()) << netns::Describe(neighbour, r);
    const auto events = RunDriver(silent_ip_, "1", false, "--terminate-after-header");
    EXPECT_EQ(Texts(events),
              (std::vector<std::string>{"LINE Příkaz PING na [" + silent_ip_ + "]:", "ENABLE", "SOCKET raw"}));
}

TEST_F(PingNamespaces, NoRawRightsAndNoPingSocketsLogsTheSocketError) {
    // A new namespace starts with ping sockets allowed to no group.
    const auto events = RunDriver(board_ip_, "7", /*without_raw=*/true);
    EXPECT_EQ(Texts(events),
              (std::vector<std::string>{"LINE Chyba! Nelze vytvorit soket. Pravděpodobně nemáte dostatečná oprávnění.",
                                        "ENABLE", "SOCKET none"}));
}

TEST_F(PingNamespaces, NameThatDoesNotResolveLogsTheAddressError) {
    // Resolve from the hosts file only, so the name is never sent to a DNS server.
    const std::filesystem::path etc = "/etc/netns/" + pc_;
    std::error_code ec;
    std::filesystem::create_directories(etc, ec);
    if (ec) GTEST_SKIP() << "cannot write " << etc << ": " << ec.message();
    std::ofstream(etc / "nsswitch.conf") << "hosts: files\n";
    std::ofstream(etc / "resolv.conf") << "nameserver 127.0.0.1\n";
    const auto events = RunDriver("no-such-board.invalid", "3");
    EXPECT_EQ(Texts(events), (std::vector<std::string>{"LINE Chyba! Neplatná IP adresa.", "ENABLE", "SOCKET raw"}));
}

}  // namespace
