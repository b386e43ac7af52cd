// The reliable file sender: cuts one file into DATA packets, keeps at most
// EffectiveWindow(buffer_size) of them unacknowledged, asks for an ACK on every
// block_size-th packet, on the one that fills the window and on the last, and
// succeeds once the whole file has been read and acknowledged. ACK and RESEND
// are served by the receiver. This thread reads the file ahead of the window
// into the link's ring of staged payloads and sleeps until that runs low;
// whichever thread holds the link when the window has room sends them. The
// file goes as it was when the send began: the size taken then is what is sent
// and reported. A connection that ends or restarts under it, a read error, a
// file that shrinks under it or a cancel ends it with the failure line.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "common/events.h"
#include "common/settings.h"
#include "common/steady_time.h"
#include "common/worker.h"
#include "reliable/link.h"
#include "reliable/wire.h"
#include "socket/datagram_sink.h"

// A datagram must hold the 4-byte header and at least one payload byte, and
// be at most a jumbo frame's worth. Up to kLongestStandardPacketLength every
// board of the protocol takes it; above, only a board that takes jumbo
// datagrams does (the refusal's text says so).
inline constexpr std::int32_t kMinPacketLengthBytes = static_cast<std::int32_t>(wire::kHeaderSize) + 1;
inline constexpr std::int32_t kMaxPacketLengthBytes = static_cast<std::int32_t>(wire::kMaxSentDatagram);
inline constexpr std::int32_t kLongestStandardPacketLength = static_cast<std::int32_t>(wire::kMaxDatagram);

inline bool ReliablePacketLengthValid(std::int32_t packet_length) {
    return packet_length >= kMinPacketLengthBytes && packet_length <= kMaxPacketLengthBytes;
}

// The longest payload a transfer that begins at `packet_length` ever sends,
// whatever the setting becomes while it runs: wire::kMaxPayload from a length
// up to 1500 (so a raise past 1500 during the transfer still sends no jumbo
// datagram to a board the user had not meant for them), a jumbo frame's
// payload from a longer one.
inline std::size_t TransferSlotBytes(std::int32_t packet_length) {
    return packet_length > kLongestStandardPacketLength ? wire::kMaxSentPayload : wire::kMaxPayload;
}

class ReliableFileSender : public Worker {
public:
    // Sends the file at `path` (its full path) through `sink`; Start() runs it.
    // `clock` is read once at the start of the transfer and once at its
    // successful end.
    ReliableFileSender(WorkerEnv env, Settings& settings, DatagramSink& sink, Link& link, std::string path,
                       ClockFn clock = SteadyNow);
    ~ReliableFileSender() override;

    // Any thread: percent of the file on the wire so far, truncated; 0 while
    // the size is 0.
    std::int32_t GetProgress() const;
    // Bytes of the file handed to the link so far, and the file's size.
    std::int64_t bytes_sent() const { return bytes_sent_.load(); }
    std::int64_t file_size() const { return file_size_.load(); }
    // How the transfer ended; read after Finished().
    TransferOutcome outcome() const { return outcome_; }

protected:
    void Execute() override;

private:
    // Runs the send loop over the open file; its outcome. Reports why it
    // failed, except for a cancel.
    TransferOutcome SendFile(std::FILE* file);

    Settings& settings_;
    DatagramSink& sink_;
    Link& link_;
    std::string path_;
    ClockFn clock_;
    std::atomic<TransferId> transfer_id_{0};
    std::atomic<std::int64_t> bytes_sent_{0};
    std::atomic<std::int64_t> file_size_{0};
    TransferOutcome outcome_ = TransferOutcome::kSent;
};
