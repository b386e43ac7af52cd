#include "link/sendapp.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "link/packet_sender.h"
#include "link/texts.h"
#include "link/transfer_report.h"

std::string InvalidPacketLengthText(std::int32_t packet_length) {
    return "Chyba! Neplatná délka paketu: " + std::to_string(packet_length) + " (povoleno " +
           std::to_string(kMinPacketLengthBytes) + " až " + std::to_string(kMaxPacketLengthBytes) + ").";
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
    std::FILE* file = std::fopen(path_.c_str(), "rb");
    // Reads are one packet each; a large buffer turns them into few system calls.
    if (file != nullptr) std::setvbuf(file, nullptr, _IOFBF, kFileBufferBytes);
    if (file == nullptr) {
        Log(link_text::kCannotOpen);
        Terminate();
    }
    if (!Terminated()) {
        ::fseeko(file, 0, SEEK_END);
        file_size = ::ftello(file);
        ::fseeko(file, 0, SEEK_SET);
        file_position = ::ftello(file);
        std::error_code ec;
        const std::filesystem::path full = std::filesystem::absolute(path_, ec);
        Log(std::string(link_text::kSendingPrefix) + (ec ? path_ : full.string()) + link_text::kSendingSuffix);
    }

    const std::uint32_t start_ms = ticks_();
    const bool done = file != nullptr && SendFile(file);
    if (file != nullptr) std::fclose(file);
    if (done)
        Log(TransferReport(file_size.load(), ticks_() - start_ms));
    else
        Log(link_text::kSendFailed);
    progress_percent = 0;
    Terminate();
}

bool sendapp::SendFile(std::FILE* file) {
    std::array<std::uint8_t, wire::kMaxPayload> buffer{};
    std::int64_t block_counter = 0;
    std::size_t last_read = 1;  // so that the first pass reads
    while (!Terminated()) {
        const std::int32_t packet_length = settings_.packet_length.load();
        if (!ValidPacketLength(packet_length)) {
            Log(InvalidPacketLengthText(packet_length));
            return false;
        }
        {
            std::unique_lock lock(link_.link_lock);
            // The receiver notifies when an ACK or RESEND frees records, and a
            // cancel notifies too; the window size is read afresh at each wake.
            link_.unacked_changed.wait(lock, [&] {
                if (Terminated()) return true;
                if (last_read == 0) return link_.unacked_list.empty();
                const auto window = static_cast<std::uint32_t>(settings_.buffer_size.load());
                return link_.unacked_list.size() < window;
            });
            if (Terminated()) return false;
            if (last_read == 0) return true;
        }
        // Only this thread adds records, so the room seen above is still there.
        last_read = std::fread(buffer.data(), 1, static_cast<std::size_t>(packet_length) - wire::kHeaderSize, file);
        file_position = ::ftello(file);
        if (last_read == 0) continue;

        const std::int64_t block_size = settings_.block_size.load();
        std::uint8_t flag = wire::FLAG_NONE;
        if (block_counter == block_size - 1 || file_position.load() == file_size.load()) {
            flag = wire::FLAG_ACK_REQUEST;
            block_counter = 0;
        } else {
            ++block_counter;
        }
        std::lock_guard lock(link_.link_lock);
        SendDataPacket(sink_, link_, wire::DATA, flag, buffer.data(), last_read);
        ++link_.send_seq;
    }
    return false;
}
