#include "reliable/reliable_file_sender.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <vector>

#include "reliable/packet_sender.h"
#include "reliable/pending_datagrams.h"
#include "reliable/regular_file.h"
#include "reliable/texts.h"
#include "reliable/transfer_report.h"

std::string InvalidPacketLengthText(std::int32_t packet_length) {
    return "Chyba! Neplatná délka paketu: " + std::to_string(packet_length) + " (povoleno " +
           std::to_string(kMinPacketLengthBytes) + " až " + std::to_string(kMaxPacketLengthBytes) + ").";
}

std::size_t EffectiveWindow(std::int32_t buffer_size) {
    if (buffer_size < 0 || buffer_size > kMaxWindowPackets) return static_cast<std::size_t>(kMaxWindowPackets);
    return static_cast<std::size_t>(buffer_size);
}

std::uint32_t SteadyTickMs() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

namespace {

constexpr std::size_t kFileBufferBytes = 1024 * 1024;
// DATA packets stamped and handed to the socket per hold of link_lock.
constexpr std::size_t kSendBatchPackets = 64;

bool ValidPacketLength(std::int32_t packet_length) {
    return packet_length >= kMinPacketLengthBytes && packet_length <= kMaxPacketLengthBytes;
}

}  // namespace

ReliableFileSender::ReliableFileSender(WorkerEnv env, Settings& settings, UdpEndpoint& endpoint, LinkState& link,
                                       std::string path)
    : ReliableFileSender(std::move(env), settings, std::make_unique<EndpointSink>(endpoint), nullptr, link,
                         std::move(path), SteadyTickMs) {}

ReliableFileSender::ReliableFileSender(WorkerEnv env, Settings& settings, DatagramSink& sink, LinkState& link,
                                       std::string path, TickFn ticks)
    : ReliableFileSender(std::move(env), settings, nullptr, &sink, link, std::move(path), std::move(ticks)) {}

ReliableFileSender::ReliableFileSender(WorkerEnv env, Settings& settings, std::unique_ptr<DatagramSink> own_sink,
                                       DatagramSink* sink, LinkState& link, std::string path, TickFn ticks)
    : Worker(std::move(env), "reliable-send"),
      settings_(settings),
      own_sink_(std::move(own_sink)),
      sink_(sink ? *sink : *own_sink_),
      link_(link),
      path_(std::move(path)),
      ticks_(std::move(ticks)) {}

ReliableFileSender::~ReliableFileSender() {
    // The base destructor can no longer reach OnTerminate, so wake the wait here.
    Terminate();
    Join();
}

std::int32_t ReliableFileSender::GetProgress() {
    const std::int64_t size = file_size.load();
    const std::int64_t position = file_position.load();
    const std::int32_t percent =
        size != 0 ? static_cast<std::int32_t>(static_cast<double>(position) / static_cast<double>(size) * 100.0) : 0;
    progress_percent = percent;
    return percent;
}

void ReliableFileSender::OnTerminate() {
    // Taking the lock orders the flag before the waiter's next predicate check.
    std::lock_guard lock(link_.link_lock);
    link_.unacked_changed.notify_all();
}

void ReliableFileSender::Log(std::string text) {
    status_text = std::move(text);
    LogStatus();
}

void ReliableFileSender::Execute() {
    {
        std::lock_guard lock(link_.link_lock);
        link_.unacked_list.clear();
    }
    // A refused start still goes on to try the file, so the log reads the same
    // whatever the reason: the cause, then the failure line.
    if (!link_.connected) {
        Log(link_text::kNotConnected);
        Terminate();
    }
    if (!Terminated() && !ValidPacketLength(settings_.packet_length.load())) {
        Log(InvalidPacketLengthText(settings_.packet_length.load()));
        Terminate();
    }
    std::int64_t size = 0;
    std::FILE* file = OpenRegularFile(path_, size);
    // Reads are one packet each; a large buffer turns them into few system calls.
    if (file != nullptr) std::setvbuf(file, nullptr, _IOFBF, kFileBufferBytes);
    if (file == nullptr) {
        Log(link_text::kCannotOpen);
        Terminate();
    }
    if (!Terminated()) {
        file_size = size;
        file_position = 0;
        std::error_code ec;
        const std::filesystem::path full = std::filesystem::absolute(path_, ec);
        Log(std::string(link_text::kSendingPrefix) + (ec ? path_ : full.string()) + link_text::kSendingSuffix);
    }
    if (!Terminated()) {
        // From here the receiver ends this run when the connection ends or restarts.
        std::lock_guard lock(link_.link_lock);
        link_.file_transfer_running = true;
        link_.file_transfer_numbered = false;
        link_.file_transfer_stop = TransferStop::kNone;
        link_.file_transfer_stop_logged = false;
    }

    const std::uint32_t start_ms = ticks_();
    const bool done = file != nullptr && SendFile(file);
    {
        std::lock_guard lock(link_.link_lock);
        link_.file_transfer_running = false;
    }
    if (file != nullptr) std::fclose(file);
    if (done)
        Log(TransferReport(file_size.load(), ticks_() - start_ms));
    else
        Log(link_text::kSendFailed);
    progress_percent = 0;
    Terminate();
}

