// A model of the PC for tests of the board's side in virtual time, and a
// simulated path between them. The model does only what the PC is known to
// do: no timer for its data, ACK for flagged in-order DATA, RESEND for every
// DATA ahead, silence for duplicates; an ACK/RESEND of the next number to be
// sent empties its list and any other number it does not hold is ignored; the
// packet that fills its window asks for an ACK.
#pragma once

#include <algorithm>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "engine.h"
#include "fault_injector.h"
#include "reliable/wire.h"

namespace boardsim_test {

using boardsim::Datagram;
using boardsim::FaultInjector;
using boardsim::FaultSettings;
using boardsim::Millis;
using boardsim::Outbox;

inline std::int16_t Diff(std::uint16_t a, std::uint16_t b) {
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

}  // namespace boardsim_test
