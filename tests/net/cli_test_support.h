// What the command-line tool's namespace tests share: a fixture with the two
// hosts, a scratch folder, board-sim in the board's namespace and
// fpga-komunikace-cli in the PC's, and readers of the tool's JSON summary.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "json_summary.h"
#include "netns_fixture.h"

namespace clitest {

using netns::Child;
using netns::Clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kPort = 32222;
// Generous limits that only end a hung run.
constexpr auto kRunLimit = std::chrono::seconds(180);
constexpr char kBoardLimitSeconds[] = "150";

inline void WriteBytes(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The value of "key" in the JSON object on standard output: a number as
// written, a string without its quotes; empty when the key is missing.
inline std::string JsonField(const std::string& out, const std::string& key) { return jsonsummary::Field(out, key); }

// A field of board-sim's summary (StartBoard asks for it in JSON).
inline std::string BoardField(const std::string& out, const std::string& key) { return jsonsummary::Field(out, key); }

// config.cfg as the window writes it: nine lines with CR LF.
struct Config {
    bool reliable = true;
    std::string target;
    int port = kPort;
    int delay_ms = 0;
    int packet_length = 850;
    int buffer_size = 10;
    int block_size = 5;
    int queue_size = 10000;
    bool as_text = false;

    void Write(const std::filesystem::path& path) const {
        std::ofstream(path, std::ios::binary) << (reliable ? 1 : 0) << "\r\n"
                                              << target << "\r\n"
                                              << port << "\r\n"
                                              << delay_ms << "\r\n"
                                              << packet_length << "\r\n"
                                              << buffer_size << "\r\n"
                                              << block_size << "\r\n"
                                              << queue_size << "\r\n"
                                              << (as_text ? 1 : 0) << "\r\n";
    }
};

class CliNetTest : public ::testing::Test {
protected:
    virtual netns::TopologyOptions Topo() const { return {}; }

    void SetUp() override {
        if (const std::string why = netns::SkipReason(); !why.empty()) GTEST_SKIP() << why;
        topo_ = std::make_unique<netns::Topology>(Topo());
        ASSERT_EQ(topo_->Create(), "") << "network set-up step failed";
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        dir_ = std::filesystem::temp_directory_path() / ("fk-cli-" + std::to_string(::getpid()) + "-" + name);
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

    // board-sim in the board's namespace answering the PC's address; returns once bound.
    Child& StartBoard(std::vector<std::string> args) {
        std::vector<std::string> argv{"ip",           "netns",     "exec",      topo_->board(),     BOARD_SIM, "--pc",
                                      topo_->pc_ip(), "--verbose", "--timeout", kBoardLimitSeconds, "--json"};
        argv.insert(argv.end(), args.begin(), args.end());
        Child& c = *children_.emplace_back(std::make_unique<Child>());
        EXPECT_TRUE(c.Start(argv)) << c.command();
        EXPECT_TRUE(c.WaitForError("listening on", Clock::now() + std::chrono::seconds(30)))
            << "board-sim did not start:\n"
            << c.err();
        return c;
    }

    // The tool in the PC's namespace, started in the scratch folder (so a stray
    // ./config.cfg of the caller's is never read); the test passes its own
    // config or target in `args`.
    Child& StartCli(std::vector<std::string> args) {
        std::vector<std::string> argv{"ip", "netns", "exec", topo_->pc(), "env", "-C", dir_.string(), CLI_TOOL};
        argv.insert(argv.end(), args.begin(), args.end());
        Child& c = *children_.emplace_back(std::make_unique<Child>());
        EXPECT_TRUE(c.Start(argv)) << c.command();
        return c;
    }

    // Waits until the tool started by StartCli has bound its UDP port in the PC's
    // namespace, so that a board sending unasked finds it listening.
    static bool WaitUntilListening(const Child& c, std::uint16_t port = kPort) {
        char port_hex[8];
        std::snprintf(port_hex, sizeof port_hex, ":%04X ", port);
        const std::string proc = "/proc/" + std::to_string(c.pid());
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < deadline) {
            std::ifstream comm(proc + "/comm");
            std::string name;
            std::getline(comm, name);
            // Only once the tool runs is /proc/<pid>/net the PC namespace's.
            if (name.rfind("fpga-komunikace", 0) == 0) {
                std::ifstream udp(proc + "/net/udp");
                for (std::string line; std::getline(udp, line);)
                    if (line.find(port_hex) != std::string::npos && line.find(port_hex) < 20) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    static int Finish(Child& c) {
        const auto status = c.Wait(Clock::now() + kRunLimit);
        EXPECT_TRUE(status.has_value()) << c.command() << " did not end";
        return status.value_or(-1);
    }

    // A config.cfg in the scratch folder aimed at the board; its path.
    std::string WriteConfig(Config c, const std::string& name = "test.cfg") const {
        if (c.target.empty()) c.target = topo_->board_ip();
        c.Write(dir_ / name);
        return (dir_ / name).string();
    }

    std::filesystem::path File(const std::string& name) const { return dir_ / name; }

    std::unique_ptr<netns::Topology> topo_;
    std::filesystem::path dir_;
    std::vector<std::unique_ptr<Child>> children_;
};

}  // namespace clitest
