#include "transfer/plain_file_sender.h"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include "reliable/regular_file.h"
#include "reliable/texts.h"
#include "reliable/transfer_report.h"

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The millisecond tick; a 32-bit difference of two ticks is the elapsed time.
std::uint32_t TickMs() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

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

std::string InvalidPlainPacketLengthText(std::int32_t packet_length_bytes) {
    return "Chyba! Neplatná délka paketu: " + std::to_string(packet_length_bytes) + " (povoleno 1 až " +
           std::to_string(kMaxUdpPayloadBytes) + ").";
}

PlainFileSender::PlainFileSender(WorkerEnv env, const Settings& settings, DatagramSink& sink, std::string path)
    : Worker(std::move(env), "plain-send"), settings_(settings), sink_(sink), path_(std::move(path)) {}

PlainFileSender::~PlainFileSender() {
    Terminate();
    Join();
}

std::int32_t PlainFileSender::GetProgress() {
    const std::int64_t size = file_size_.load();
    std::int32_t percent = 0;
    if (size != 0)
        percent =
            static_cast<std::int32_t>(static_cast<double>(file_position_.load()) / static_cast<double>(size) * 100.0);
    progress_percent_ = percent;
    return percent;
}

void PlainFileSender::Execute() {
    // A length the buffer or a UDP datagram cannot carry is refused before the
    // file is even opened, so the refusal is the only line of the run.
    std::int32_t length = settings_.packet_length.load();
    if (!PlainPacketLengthValid(length)) {
        status_text = InvalidPlainPacketLengthText(length);
        LogStatus();
        return;
    }

    std::int64_t size = 0;
    FilePtr file(OpenRegularFile(path_, size));
    if (!file) {
        status_text = link_text::kCannotOpen;
        LogStatus();
        return;
    }

    if (!Terminated()) {
        file_size_ = size;
        file_position_ = 0;
        status_text = "Odesílám soubor " + path_ + " ...";
        LogStatus();
    }

    // The first chunk sits at the start; with no pause, as many more of the same
    // length as fit follow it, to go out in one system call.
    const bool gather = sink_.SendsBatchesAtOnce();
    std::vector<std::uint8_t> buffer(gather ? std::max(kBatchBytes, kSegmentedBatchBytes) + kMaxUdpPayloadBytes
                                            : kMaxUdpPayloadBytes);
    // Reads are one datagram each; a large buffer turns them into few system calls.
    std::setvbuf(file.get(), nullptr, _IOFBF, kFileBufferBytes);
    std::size_t chunk = std::fread(buffer.data(), 1, static_cast<std::size_t>(length), file.get());
    std::int64_t bytes_read = static_cast<std::int64_t>(chunk);
    const std::uint32_t start_ms = TickMs();

    bool length_refused = false;
    std::string failure;  // the line that says why the run ends early
    while (!Terminated()) {
        // A read error must not pass for the end of the file.
        if (std::ferror(file.get())) {
            failure = link_text::kReadFailed;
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
                const std::size_t got = std::fread(buffer.data() + used, 1, chunk, file.get());
                bytes_read += static_cast<std::int64_t>(got);
                file_position_ = bytes_read;
                if (got == 0 || std::ferror(file.get())) {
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
        if (sent < count) {
            const int error = errno != 0 ? errno : ENOTCONN;
            failure = link_text::kSendErrorPrefix + std::error_code(error, std::generic_category()).message() + ".";
            break;
        }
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
        chunk = std::fread(buffer.data(), 1, static_cast<std::size_t>(length), file.get());
        // Counted, not asked: ftello costs an lseek() per datagram.
        bytes_read += static_cast<std::int64_t>(chunk);
        file_position_ = bytes_read;

        const std::int32_t delay_ms = settings_.packet_delay.load();
        if (delay_ms > 0) WaitFor(std::chrono::milliseconds(delay_ms));
    }

    file.reset();
    if (!failure.empty()) {
        status_text = failure;
        LogStatus();
        status_text = link_text::kSendFailed;
    } else if (length_refused) {
        status_text = InvalidPlainPacketLengthText(length);
    } else if (file_size_.load() == 0) {
        return;  // empty file, or cancelled before the start line: nothing more to say
    } else if (Terminated()) {
        status_text = "Přenos zrušen!";
    } else {
        status_text = TransferReport(size, TickMs() - start_ms);
    }
    LogStatus();
}
