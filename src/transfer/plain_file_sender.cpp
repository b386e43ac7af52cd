#include "transfer/plain_file_sender.h"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "common/regular_file.h"
#include "common/steady_time.h"

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// With no pause the datagrams go out in batches of at most this many and this
// many bytes past the first, one system call each.
constexpr std::size_t kBatchDatagrams = 64;
constexpr std::size_t kBatchBytes = 256 * 1024;
// The same where the kernel cuts the datagrams itself: a system call then
// carries up to 16 messages of up to 64 datagrams.
constexpr std::size_t kSegmentedBatchDatagrams = 1024;
constexpr std::size_t kSegmentedBatchBytes = 1024 * 1024;
constexpr std::size_t kFileBufferBytes = 1024 * 1024;

}  // namespace

PlainFileSender::PlainFileSender(WorkerEnv env, const Settings& settings, DatagramSink& sink, std::string path)
    : Worker(std::move(env), "plain-send"), settings_(settings), sink_(sink), path_(std::move(path)) {}

PlainFileSender::~PlainFileSender() {
    Terminate();
    Join();
}

std::int32_t PlainFileSender::GetProgress() const {
    const std::int64_t size = file_size_.load();
    if (size == 0) return 0;
    return static_cast<std::int32_t>(static_cast<double>(bytes_sent_.load()) / static_cast<double>(size) * 100.0);
}

void PlainFileSender::Execute() {
    // A length the buffer or a UDP datagram cannot carry is refused before the
    // file is even opened, so the refusal is the only line of the run.
    std::int32_t length = settings_.packet_length.load();
    if (!PlainPacketLengthValid(length)) {
        outcome_ = TransferOutcome::kBadPacketLength;
        Report({.kind = EventKind::kInvalidPlainPacketLength, .count = length});
        return;
    }

    std::int64_t size = 0;
    // Declared before the file, which is closed before it goes.
    std::vector<char> read_buffer(kFileBufferBytes);
    FilePtr file(OpenRegularFile(path_, size));
    if (!file) {
        outcome_ = TransferOutcome::kCannotOpen;
        Report({.kind = EventKind::kCannotOpenFile});
        return;
    }

    if (!Terminated()) {
        file_size_ = size;
        bytes_sent_ = 0;
        Report({.kind = EventKind::kSendingFile, .text = path_});
    }

    // The first chunk sits at the start; with no pause, as many more of the same
    // length as fit follow it, to go out in one system call.
    const bool gather = sink_.SendsBatchesAtOnce();
    std::vector<std::uint8_t> buffer(gather ? std::max(kBatchBytes, kSegmentedBatchBytes) + kMaxUdpPayloadBytes
                                            : kMaxUdpPayloadBytes);
    BufferReads(file.get(), read_buffer);
    // The file goes as it was when the send began: never past the size taken
    // then (a file that grows meanwhile cannot make the count wrong), and a
    // read that comes short of it (the file shrank) is a failure, not the end.
    std::int64_t bytes_read = 0;
    bool came_short = false;
    const auto read = [&](std::uint8_t* out, std::size_t want) -> std::size_t {
        const std::size_t asked =
            static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(want), size - bytes_read));
        // An empty file still gets one read, which tells a read error from the
        // end (a file whose size says 0 may fail at its first read).
        const std::size_t got = std::fread(out, 1, size == 0 ? want : asked, file.get());
        if (size == 0) return 0;
        bytes_read += static_cast<std::int64_t>(got);
        if (got < asked) came_short = true;
        return got;
    };
    std::size_t chunk = read(buffer.data(), static_cast<std::size_t>(length));
    const SteadyTime start = SteadyNow();

    bool length_refused = false;
    std::optional<Event> failure;  // why the run ends early
    while (!Terminated()) {
        // A read error must not pass for the end of the file, nor a file that
        // shrank under the send for one sent whole.
        if (std::ferror(file.get()) || came_short) {
            failure = Event{.kind = EventKind::kReadFailed};
            break;
        }
        if (chunk == 0) break;
        // The batch: `count` datagrams of `length` bytes from the buffer's start,
        // the last one `chunk` bytes (shorter at the end of the file).
        std::size_t count = 1;
        std::size_t used = chunk;
        bool read_next = true;  // the chunk after the batch is still to be read
        if (gather && settings_.packet_delay.load() <= 0) {
            const bool segmented = sink_.SendsSegmentsAtOnce();
            const std::size_t max_count = segmented ? kSegmentedBatchDatagrams : kBatchDatagrams;
            const std::size_t max_bytes = (segmented ? kSegmentedBatchBytes : kBatchBytes) + kMaxUdpPayloadBytes;
            while (count < max_count && chunk == static_cast<std::size_t>(length)) {
                // A changed length starts the next batch; an impossible one is
                // refused after this batch, by the path below.
                if (settings_.packet_length.load() != length) break;
                if (used + chunk > max_bytes) break;
                const std::size_t got = read(buffer.data() + used, chunk);
                if (got == 0 || std::ferror(file.get()) || came_short) {
                    read_next = false;
                    break;
                }
                ++count;
                used += got;
                chunk = got;
            }
        }
        // A datagram that cannot leave (no target, socket closed) must not end in success.
        errno = 0;
        const OutgoingDatagram one{buffer.data(), chunk};
        const std::size_t sent = count == 1 ? sink_.SendBatch(std::span(&one, 1))
                                            : sink_.SendSegments(buffer.data(), used, static_cast<std::size_t>(length));
        sink_.FlushDeferred();
        if (sent < count) {
            failure = Event{.kind = EventKind::kSendError, .code = errno != 0 ? errno : ENOTCONN};
            break;
        }
        bytes_sent_ += static_cast<std::int64_t>(used);
        if (!read_next) {
            // The loop's checks see the end or the error after the batch.
            chunk = 0;
            continue;
        }

        length = settings_.packet_length.load();
        if (!PlainPacketLengthValid(length)) {
            // Changed to an impossible value mid-file: stop rather than guess.
            length_refused = true;
            break;
        }
        chunk = read(buffer.data(), static_cast<std::size_t>(length));

        const std::int32_t delay_ms = settings_.packet_delay.load();
        if (delay_ms > 0) WaitFor(std::chrono::milliseconds(delay_ms));
    }

    file.reset();
    if (failure) {
        outcome_ =
            failure->kind == EventKind::kReadFailed ? TransferOutcome::kReadFailed : TransferOutcome::kSendFailed;
        Report(*failure);
        Report({.kind = EventKind::kSendFailed});
    } else if (length_refused) {
        outcome_ = TransferOutcome::kBadPacketLength;
        Report({.kind = EventKind::kInvalidPlainPacketLength, .count = length});
    } else if (Terminated()) {
        outcome_ = TransferOutcome::kCancelled;
        // An empty file, or one cancelled before its start line: nothing more to say.
        if (file_size_.load() != 0) Report({.kind = EventKind::kTransferCancelled});
    } else {
        outcome_ = TransferOutcome::kSent;
        // An empty file has no end line: its start line is its last word.
        if (file_size_.load() != 0)
            Report(
                {.kind = EventKind::kFileSent, .count = size, .elapsed_ms = MillisBetween(start, SteadyNow()).count()});
    }
}
