#include "link/sendapp.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "link/packet_sender.h"
#include "link/regular_file.h"
#include "link/texts.h"
#include "link/transfer_report.h"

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

bool ValidPacketLength(std::int32_t packet_length) {
    return packet_length >= kMinPacketLengthBytes && packet_length <= kMaxPacketLengthBytes;
}

}  // namespace

sendapp::sendapp(WorkerEnv env, Settings& settings, UdpEndpoint& endpoint, LinkState& link, std::string path)
    : sendapp(std::move(env), settings, std::make_unique<EndpointSink>(endpoint), nullptr, link, std::move(path),
              SteadyTickMs) {}

sendapp::sendapp(WorkerEnv env, Settings& settings, DatagramSink& sink, LinkState& link, std::string path,
                 TickFn ticks)
    : sendapp(std::move(env), settings, nullptr, &sink, link, std::move(path), std::move(ticks)) {}

sendapp::sendapp(WorkerEnv env, Settings& settings, std::unique_ptr<DatagramSink> own_sink, DatagramSink* sink,
                 LinkState& link, std::string path, TickFn ticks)
    : Worker(std::move(env), "sendapp"),
      settings_(settings),
      own_sink_(std::move(own_sink)),
      sink_(sink ? *sink : *own_sink_),
      link_(link),
      path_(std::move(path)),
      ticks_(std::move(ticks)) {}

sendapp::~sendapp() {
    // The base destructor can no longer reach OnTerminate, so wake the wait here.
    Terminate();
    Join();
}

std::int32_t sendapp::GetProgress() {
    const std::int64_t size = file_size.load();
    const std::int64_t position = file_position.load();
    const std::int32_t percent =
        size != 0 ? static_cast<std::int32_t>(static_cast<double>(position) / static_cast<double>(size) * 100.0) : 0;
    progress_percent = percent;
    return percent;
}

void sendapp::OnTerminate() {
    // Taking the lock orders the flag before the waiter's next predicate check.
    std::lock_guard lock(link_.link_lock);
    link_.unacked_changed.notify_all();
}

void sendapp::Log(std::string text) {
    status_text = std::move(text);
    LogStatus();
}

void sendapp::Execute() {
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

bool sendapp::WaitForRoom(bool at_end, bool& all_acknowledged) {
    TransferStop stop = TransferStop::kNone;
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
    }
    if (stop == TransferStop::kConnectionClosed) Log(link_text::kConnectionClosedDuringTransfer);
    if (stop == TransferStop::kConnectionRestarted) Log(link_text::kConnectionRestartedDuringTransfer);
    return stop == TransferStop::kNone;
}

bool sendapp::SendFile(std::FILE* file) {
    std::array<std::uint8_t, wire::kMaxPayload> buffer{};
    std::int64_t block_counter = 0;
    bool at_end = false;
    while (!Terminated()) {
        const std::int32_t packet_length = settings_.packet_length.load();
        if (!ValidPacketLength(packet_length)) {
            Log(InvalidPacketLengthText(packet_length));
            return false;
        }
        bool all_acknowledged = false;
        if (!WaitForRoom(at_end, all_acknowledged)) return false;
        if (all_acknowledged) return true;
        // Only this thread adds records, so the room seen above is still there.
        const std::size_t got =
            std::fread(buffer.data(), 1, static_cast<std::size_t>(packet_length) - wire::kHeaderSize, file);
        file_position = ::ftello(file);
        // A read error must not pass for the end of the file.
        if (std::ferror(file)) {
            Log(link_text::kReadFailed);
            return false;
        }
        if (got == 0) {
            at_end = true;
            continue;
        }

        const std::int64_t block_size = settings_.block_size.load();
        const bool ends_block = block_counter == block_size - 1;
        block_counter = ends_block ? 0 : block_counter + 1;
        const bool last = file_position.load() == file_size.load();
        std::lock_guard lock(link_.link_lock);
        // Stopped since the wait: the next wait reports it (nothing read is
        // left to send, so a stop with nothing outstanding still fails).
        if (link_.file_transfer_stop != TransferStop::kNone) {
            link_.file_transfer_stop_outstanding = true;
            continue;
        }
        // A full window without a flagged packet in it would never be acknowledged.
        const bool fills_window =
            link_.unacked_list.size() + 1 >= EffectiveWindow(settings_.buffer_size.load());
        const std::uint8_t flag = (ends_block || last || fills_window) ? wire::FLAG_ACK_REQUEST : wire::FLAG_NONE;
        SendDataPacket(sink_, link_, wire::DATA, flag, buffer.data(), got);
        ++link_.send_seq;
        link_.file_transfer_numbered = true;
        // The size taken at the start is reached: the next wait is for the last ACK.
        if (last) at_end = true;
    }
    return false;
}
