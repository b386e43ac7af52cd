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
// Payloads read ahead of the window: enough for the receiver to refill the
// window for several ACK rounds before this thread has to read again.
constexpr std::size_t kStagedPackets = 256;
// Payloads read per pass before they are published and sent: a start or a
// refill does not wait for the whole read-ahead.
constexpr std::size_t kReadChunkPackets = 64;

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
    // A cancelled transfer sends nothing more, whichever thread finds room.
    if (link_.staged.owner == this) link_.staged.Clear();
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
        StagedPayloads released;  // its buffers are freed after the lock
        std::lock_guard lock(link_.link_lock);
        link_.file_transfer_running = false;
        if (link_.staged.owner == this) {
            released.bytes.swap(link_.staged.bytes);
            released.entries.swap(link_.staged.entries);
            link_.staged = StagedPayloads{};
        }
    }
    if (file != nullptr) std::fclose(file);
    if (done)
        Log(TransferReport(file_size.load(), ticks_() - start_ms));
    else
        Log(link_text::kSendFailed);
    progress_percent = 0;
    Terminate();
}

bool ReliableFileSender::WaitForWork(bool read_all, bool& all_acknowledged, std::size_t& free_slots,
                                     std::size_t& tail) {
    StagedPayloads& st = link_.staged;
    TransferStop stop = TransferStop::kNone;
    bool refilling = false;
    {
        std::unique_lock lock(link_.link_lock);
        // The receiver notifies when the staged payloads run low, when the last
        // record of a fully staged file leaves, when the connection changes; a
        // cancel and a settings change notify too. Any other ACK round passes
        // without waking this thread: the receiver sends the staged payloads.
        link_.unacked_changed.wait(lock, [&] {
            if (Terminated()) return true;
            // Nothing more is sent once stopped; the reason is logged after the
            // receiver's own line about the event.
            if (link_.file_transfer_stop != TransferStop::kNone) return link_.file_transfer_stop_logged;
            if (EffectiveWindow(settings_.buffer_size.load()) != st.window ||
                settings_.block_size.load() != st.block_size)
                return true;
            if (read_all) return st.count == 0 && link_.unacked_list.empty();
            // Once woken below the low-water mark, read until the queue is full.
            if (st.count < st.low_water()) refilling = true;
            return st.count < (refilling ? st.capacity() : st.low_water());
        });
        if (Terminated()) return false;
        stop = link_.file_transfer_stop;
        // The whole file out and acknowledged before the connection ended: delivered.
        if (stop != TransferStop::kNone && read_all && !link_.file_transfer_stop_outstanding)
            stop = TransferStop::kNone;
        all_acknowledged = stop == TransferStop::kNone && read_all && st.count == 0 && link_.unacked_list.empty();
        free_slots = st.capacity() - st.count;
        tail = (st.head + st.count) % st.capacity();
    }
    if (stop == TransferStop::kConnectionClosed) Log(link_text::kConnectionClosedDuringTransfer);
    if (stop == TransferStop::kConnectionRestarted) Log(link_text::kConnectionRestartedDuringTransfer);
    return stop == TransferStop::kNone;
}

bool ReliableFileSender::SendFile(std::FILE* file) {
    StagedPayloads& st = link_.staged;
    std::uint8_t* ring = nullptr;
    StagedPayloads::Slot* entries = nullptr;
    {
        StagedPayloads fresh;
        fresh.bytes.resize(kStagedPackets * wire::kMaxPayload);
        fresh.entries.resize(kStagedPackets);
        fresh.active = true;
        fresh.owner = this;
        fresh.window = EffectiveWindow(settings_.buffer_size.load());
        fresh.block_size = settings_.block_size.load();
        std::lock_guard lock(link_.link_lock);
        // Terminated before the queue exists: nothing would clear it.
        if (Terminated()) return false;
        ring = fresh.bytes.data();
        entries = fresh.entries.data();
        std::swap(st, fresh);
    }
    std::vector<OutgoingDatagram> batch;
    batch.reserve(kStagedPackets);
    std::int64_t bytes_read = 0;
    bool read_all = false;  // the end of the file is reached: nothing more to read
    while (!Terminated()) {
        const std::int32_t packet_length = settings_.packet_length.load();
        if (!ValidPacketLength(packet_length)) {
            Log(InvalidPacketLengthText(packet_length));
            return false;
        }
        bool all_acknowledged = false;
        std::size_t free_slots = 0;
        std::size_t tail = 0;
        if (!WaitForWork(read_all, all_acknowledged, free_slots, tail)) return false;
        if (all_acknowledged) return true;

        // Read outside link_lock, so the receiver never waits on the disk, into
        // free entries, which no other thread touches until they are published.
        const std::size_t want = read_all ? 0 : std::min(free_slots, kReadChunkPackets);
        const std::size_t payload_length = static_cast<std::size_t>(packet_length) - wire::kHeaderSize;
        std::size_t staged = 0;
        while (staged < want) {
            const std::size_t slot = (tail + staged) % kStagedPackets;
            const std::size_t got = std::fread(ring + slot * wire::kMaxPayload, 1, payload_length, file);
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
            // The size taken at the start is reached: the next wait is for the last ACK.
            const bool last = bytes_read == file_size.load();
            entries[slot] = StagedPayloads::Slot{static_cast<std::uint16_t>(got), last};
            ++staged;
            if (last) {
                read_all = true;
                break;
            }
        }

        // Publish, then stamp, record and send what the window takes in one hold
        // of link_lock: no ACK or RESEND is handled between a packet's send and
        // its record, and no resend of the receiver's falls between two packets.
        std::lock_guard lock(link_.link_lock);
        // A cancel has emptied the queue: nothing read may go out.
        if (Terminated()) continue;
        // Stopped since the wait: the next wait reports it (what was just read
        // is not sent, so a stop with it unsent still fails).
        if (link_.file_transfer_stop != TransferStop::kNone) {
            if (staged > 0) link_.file_transfer_stop_outstanding = true;
            continue;
        }
        st.count += staged;
        st.end_staged = read_all;
        // The settings in force from here on, whichever thread sends.
        st.window = EffectiveWindow(settings_.buffer_size.load());
        st.block_size = settings_.block_size.load();
        batch.clear();
        StampStagedPackets(link_, batch);
        // The records stay put while the lock is held (a deque keeps its
        // elements in place when appended to), so the batch points into them.
        PendingDatagrams::SendPassingOverFailures(sink_, batch);
    }
    return false;
}
