// The board's side of the reliable mode, as a deterministic state machine:
// fed the PC's datagrams and the time, it returns what the board sends.
//
// Receiving: in-order DATA is delivered and, when flagged, acknowledged; the
// first packet past a hole asks for a RESEND of the missing number once per
// hole; older packets are dropped silently. Because the PC has no timer of its
// own, the board repeats RESEND(next expected) when a hole stays open or an
// expected transfer goes quiet for a probe interval.
//
// Sending: numbered DATA within a window, flag 1 on every block-th packet, on
// the one that fills the window and on the last; ACK trims, RESEND goes back.
// A flagged packet left unacknowledged for a probe interval makes the board go
// back to its oldest unacknowledged packet and also send something the PC is
// bound to answer, since the PC drops a duplicate without a word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>

#include "engine.h"
#include "reliable/wire.h"

namespace boardsim {

// A deliberate fault that breaks one rule of the protocol, so a conformance
// check can be shown to catch a board that does it.
enum class BrokenRule {
    kNone,
    kAckEveryPacket,      // ACK every in-order DATA, flagged or not
    kNeverResend,         // never send RESEND
    kResendWrongNumber,   // a hole's RESEND names the packet that arrived, not the missing one
    kAckDuplicate,        // answer a duplicate DATA with an ACK of its (old) number
    kNoDisconnectAnswer,  // leave the PC's DISCONNECT unanswered
    kDataFromOne,         // number the board's DATA from 1 after a connection
    kSilent,              // never send anything at all
};

struct ReliableConfig {
    std::span<const std::uint8_t> send_data;  // must outlive the engine
    bool has_send = false;
    std::size_t length_bytes = 850;  // payload per DATA
    std::size_t window_packets = 64;
    std::uint64_t block_packets = 8;
    Millis probe_ms{200};
    Millis linger_ms{500};
    Millis pause_ms{0};  // after each new DATA
    std::optional<std::uint64_t> expect_bytes;
    std::optional<std::uint64_t> disconnect_after_bytes;
    bool connect = false;          // open the connection from the board
    bool keep_connection = false;  // do not disconnect after the send
    int disconnect_tries = 5;
    BrokenRule broken = BrokenRule::kNone;
};

class BoardEngine : public Engine {
public:
    // The PC reads at most 1499 bytes of a datagram, header included.
    static constexpr std::size_t kMaxPayloadBytes = wire::kMaxReceive - wire::kHeaderSize;
    // Unanswered RESEND(next expected) probes after the last DATA, when no byte count is expected.
    static constexpr int kIdleProbeLimit = 3;
    // An empty DATA this far ahead makes a PC that is already connected answer RESEND.
    static constexpr std::uint16_t kConnectProbeSeq = 0x4000;
    // New DATA per call, so the socket loop gets to read in between.
    static constexpr std::size_t kBurstDatagrams = 64;

    // `deliver` gets the payload accepted in order; `log` may be empty.
    BoardEngine(ReliableConfig config, DeliverFn deliver, LogFn log = {});

    // Engine interface; engine.h says when to call each.
    void OnDatagram(Millis now, std::span<const std::uint8_t> datagram, Outbox& out) override;
    void OnTimer(Millis now, Outbox& out) override;
    std::optional<Millis> NextTimer() const override;
    bool HasJob() const override;
    bool JobComplete() const override { return complete_at_.has_value(); }
    bool Finished(Millis now) const override;
    bool Failed() const override { return config_.connect && !ever_connected_; }
    std::string DisconnectState() const override;

    // Returns true while the board considers itself connected.
    bool Connected() const { return link_ == Link::kConnected; }
    // Returns the number of the next DATA the board expects from the PC.
    std::uint16_t ExpectedSeq() const { return rx_expected_; }
    // Returns how many of the board's DATA packets await acknowledgement.
    std::size_t UnackedCount() const { return unacked_.size(); }
    // Returns how many bytes of the send job the PC has acknowledged.
    std::size_t AckedBytes() const { return tx_acked_offset_; }

private:
    enum class Link { kIdle, kConnecting, kConnected, kDisconnecting };
    enum class Closing { kNone, kConfirmed, kUnconfirmed };

    struct Unacked {
        std::uint16_t seq;
        std::size_t offset;
        std::size_t length;
        std::uint8_t flag;
    };

    // Appends one datagram to `out` and counts it.
    void Emit(Outbox& out, std::uint8_t type, std::uint8_t flag, std::uint16_t seq,
              std::span<const std::uint8_t> payload = {});
    // Passes an event to the log callback, if any.
    void Log(Millis now, const std::string& text) const;

