#include "reliable/reliable_file_sender.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "common/regular_file.h"
#include "reliable/reliable_transfer.h"

namespace {

constexpr std::size_t kFileBufferBytes = 1024 * 1024;

}  // namespace

ReliableFileSender::ReliableFileSender(WorkerEnv env, Settings& settings, DatagramSink& sink, Link& link,
                                       std::string path, ClockFn clock)
    : Worker(std::move(env), "reliable-send"),
      settings_(settings),
      sink_(sink),
      link_(link),
      path_(std::move(path)),
      clock_(std::move(clock)) {}

ReliableFileSender::~ReliableFileSender() {
    // Here, not in ~Worker: the stop callback in Execute() uses this class's members.
    Terminate();
    Join();
}

std::int32_t ReliableFileSender::GetProgress() const {
    const std::int64_t size = file_size_.load();
    if (size == 0) return 0;
    const std::int64_t sent = transfer_id_.load() != 0 ? link_.file_bytes_sent() : bytes_sent_.load();
    return static_cast<std::int32_t>(static_cast<double>(sent) / static_cast<double>(size) * 100.0);
}

void ReliableFileSender::Execute() {
    // A cancel empties the ring and wakes the wait for window room, which is on the link's own lock.
    const std::stop_callback cancel(stop_token(), [this] { link_.CancelFileTransfer(transfer_id_.load()); });
    // Records a text left unacknowledged stay: the board may not have them, and
    // the file's numbers follow theirs, so the board asks for them first.
    // A refused start still goes on to try the file, so the log reads the same
    // whatever the reason: each cause, then the failure line.
    const auto report = [this](const Event& e) { Report(e); };
    std::optional<TransferOutcome> refused;
    // A sender cancelled before it began is told only of a missing connection.
    if (!Terminated() || !link_.connected())
        refused = ReliableTransfer::RefusedStart(link_.connected(), settings_.packet_length.load(), report);
    if (refused) Terminate();
    std::int64_t size = 0;
    // Declared before the file, which is closed before it goes.
    std::vector<char> read_buffer(kFileBufferBytes);
    std::FILE* file = OpenRegularFile(path_, size);
    BufferReads(file, read_buffer);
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

    const SteadyTime start = clock_();
    TransferOutcome outcome = refused.value_or(TransferOutcome::kCancelled);
    if (file != nullptr && !refused) outcome = SendFile(file);
    bytes_sent_ = transfer_id_.load() != 0 ? link_.file_bytes_sent() : 0;
    link_.EndFileTransfer(transfer_id_.exchange(0));
    if (file != nullptr) std::fclose(file);
    outcome_ = outcome;
    Report(ReliableTransfer::EndEvent(outcome, file_size_.load(), MillisBetween(start, clock_()).count()));
    Terminate();
}

TransferOutcome ReliableFileSender::SendFile(std::FILE* file) {
    // The file as the transfer reads it.
    class FileSource : public PayloadSource {
    public:
        explicit FileSource(std::FILE* file) : file_(file) {}
        std::size_t Read(std::uint8_t* out, std::size_t len) override { return std::fread(out, 1, len, file_); }
        bool failed() const override { return std::ferror(file_) != 0; }

    private:
        std::FILE* file_;
    } source(file);
    ReliableTransfer transfer(settings_, source, file_size_.load(), [this](const Event& e) { Report(e); });
    const TransferId id = link_.InstallStaging(transfer.MakeRing(), stop_token());
    if (id == 0) return TransferOutcome::kCancelled;
    transfer.Installed(id);
    transfer_id_ = id;
    PayloadChunk chunk;
    while (!Terminated()) {
        if (const auto refused = transfer.CheckPacketLength()) return *refused;
        const SenderWork work = link_.WaitForSenderWork(id, transfer.read_all(), settings_, stop_token());
        if (const auto outcome = transfer.Step(work, chunk)) return *outcome;
        link_.PublishAndSend(id, chunk, sink_, stop_token());
        sink_.FlushDeferred();
    }
    return TransferOutcome::kCancelled;
}
