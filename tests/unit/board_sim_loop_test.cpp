// The board engine against a model of the PC, over lossy simulated paths in
// virtual time. The model does only what the PC is known to do: no timer for
// its data, ACK for flagged in-order DATA, RESEND for every DATA ahead,
// silence for duplicates; an ACK/RESEND of the next number to be sent empties
// its list and any other number it does not hold is ignored; the packet that
// fills its window asks for an ACK.
// Every transfer must end with the exact bytes on the other side.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board_engine.h"
#include "fault_injector.h"
#include "seeded_random.h"

namespace {

using boardsim::BoardEngine;
using boardsim::Datagram;
using boardsim::FaultInjector;
using boardsim::FaultSettings;
using boardsim::Millis;
using boardsim::Outbox;
using boardsim::ReliableConfig;

std::int16_t Diff(std::uint16_t a, std::uint16_t b) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(a - b));
}

class PcModel {
public:
    struct Config {
        std::vector<std::uint8_t> send;
        std::size_t length = 1000;
        std::size_t window = 16;
        std::size_t block = 4;
        bool open_connection = false;
        // The user retrying a connect: only CONNECT is repeated, never data.
        Millis connect_retry{300};
    };

    explicit PcModel(Config c) : config_(std::move(c)) {}

    void Start(Millis now, Outbox& out) {
        if (config_.open_connection) {
            connecting_ = true;
            SendConnect(now, out);
        }
    }

    void OnDatagram(Millis now, std::span<const std::uint8_t> d, Outbox& out) {
        const auto h = wire::DecodeHeader(d);
        if (!h) return;
        if (h->type == wire::CONNECT) {
            if (connected_) {
                send_seq_ = 0;
                expected_ = 0;
            } else if (connecting_) {
                Connected();
            } else {
                out.push_back(wire::BuildDatagram({wire::CONNECT, wire::FLAG_PC_CONTROL, 0}, {}));
                Connected();
            }
            Pump(out);
            return;
        }
        if (!connected_) return;
        switch (h->type) {
            case wire::DATA: {
                const std::int16_t diff = Diff(h->seq, expected_);
                if (diff == 0) {
                    received.insert(received.end(), d.begin() + 4, d.end());
                    ++expected_;
                    if (h->flag == wire::FLAG_ACK_REQUEST)
                        out.push_back(wire::BuildDatagram({wire::ACK, 0, h->seq}, {}));
                } else if (diff > 0) {
                    out.push_back(wire::BuildDatagram({wire::RESEND, 0, expected_}, {}));
                }
                break;
            }
            case wire::ACK: {
                const auto i = Find(h->seq);
                if (i)
                    unacked_.erase(unacked_.begin(), unacked_.begin() + *i + 1);
                else if (h->seq == send_seq_)
                    unacked_.clear();
                break;
            }
            case wire::RESEND: {
                const auto i = Find(h->seq);
                if (i) {
                    unacked_.erase(unacked_.begin(), unacked_.begin() + *i);
                    for (const auto& u : unacked_) out.push_back(u.datagram);
                } else if (h->seq == send_seq_) {
                    unacked_.clear();
                }
                break;
            }
            case wire::DISCONNECT:
                if (h->flag != wire::FLAG_PC_CONTROL) {
                    out.push_back(wire::BuildDatagram({wire::DISCONNECT, wire::FLAG_PC_CONTROL, 0}, {}));
                }
                connected_ = false;
                break;
        }
        (void)now;
        Pump(out);
    }

    void OnTimer(Millis now, Outbox& out) {
        if (connecting_ && !connected_ && now >= next_connect_) SendConnect(now, out);
    }

    std::optional<Millis> NextTimer() const {
        if (connecting_ && !connected_) return next_connect_;
        return std::nullopt;
    }

    // All of its file sent and nothing left waiting for acknowledgement.
    bool SendDone() const { return ever_connected_ && offset_ == config_.send.size() && unacked_.empty(); }
    bool IsConnected() const { return connected_; }

    std::vector<std::uint8_t> received;

private:
    struct Sent {
        std::uint16_t seq;
        Datagram datagram;
    };