    // Call when a connection starts; zeroes both directions' numbering.
    void BecomeConnected(Millis now, const std::string& why);
    // Call for a CONNECT from the PC; answers it unless it is the PC's answer.
    void HandleConnect(Millis now, const wire::Header& h, Outbox& out);
    // Call for a DISCONNECT from the PC; answers it unless it answers ours.
    void HandleDisconnect(Millis now, Outbox& out);
    // Call for DATA while connected; delivers, acknowledges or asks for a resend.
    void HandleData(Millis now, const wire::Header& h, std::span<const std::uint8_t> payload, Outbox& out);
    // Call for an ACK while connected; trims the unacknowledged packets.
    void HandleAck(Millis now, std::uint16_t seq);
    // Call for a RESEND while connected; trims and goes back unless already served.
    void HandleResend(Millis now, std::uint16_t seq, Outbox& out);

    // Sends RESEND of the next expected number.
    void AskResend(Millis now, Outbox& out, const std::string& why);
    // Same, naming `seq` instead (only a deliberately broken board does that).
    void AskResendOf(Millis now, Outbox& out, const std::string& why, std::uint16_t seq);
    bool Broken(BrokenRule rule) const { return config_.broken == rule; }
    // Sends the next piece of the send job as new DATA.
    void SendNew(Millis now, Outbox& out, bool force_flag);
    // Sends every unacknowledged packet again, oldest first.
    void Retransmit(Outbox& out);
    // Forgets the `count` oldest unacknowledged packets as delivered.
    void DropAcked(std::size_t count);
    // Returns the index of `seq` among the unacknowledged packets, if there.
    std::optional<std::size_t> FindUnacked(std::uint16_t seq) const;

    // Call after every event: sends new DATA, starts the disconnect, notes completion.
    void Pump(Millis now, Outbox& out);
    // Call from OnTimer: repeats RESEND when a hole or an expected transfer stalls.
    void ReceiveRecovery(Millis now, Outbox& out);
    // Call from OnTimer: goes back when a flagged packet stays unacknowledged.
    void SendRecovery(Millis now, Outbox& out);
    // Returns when ReceiveRecovery next sends a RESEND; nullopt when it will not.
    std::optional<Millis> ReceiveProbeDue() const;

    // Returns true while an expected byte count has not arrived.
    bool ReceiveIncomplete() const;
    // Returns true when there is no send job or the PC acknowledged all of it.
    bool SendDone() const;
    // Returns true when the job ends with the board's own DISCONNECT.
    bool WantsDisconnect() const;
    // Returns true when the send and receive parts of the job are done.
    bool DataPartsDone() const { return SendDone() && !ReceiveIncomplete(); }
    // Returns true when the window and the job allow another new DATA.
    bool CanSendNew() const;

    ReliableConfig config_;
    DeliverFn deliver_;
    LogFn log_;

    Link link_ = Link::kIdle;
    bool ever_connected_ = false;
    Millis connect_next_{0};
    int connect_attempts_ = 0;
    Closing closing_ = Closing::kNone;
    Millis disconnect_next_{0};
    int disconnect_sent_ = 0;
    std::optional<Millis> complete_at_;

    // Receiving from the PC.
    std::uint16_t rx_expected_ = 0;
    bool gap_open_ = false;
    std::uint16_t gap_end_ = 0;         // highest number seen past the hole
    std::uint16_t last_past_hole_ = 0;  // the latest number seen past the hole
    bool progress_since_resend_ = false;
    bool rx_any_data_ = false;  // in this connection
    int idle_probes_ = 0;       // since the last DATA
    Millis last_progress_{0};
    Millis last_resend_{0};
    Millis last_data_arrival_{0};

    // Sending to the PC.
    std::uint16_t tx_next_seq_ = 0;
    std::uint64_t tx_packet_index_ = 0;  // packets numbered in this connection
    std::size_t tx_offset_ = 0;          // next byte to send for the first time
    std::size_t tx_acked_offset_ = 0;
    std::deque<Unacked> unacked_;
    std::size_t flagged_unacked_ = 0;
    Millis retx_deadline_{0};
    Millis next_new_send_at_{0};
    std::optional<std::uint16_t> last_served_resend_;
    Millis last_served_at_{0};
    // RESENDs of one number since the last go-back, against how many the DATA
    // sent before that go-back can still draw (the PC answers each DATA past
    // its hole once, and only what was sent since the go-back before can land
    // past this hole). More than that means a copy from the last go-back drew
    // one: the copy of the asked-for packet was lost too, so go back again now,
    // not after a probe interval.
    std::optional<std::uint16_t> counted_resend_seq_;
    std::uint64_t resends_since_goback_ = 0;
    std::uint64_t stale_resends_left_ = 0;
};

}  // namespace boardsim
