// The board's side of the reliable mode, as board-sim runs it: the board kit's
// link (board-kit/, the C library board makers compile into their firmware)
// with a job around it, fed the PC's datagrams and the time and returning what
// the board sends.
//
// The protocol itself (ACK, RESEND, the window, the board's timers) is all in
// the library; this class gives it a job (send these bytes, expect so many,
// open or close the connection, linger), counts for the summary line, logs,
// and breaks one rule on purpose for --break by rewriting or dropping the
// datagrams that go through it, so the library stays the one board makers ship.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "board_kit.h"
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
    // Take the PC's RESEND n only as "everything before n arrived" and go back
    // to n when its own timer fires, not at once.
    kResendOnlyOnTimer,
    // No receive-side timer: a RESEND is sent only in answer to a DATA past a
    // hole, never repeated while the hole stays open (as firmware that never
    // calls bk_tick, or hands it seconds).
    kNoReceiveTimer,
    // No flag 1 on the last DATA before the board waits (the one that fills the
    // window or ends the job), so the PC never acknowledges it.
    kNoLastFlag,
};

struct ReliableConfig {
    std::span<const std::uint8_t> send_data;  // must outlive the engine
    bool has_send = false;
    std::size_t length_bytes = 850;  // payload per DATA
    std::size_t window_packets = 64;
    // Packets queued behind a full window; each go-back without an answer
    // sends one of them ahead, as firmware with the recommended buffer does.
    std::size_t queue_packets = 4;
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
    // The announced extensions (tags, selective recovery, the end report,
    // longer datagrams), used with a PC that announces them too. Off here
    // (the engine's tests script the protocol alone); board-sim's options turn them on.
    bool extensions = false;
    // DATA past a hole the board keeps for when it fills.
    std::size_t keep_packets = 256;
    // Payload per DATA toward a PC that announced datagrams this long plus the
    // header (0: length_bytes toward every PC).
    std::size_t jumbo_length_bytes = 0;
    // The longest datagram its receive path holds, header included.
    std::size_t receive_bytes = BK_EXT_MAX_DATAGRAM;
    // Where its connection tags start; 0: drawn at random, as a board draws it
    // at power-up (a simulator gives one, so that a seed replays).
    std::uint32_t tag_seed = 0;
};

class BoardEngine : public Engine {
public:
    // The PC reads at most 1499 bytes of a datagram, header included.
    static constexpr std::size_t kMaxPayloadBytes = BK_MAX_PAYLOAD;
    // Unanswered RESEND(next expected) probes after the last DATA, when no byte count is expected.
    static constexpr int kIdleProbeLimit = 3;
    // New DATA per call, so the socket loop gets to read in between.
    static constexpr std::size_t kBurstDatagrams = 64;

    // Where the board's datagrams go instead of the outbox of each call: the
    // header (empty in plain mode) and the body of one datagram.
    using SinkFn = std::function<void(std::span<const std::uint8_t>, std::span<const std::uint8_t>)>;

    // `deliver` gets the payload accepted in order; `log` may be empty.
    BoardEngine(ReliableConfig config, DeliverFn deliver, LogFn log = {});
    BoardEngine(const BoardEngine&) = delete;
    BoardEngine& operator=(const BoardEngine&) = delete;

    // Engine interface; engine.h says when to call each.
    void OnDatagram(Millis now, std::span<const std::uint8_t> datagram, Outbox& out) override;
    void OnTimer(Millis now, Outbox& out) override;
    std::optional<Millis> NextTimer() const override;
    bool HasJob() const override;
    bool JobComplete() const override { return complete_at_.has_value(); }
    bool Finished(Millis now) const override;
    bool Failed() const override { return config_.connect && !ever_connected_; }
    std::string DisconnectState() const override;

    // Sends every datagram to `sink` from now on (the lwIP board's adapter);
    // the outboxes stay empty.
    void SetSink(SinkFn sink) { sink_ = std::move(sink); }

    // Returns true while the board considers itself connected.
    bool Connected() const { return bk_state(&link_) == BK_STATE_CONNECTED; }
    // Returns the number of the next DATA the board expects from the PC.
    std::uint16_t ExpectedSeq() const { return bk_expected_seq(&link_); }
    // Returns how many of the board's DATA packets await acknowledgement.
    std::size_t UnackedCount() const { return bk_unacked(&link_); }
    // Returns how many bytes of the send job the PC has acknowledged.
    std::size_t AckedBytes() const;
    // Returns how many times its counters started at 0 (a connection opened or restarted).
    std::uint64_t Connections() const { return connections_; }

private:
    enum class Closing { kNone, kConfirmed, kUnconfirmed };

    // The library's callbacks.
    static void OutputThunk(void* self, const std::uint8_t* head, std::size_t head_len, const std::uint8_t* body,
                            std::size_t body_len);
    static int DeliverThunk(void* self, const std::uint8_t* data, std::size_t len);
    static void EventThunk(void* self, unsigned event);

    // Counts one datagram of the board, breaks it if asked, and passes it on.
    void Emit(std::uint8_t type, std::uint8_t flag, std::uint16_t seq, std::span<const std::uint8_t> body);
    // Passes an event to the log callback, if any.
    void Log(Millis now, const std::string& text) const;
    bool Broken(BrokenRule rule) const { return config_.broken == rule; }
    // Call around every call into the library.
    void Begin(Millis now, Outbox& out);
    void End(Millis now);
    // Logs what the library's counters say it did in the latest call.
    void LogRecovery(Millis now, const bk_stats& before);

    // Call after every event: queues new DATA, starts the disconnect, notes completion.
    void Pump(Millis now);
    // Tells the library how long to probe when the PC goes quiet.
    void UpdateProbing();

    // Returns true while an expected byte count has not arrived.
    bool ReceiveIncomplete() const;
    // Returns true when there is no send job or the PC acknowledged all of it.
    bool SendDone() const;
    // Returns true when the job ends with the board's own DISCONNECT.
    bool WantsDisconnect() const;
    // Returns true when the send and receive parts of the job are done.
    bool DataPartsDone() const { return SendDone() && !ReceiveIncomplete(); }
    // Returns true when the job has data the library would take now.
    bool CanQueue() const;

    ReliableConfig config_;
    DeliverFn deliver_;
    LogFn log_;
    SinkFn sink_;
    std::vector<std::uint8_t> buffer_;       // the library's send buffer
    std::vector<std::uint8_t> keep_buffer_;  // and the DATA it keeps past a hole
    bk_link link_{};

    Outbox* out_ = nullptr;  // of the current call
    Millis now_{0};          // of the latest call
    bool started_ = false;   // the first timer call opened the connection (--connect)
    bool ever_connected_ = false;
    std::uint64_t connections_ = 0;
    Closing closing_ = Closing::kNone;
    std::optional<Millis> complete_at_;
    std::size_t queued_offset_ = 0;  // next byte of the send job to hand to the library
    std::size_t queued_packets_ = 0;
    // Where each queued packet ends in the send job (their lengths differ with the PC's limit).
    std::vector<std::size_t> packet_ends_;
    Millis next_new_send_at_{0};

    // The datagram being handled, for the breaks that depend on it.
    std::optional<wire::Header> input_;
    bool gap_was_open_ = false;
    bool hole_resend_seen_ = false;
    bool in_tick_ = false;  // inside bk_tick: what goes out comes from the board's timers
    // For kNoLastFlag: the newest DATA of the connection, and whether it went without its flag.
    std::optional<std::uint16_t> newest_data_;
    bool newest_unflagged_ = false;
    bool sending_last_ = false;  // the job's last packet is being handed to the library
};

}  // namespace boardsim
