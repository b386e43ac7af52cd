#include "reliable/reliable_file_sender.h"

#include <algorithm>
#include <filesystem>

#include "common/regular_file.h"

namespace {

constexpr std::size_t kFileBufferBytes = 1024 * 1024;
// Payloads read ahead of the window: enough for the receiver to refill the
// window for several ACK rounds before this thread has to read again.
constexpr std::size_t kStagedPackets = 256;
// Payloads read per pass before they are published and sent: a start or a
// refill does not wait for the whole read-ahead.
constexpr std::size_t kReadChunkPackets = 64;

}  // namespace

ReliableFileSender::ReliableFileSender(WorkerEnv env, Settings& settings, DatagramSink& sink, Link& link,
                                       std::string path, TickFn ticks)
    : Worker(std::move(env), "reliable-send"),
      settings_(settings),
      sink_(sink),
      link_(link),
      path_(std::move(path)),
      ticks_(std::move(ticks)) {}

ReliableFileSender::~ReliableFileSender() {
    // The base destructor can no longer reach OnTerminate, so wake the wait here.
    Terminate();
    Join();
}

std::int32_t ReliableFileSender::GetProgress() const {
    const std::int64_t size = file_size_.load();
    if (size == 0) return 0;
    const std::int64_t sent = transfer_id_.load() != 0 ? link_.file_bytes_sent() : bytes_sent_.load();
    return static_cast<std::int32_t>(static_cast<double>(sent) / static_cast<double>(size) * 100.0);
}

void ReliableFileSender::OnTerminate() { link_.CancelFileTransfer(transfer_id_.load()); }

void ReliableFileSender::Execute() {
    link_.ForgetUnacknowledged();
    // A refused start still goes on to try the file, so the log reads the same
    // whatever the reason: each cause, then the failure line.
    std::optional<TransferOutcome> refused;
    if (!link_.connected()) {
        Report({.kind = EventKind::kNotConnected});
        refused = TransferOutcome::kNotConnected;
        Terminate();
    }
    const std::int32_t packet_length = settings_.packet_length.load();
    if (!Terminated() && !ReliablePacketLengthValid(packet_length)) {
        Report({.kind = EventKind::kInvalidReliablePacketLength, .count = packet_length});
        refused = TransferOutcome::kBadPacketLength;
        Terminate();
    }
    std::int64_t size = 0;
    std::FILE* file = OpenRegularFile(path_, size);
    // Reads are one packet each; a large buffer turns them into few system calls.
    if (file != nullptr) std::setvbuf(file, nullptr, _IOFBF, kFileBufferBytes);
    if (file == nullptr) {
        Report({.kind = EventKind::kCannotOpenFile});
        if (!refused) refused = TransferOutcome::kCannotOpen;
        Terminate();
    }
    if (!Terminated()) {
        file_size_ = size;
        std::error_code ec;
        const std::filesystem::path full = std::filesystem::absolute(path_, ec);
        Report({.kind = EventKind::kSendingFile, .text = ec ? path_ : full.string()});
        // From here the receiver ends this run when the connection ends or restarts.
        link_.BeginFileTransfer();
    }

    const std::uint32_t start_ms = ticks_();
    TransferOutcome outcome = refused.value_or(TransferOutcome::kCancelled);
    if (file != nullptr && !refused) outcome = SendFile(file);
    bytes_sent_ = transfer_id_.load() != 0 ? link_.file_bytes_sent() : 0;
    link_.EndFileTransfer(transfer_id_.exchange(0));
    if (file != nullptr) std::fclose(file);
    outcome_ = outcome;
    if (outcome == TransferOutcome::kSent)
        Report({.kind = EventKind::kFileSent,
                .count = file_size_.load(),
                .elapsed_ms = static_cast<std::uint32_t>(ticks_() - start_ms)});
    else
        Report({.kind = EventKind::kSendFailed});
    Terminate();
}

TransferOutcome ReliableFileSender::SendFile(std::FILE* file) {
    StagedPayloads ring;
    ring.bytes.resize(kStagedPackets * wire::kMaxPayload);
    ring.entries.resize(kStagedPackets);
    ring.window = EffectiveWindow(settings_.buffer_size.load());
    ring.block_size = settings_.block_size.load();
    // The vectors keep their buffers when moved into the link, so these stay
    // valid; only this thread writes the free slots.
    std::uint8_t* const bytes = ring.bytes.data();
    StagedPayloads::Slot* const entries = ring.entries.data();
    const TransferId id = link_.InstallStaging(std::move(ring), termination_flag());
    if (id == 0) return TransferOutcome::kCancelled;
    transfer_id_ = id;

    std::int64_t bytes_read = 0;
    bool read_all = false;  // the end of the file is reached: nothing more to read
    while (!Terminated()) {
        const std::int32_t packet_length = settings_.packet_length.load();
        if (!ReliablePacketLengthValid(packet_length)) {
            Report({.kind = EventKind::kInvalidReliablePacketLength, .count = packet_length});
            return TransferOutcome::kBadPacketLength;
        }
        const SenderWork work = link_.WaitForSenderWork(id, read_all, settings_, termination_flag());
        if (work.cancelled) return TransferOutcome::kCancelled;
        if (work.stop == TransferStop::kConnectionClosed) {
            Report({.kind = EventKind::kConnectionClosedDuringTransfer});
            return TransferOutcome::kConnectionClosed;
        }
        if (work.stop == TransferStop::kConnectionRestarted) {
            Report({.kind = EventKind::kBoardReconnectedDuringTransfer});
            return TransferOutcome::kBoardReconnected;
        }
        if (work.all_acknowledged) return TransferOutcome::kSent;

        // Read without the link, so the receiver never waits on the disk, into
        // free slots, which no other thread touches until they are published.
        const std::size_t want = read_all ? 0 : std::min(work.free_slots, kReadChunkPackets);
        const std::size_t payload_length = static_cast<std::size_t>(packet_length) - wire::kHeaderSize;
        std::size_t staged = 0;
        while (staged < want) {
            const std::size_t slot = (work.tail + staged) % kStagedPackets;
            const std::size_t got = std::fread(bytes + slot * wire::kMaxPayload, 1, payload_length, file);
            // Counted, not asked: ftello costs an lseek() per packet.
            bytes_read += static_cast<std::int64_t>(got);
            // A read error must not pass for the end of the file.
            if (std::ferror(file)) {
                Report({.kind = EventKind::kReadFailed});
                return TransferOutcome::kReadFailed;
            }
            if (got == 0) {
                read_all = true;
                break;
            }
            // The size taken at the start is reached: the next wait is for the last ACK.
            const bool last = bytes_read == file_size_.load();
            entries[slot] = StagedPayloads::Slot{static_cast<std::uint16_t>(got), last};
            ++staged;
            if (last) {
                read_all = true;
                break;
            }
        }
        link_.PublishAndSend(id, staged, read_all, EffectiveWindow(settings_.buffer_size.load()),
                             settings_.block_size.load(), sink_, termination_flag());
        sink_.FlushDeferred();
    }
    return TransferOutcome::kCancelled;
}