    void SendConnect(Millis now, Outbox& out) {
        out.push_back(wire::BuildDatagram({wire::CONNECT, 0, send_seq_}, {}));
        next_connect_ = now + config_.connect_retry;
    }
    void Connected() {
        connected_ = true;
        connecting_ = false;
        ever_connected_ = true;
        send_seq_ = 0;
        expected_ = 0;
    }
    std::optional<std::size_t> Find(std::uint16_t seq) const {
        for (std::size_t i = 0; i < unacked_.size(); ++i) {
            if (unacked_[i].seq == seq) return i;
        }
        return std::nullopt;
    }
    void Pump(Outbox& out) {
        while (connected_ && offset_ < config_.send.size() && unacked_.size() < config_.window) {
            const std::size_t n = std::min(config_.length, config_.send.size() - offset_);
            const bool last = offset_ + n == config_.send.size();
            ++packets_;
            const bool fills_window = unacked_.size() + 1 >= config_.window;
            const std::uint8_t flag =
                (last || fills_window || packets_ % config_.block == 0) ? wire::FLAG_ACK_REQUEST : 0;
            Datagram d = wire::BuildDatagram({wire::DATA, flag, send_seq_},
                                             std::span<const std::uint8_t>(config_.send).subspan(offset_, n));
            out.push_back(d);
            unacked_.push_back({send_seq_, std::move(d)});
            ++send_seq_;
            offset_ += n;
        }
    }

    Config config_;
    bool connected_ = false;
    bool ever_connected_ = false;
    bool connecting_ = false;
    Millis next_connect_{0};
    std::uint16_t send_seq_ = 0;
    std::uint16_t expected_ = 0;
    std::size_t offset_ = 0;
    std::uint64_t packets_ = 0;
    std::deque<Sent> unacked_;
};

// A path: loss on every datagram, then duplication/reordering/delay on DATA,
// ACK and RESEND. CONNECT and DISCONNECT are only dropped: a copied or
// overtaking CONNECT restarts the PC's numbering, which ends its transfer by
// design (the end-to-end tests cover that outcome).
struct Path {
    FaultInjector loss;
    FaultInjector mangle;
    FaultInjector control;  // no faults: keeps the control datagrams' order
    Path(double drop, double dup, double reorder, Millis delay, std::uint64_t seed)
        : loss(LossSettings(drop), seed),
          mangle(MangleSettings(dup, reorder, delay), seed + 1),
          control(FaultSettings{}, seed + 2) {}
    static bool IsControl(const Datagram& d) {
        return d.size() >= wire::kHeaderSize && (d[0] == wire::CONNECT || d[0] == wire::DISCONNECT);
    }
    void Mangle(Millis now, Outbox& passed) {
        for (auto& d : passed) {
            if (IsControl(d))
                control.Submit(now, std::move(d));
            else
                mangle.Submit(now, std::move(d));
        }
    }
    static FaultSettings LossSettings(double drop) {
        FaultSettings s;
        s.drop_percent = drop;
        return s;
    }
    static FaultSettings MangleSettings(double dup, double reorder, Millis delay) {
        FaultSettings s;
        s.dup_percent = dup;
        s.reorder_percent = reorder;
        s.delay_ms = delay;
        s.delay_percent = 30;
        return s;
    }
    void Submit(Millis now, Outbox& from) {
        for (auto& d : from) loss.Submit(now, std::move(d));
        from.clear();
        Outbox passed;
        loss.Release(now, passed);
        Mangle(now, passed);
    }
    void Release(Millis now, Outbox& to) {
        Outbox passed;
        loss.Release(now, passed);
        Mangle(now, passed);
        control.Release(now, to);
        mangle.Release(now, to);
    }
    std::optional<Millis> Next() const {
        std::optional<Millis> next;
        for (const auto& t : {loss.NextRelease(), mangle.NextRelease(), control.NextRelease()})
            if (t && (!next || *t < *next)) next = t;
        return next;
    }
};

struct Scenario {
    const char* name;
    std::size_t pc_sends;     // bytes from PC to board
    std::size_t board_sends;  // bytes from board to PC
    bool board_connects;
    std::optional<std::uint64_t> disconnect_after;
    double drop, dup, reorder;
    Millis delay;
    std::size_t board_window = 32;
};

struct Outcome {
    bool finished = false;
    Millis at{0};
};

// Virtual time limit; only a hung transfer gets near it.
constexpr Millis kVirtualLimit{600000};
constexpr std::uint64_t kSeedsPerScenario = 30;

