#include "udp/sendudp.h"

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "link/transfer_report.h"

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

}  // namespace

std::string InvalidPlainPacketLengthText(std::int32_t packet_length_bytes) {
    return "Chyba! Neplatná délka paketu: " + std::to_string(packet_length_bytes) + " (povoleno 1 až " +
           std::to_string(kMaxUdpPayloadBytes) + ").";
}

sendudp::sendudp(WorkerEnv env, const Settings& settings, DatagramSink& sink, std::string path)
    : Worker(std::move(env), "sendudp"), settings_(settings), sink_(sink), path_(std::move(path)) {}

sendudp::~sendudp() {
    Terminate();
    Join();
}

std::int32_t sendudp::GetProgress() {
    const std::int64_t size = file_size_.load();
    std::int32_t percent = 0;
    if (size != 0)
        percent = static_cast<std::int32_t>(static_cast<double>(file_position_.load()) /
                                            static_cast<double>(size) * 100.0);
    progress_percent_ = percent;
    return percent;
}

void sendudp::Execute() {
    // A length the buffer or a UDP datagram cannot carry is refused before the
    // file is even opened, so the refusal is the only line of the run.
    std::int32_t length = settings_.packet_length.load();
    if (!PlainPacketLengthValid(length)) {
        status_text = InvalidPlainPacketLengthText(length);
        LogStatus();
        return;
    }

    FilePtr file(std::fopen(path_.c_str(), "rb"));
    if (!file) {
        status_text = "Nepodařilo se otevřít soubor!";
        LogStatus();
        return;
    }

    if (!Terminated()) {
        // A size that cannot be measured (not a regular file) counts as empty.
        off_t size = 0;
        if (fseeko(file.get(), 0, SEEK_END) == 0) size = ftello(file.get());
        fseeko(file.get(), 0, SEEK_SET);
        file_size_ = size > 0 ? static_cast<std::int64_t>(size) : 0;
        file_position_ = static_cast<std::int64_t>(ftello(file.get()));
        status_text = "Odesílám soubor " + path_ + " ...";
        LogStatus();
    }

    std::vector<std::uint8_t> buffer(kMaxUdpPayloadBytes);
    std::size_t chunk = std::fread(buffer.data(), 1, static_cast<std::size_t>(length), file.get());
    const std::uint32_t start_ms = TickMs();

    bool length_refused = false;
    while (chunk != 0 && !Terminated()) {
        sink_.Send(buffer.data(), chunk);  // a lost plain datagram is not our business

        length = settings_.packet_length.load();
        if (!PlainPacketLengthValid(length)) {
            // Changed to an impossible value mid-file: stop rather than guess.
            length_refused = true;
            break;
        }
        chunk = std::fread(buffer.data(), 1, static_cast<std::size_t>(length), file.get());
        file_position_ = static_cast<std::int64_t>(ftello(file.get()));

        const std::int32_t delay_ms = settings_.packet_delay.load();
        if (delay_ms > 0) WaitFor(std::chrono::milliseconds(delay_ms));
    }

    const std::int64_t size = file_size_.load();
    file.reset();
    if (length_refused) {
        status_text = InvalidPlainPacketLengthText(length);
    } else if (size == 0) {
        return;  // empty file, or cancelled before the start line: nothing more to say
    } else if (Terminated()) {
        status_text = "Přenos zrušen!";
    } else {
        status_text = TransferReport(size, TickMs() - start_ms);
    }
    LogStatus();
}