bool ReliableFileSender::WaitForRoom(bool at_end, bool& all_acknowledged, std::size_t& room) {
    TransferStop stop = TransferStop::kNone;
    room = 0;
    {
        std::unique_lock lock(link_.link_lock);
        // The receiver notifies when an ACK or RESEND frees records or the
        // connection changes, a cancel and a settings change notify too; the
        // window size is read afresh at each wake.
        link_.unacked_changed.wait(lock, [&] {
            if (Terminated()) return true;
            // Nothing more is sent once stopped; the reason is logged after the
            // receiver's own line about the event.
            if (link_.file_transfer_stop != TransferStop::kNone) return link_.file_transfer_stop_logged;
            if (at_end) return link_.unacked_list.empty();
            return link_.unacked_list.size() < EffectiveWindow(settings_.buffer_size.load());
        });
        if (Terminated()) return false;
        stop = link_.file_transfer_stop;
        // The whole file out and acknowledged before the connection ended: delivered.
        if (stop != TransferStop::kNone && at_end && !link_.file_transfer_stop_outstanding) stop = TransferStop::kNone;
        all_acknowledged = stop == TransferStop::kNone && at_end;
        const std::size_t window = EffectiveWindow(settings_.buffer_size.load());
        if (link_.unacked_list.size() < window) room = window - link_.unacked_list.size();
    }
    if (stop == TransferStop::kConnectionClosed) Log(link_text::kConnectionClosedDuringTransfer);
    if (stop == TransferStop::kConnectionRestarted) Log(link_text::kConnectionRestartedDuringTransfer);
    return stop == TransferStop::kNone;
}

bool ReliableFileSender::SendFile(std::FILE* file) {
    // Packets read ahead of the lock, as many as the free window takes (at most
    // one batch): read outside link_lock so the receiver never waits on the disk.
    struct ReadPacket {
        std::size_t offset = 0;  // in `payloads`
        std::size_t length = 0;
        bool last = false;  // the file's size is reached with it
    };
    std::vector<std::uint8_t> payloads(kSendBatchPackets * wire::kMaxPayload);
    std::vector<ReadPacket> read_ahead;
    read_ahead.reserve(kSendBatchPackets);
    std::size_t next_unsent = 0;  // first packet of read_ahead not yet sent
    std::vector<OutgoingDatagram> batch;
    batch.reserve(kSendBatchPackets);
    std::int64_t block_counter = 0;
    std::int64_t bytes_read = 0;
    bool read_all = false;  // the end of the file is reached: nothing more to read
    while (!Terminated()) {
        const std::int32_t packet_length = settings_.packet_length.load();
        if (!ValidPacketLength(packet_length)) {
            Log(InvalidPacketLengthText(packet_length));
            return false;
        }
        const bool nothing_unsent = next_unsent == read_ahead.size();
        bool all_acknowledged = false;
        std::size_t room = 0;
        if (!WaitForRoom(read_all && nothing_unsent, all_acknowledged, room)) return false;
        if (all_acknowledged) return true;
        if (nothing_unsent) {
            read_ahead.clear();
            next_unsent = 0;
            // Only this thread adds records, so the room seen above is still there.
            const std::size_t want = std::min(room, kSendBatchPackets);
            const std::size_t payload_length = static_cast<std::size_t>(packet_length) - wire::kHeaderSize;
            while (read_ahead.size() < want && !read_all) {
                const std::size_t offset = read_ahead.size() * wire::kMaxPayload;
                const std::size_t got = std::fread(payloads.data() + offset, 1, payload_length, file);
                // Counted, not asked: ftello costs an lseek() per packet.
                bytes_read += static_cast<std::int64_t>(got);
                file_position = bytes_read;
                // A read error must not pass for the end of the file.
                if (std::ferror(file)) {
                    Log(link_text::kReadFailed);
                    return false;
                }
                if (got == 0) {
                    read_all = true;
                    break;
                }
                const bool last = file_position.load() == file_size.load();
                read_ahead.push_back(ReadPacket{offset, got, last});
                // The size taken at the start is reached: the next wait is for the last ACK.
                if (last) read_all = true;
            }
            if (read_ahead.empty()) continue;
        }

        // Stamp, record and send the batch in one hold of link_lock: no ACK or
        // RESEND is handled between a packet's send and its record, and no
        // resend of the receiver's can fall between two packets of the batch.
        std::lock_guard lock(link_.link_lock);
        // Stopped since the wait: the next wait reports it (nothing read is
        // left to send, so a stop with nothing outstanding still fails).
        if (link_.file_transfer_stop != TransferStop::kNone) {
            link_.file_transfer_stop_outstanding = true;
            next_unsent = read_ahead.size();
            continue;
        }
        const std::size_t window = EffectiveWindow(settings_.buffer_size.load());
        const std::int64_t block_size = settings_.block_size.load();
        batch.clear();
        // A window made smaller since the wait keeps the rest for the next round.
        while (next_unsent < read_ahead.size() && link_.unacked_list.size() < window) {
            const ReadPacket& p = read_ahead[next_unsent++];
            const bool ends_block = block_counter == block_size - 1;
            block_counter = ends_block ? 0 : block_counter + 1;
            // A full window without a flagged packet in it would never be acknowledged.
            const bool fills_window = link_.unacked_list.size() + 1 >= window;
            const std::uint8_t flag = (ends_block || p.last || fills_window) ? wire::FLAG_ACK_REQUEST : wire::FLAG_NONE;
            const SentPacket& record = RecordDataPacket(link_, flag, payloads.data() + p.offset, p.length);
            batch.push_back(OutgoingDatagram{record.data.data(), static_cast<std::size_t>(record.length)});
            ++link_.send_seq;
            link_.file_transfer_numbered = true;
        }
        // The records stay put while the lock is held (a deque keeps its
        // elements in place when appended to), so the batch points into them.
        PendingDatagrams::SendPassingOverFailures(sink_, batch);
    }
    return false;
}