void RunScenario(const Scenario& sc, std::uint64_t seed) {
    const std::vector<std::uint8_t> pc_file = boardsim::SeededBytes(seed * 3 + 1, sc.pc_sends);
    const std::vector<std::uint8_t> board_file = boardsim::SeededBytes(seed * 5 + 2, sc.board_sends);

    ReliableConfig bc;
    bc.send_data = board_file;
    bc.has_send = sc.board_sends > 0;
    bc.length_bytes = 700;
    bc.window_packets = sc.board_window;
    bc.block_packets = 8;
    bc.connect = sc.board_connects;
    bc.disconnect_after_bytes = sc.disconnect_after;
    if (!sc.disconnect_after && sc.pc_sends > 0) bc.expect_bytes = sc.pc_sends;
    bc.disconnect_tries = 20;
    std::vector<std::uint8_t> board_got;
    BoardEngine board(bc,
                      [&](std::span<const std::uint8_t> b) { board_got.insert(board_got.end(), b.begin(), b.end()); });

    PcModel::Config pcc;
    pcc.send = pc_file;
    pcc.open_connection = !sc.board_connects;
    PcModel pc(pcc);

    Path to_pc(sc.drop, sc.dup, sc.reorder, sc.delay, seed * 11 + 5);
    Path to_board(sc.drop, sc.dup, sc.reorder, sc.delay, seed * 13 + 7);

    Millis now{0};
    Outbox out;
    board.OnTimer(now, out);
    to_pc.Submit(now, out);
    pc.Start(now, out);
    to_board.Submit(now, out);

    bool board_gone = false;  // once finished the process exits and hears nothing
    std::uint64_t steps = 0;
    while (now < kVirtualLimit) {
        ++steps;
        Outbox arrived;
        to_board.Release(now, arrived);
        for (auto& d : arrived) {
            if (!board_gone) board.OnDatagram(now, d, out);
        }
        to_pc.Submit(now, out);
        arrived.clear();
        to_pc.Release(now, arrived);
        for (auto& d : arrived) pc.OnDatagram(now, d, out);
        to_board.Submit(now, out);
        if (!board_gone) {
            if (auto t = board.NextTimer(); t && *t <= now) board.OnTimer(now, out);
            to_pc.Submit(now, out);
        }
        if (auto t = pc.NextTimer(); t && *t <= now) pc.OnTimer(now, out);
        to_board.Submit(now, out);

        if (!board_gone && board.Finished(now)) board_gone = true;
        // Once the connection is gone the PC's leftovers no longer matter; the
        // byte comparison below tells whether everything arrived.
        const bool pc_done = sc.pc_sends == 0 || pc.SendDone() || !pc.IsConnected();
        if (board_gone && pc_done) break;

        std::optional<Millis> next;
        auto consider = [&next](std::optional<Millis> t) {
            if (t && (!next || *t < *next)) next = t;
        };
        if (!board_gone) consider(board.NextTimer());
        consider(pc.NextTimer());
        consider(to_pc.Next());
        consider(to_board.Next());
        ASSERT_TRUE(next.has_value()) << "nothing left to happen: deadlock at " << now.count() << " ms";
        now = std::max(now, *next);
    }
    ASSERT_LT(now, kVirtualLimit) << "transfer hung";
    EXPECT_TRUE(board.JobComplete());
    if (sc.disconnect_after) {
        ASSERT_GE(board_got.size(), *sc.disconnect_after);
        EXPECT_TRUE(std::equal(board_got.begin(), board_got.end(), pc_file.begin()));
    } else {
        EXPECT_TRUE(board_got == pc_file) << "board got " << board_got.size() << " of " << pc_file.size();
    }
    EXPECT_TRUE(pc.received == board_file) << "PC got " << pc.received.size() << " of " << board_file.size();
    if (board.DisconnectState() == "confirmed") {
        EXPECT_FALSE(pc.IsConnected());
    }
}

const Scenario kScenarios[] = {
    {"pc_to_board_clean", 50000, 0, false, std::nullopt, 0, 0, 0, Millis(0)},
    {"pc_to_board_lossy", 60000, 0, false, std::nullopt, 10, 0, 0, Millis(0)},
    {"pc_to_board_mangled", 60000, 0, false, std::nullopt, 5, 5, 5, Millis(3)},
    {"board_to_pc_clean", 0, 50000, true, std::nullopt, 0, 0, 0, Millis(0)},
    {"board_to_pc_lossy", 0, 60000, true, std::nullopt, 10, 0, 0, Millis(0)},
    {"board_to_pc_mangled", 0, 60000, true, std::nullopt, 5, 5, 5, Millis(3)},
    {"both_ways_lossy", 40000, 40000, false, std::nullopt, 8, 3, 3, Millis(2)},
    {"board_disconnects_after_bytes", 30000, 0, false, std::uint64_t{30000}, 10, 0, 0, Millis(0)},
    {"heavy_loss", 20000, 20000, false, std::nullopt, 30, 0, 0, Millis(0)},
    // Only the packet that fills the window asks for an ACK.
    {"board_small_window", 0, 30000, true, std::nullopt, 15, 0, 0, Millis(0), 3},
};

class BoardSimLoop : public testing::TestWithParam<Scenario> {};

TEST_P(BoardSimLoop, TransferArrivesExactly) {
    for (std::uint64_t seed = 1; seed <= kSeedsPerScenario; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        RunScenario(GetParam(), seed);
        if (HasFailure()) break;
    }
}

INSTANTIATE_TEST_SUITE_P(BoardSimScenarios, BoardSimLoop, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
