#include "reliable/reliable_transfer.h"

#include <algorithm>
#include <utility>

#include "reliable/reliable_file_sender.h"

std::optional<TransferOutcome> ReliableTransfer::RefusedStart(bool connected, std::int32_t packet_length,
                                                              const ReportFn& report) {
    if (!connected) {
        report({.kind = EventKind::kNotConnected});
        return TransferOutcome::kNotConnected;
    }
    if (!ReliablePacketLengthValid(packet_length)) {
        report({.kind = EventKind::kInvalidReliablePacketLength, .count = packet_length});
        return TransferOutcome::kBadPacketLength;
    }
    return std::nullopt;
}

Event ReliableTransfer::EndEvent(TransferOutcome outcome, std::int64_t size, std::int64_t elapsed_ms) {
    if (outcome == TransferOutcome::kSent)
        return {.kind = EventKind::kFileSent, .count = size, .elapsed_ms = elapsed_ms};
    return {.kind = EventKind::kSendFailed};
}

ReliableTransfer::ReliableTransfer(const Settings& settings, PayloadSource& source, std::int64_t size, ReportFn report)
    : settings_(settings),
      source_(source),
      size_(size),
      report_(std::move(report)),
      slot_bytes_(TransferSlotBytes(settings.packet_length.load())) {
    chunk_bytes_.resize(kReadChunkPackets * slot_bytes_);
    chunk_lengths_.reserve(kReadChunkPackets);
}

StagedPayloads ReliableTransfer::MakeRing() const {
    StagedPayloads ring;
    ring.bytes.resize(kStagedPackets * slot_bytes_);
    ring.slot_bytes = slot_bytes_;
    ring.entries.resize(kStagedPackets);
    ring.window = EffectiveWindow(settings_.buffer_size.load());
    ring.block_size = settings_.block_size.load();
    return ring;
}

std::optional<TransferOutcome> ReliableTransfer::CheckPacketLength() {
    packet_length_ = settings_.packet_length.load();
    if (ReliablePacketLengthValid(packet_length_)) return std::nullopt;
    report_({.kind = EventKind::kInvalidReliablePacketLength, .count = packet_length_});
    return TransferOutcome::kBadPacketLength;
}

std::optional<TransferOutcome> ReliableTransfer::Step(const SenderWork& work, PayloadChunk& chunk) {
    if (work.cancelled) return TransferOutcome::kCancelled;
    if (work.stop == TransferStop::kConnectionClosed) {
        report_({.kind = EventKind::kConnectionClosedDuringTransfer});
        return TransferOutcome::kConnectionClosed;
    }
    if (work.stop == TransferStop::kConnectionRestarted) {
        report_({.kind = EventKind::kBoardReconnectedDuringTransfer});
        return TransferOutcome::kBoardReconnected;
    }
    // The receiver's line said why; nothing the board acknowledged counts.
    if (work.stop == TransferStop::kBoardEchoes) return TransferOutcome::kBoardEchoes;
    if (work.short_write) {
        report_({.kind = EventKind::kBoardShortWrite,
                 .count = static_cast<std::int64_t>(work.short_write->stored),
                 .code = static_cast<std::int64_t>(work.short_write->numbered)});
        return TransferOutcome::kBoardShortWrite;
    }
    if (work.all_acknowledged) return TransferOutcome::kSent;

    // Read without the link's mutex, so the receiver never waits on the disk;
    // the link copies the chunk into its ring when it is published.
    const std::size_t want = read_all_ ? 0 : std::min(work.free_slots, kReadChunkPackets);
    // Within the transfer's slots and what the board announced it takes.
    const std::size_t payload_length = std::min({static_cast<std::size_t>(packet_length_) - wire::kHeaderSize,
                                                 slot_bytes_, std::max<std::size_t>(work.board_payload_limit, 1)});
    chunk_lengths_.clear();
    std::size_t staged = 0;
    const auto read_failed = [this] {
        report_({.kind = EventKind::kReadFailed});
        return TransferOutcome::kReadFailed;
    };
    while (staged < want) {
        // The file is sent as it was when the transfer began: never past the
        // size taken then, so one that grows meanwhile cannot make the count wrong.
        const std::int64_t left = size_ - bytes_read_;
        if (left <= 0) {
            // An empty file: one read still tells a read error from the end
            // (a file whose size says 0 may fail at its first read).
            std::uint8_t probe = 0;
            source_.Read(&probe, 1);
            if (source_.failed()) return read_failed();
            read_all_ = true;
            break;
        }
        const std::size_t asked =
            static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(payload_length), left));
        const std::size_t got = source_.Read(chunk_bytes_.data() + staged * slot_bytes_, asked);
        // Counted, not asked: asking a file for its position costs a system call per packet.
        bytes_read_ += static_cast<std::int64_t>(got);
        // A read error must not pass for the end of the file, nor a file that
        // shrank under the transfer for one sent whole.
        if (source_.failed() || got < asked) return read_failed();
        // The size taken at the start is reached: the next wait is for the last ACK.
        const bool last = bytes_read_ == size_;
        chunk_lengths_.push_back(static_cast<std::uint16_t>(got));
        ++staged;
        if (last) {
            read_all_ = true;
            break;
        }
    }
    chunk = PayloadChunk{.bytes = chunk_bytes_,
                         .lengths = chunk_lengths_,
                         .stride = slot_bytes_,
                         .ends_file = read_all_,
                         .window = EffectiveWindow(settings_.buffer_size.load()),
                         .block_size = settings_.block_size.load()};
    return std::nullopt;
}
