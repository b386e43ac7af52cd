#include "reliable/pc_link.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "reliable/packet_sender.h"

namespace {

// Datagrams of a batch handled, at most, before the answers they caused leave.
constexpr std::size_t kAnswerEveryDatagrams = 16;

}  // namespace

ssize_t PcLink::RequestConnection(DatagramSink& sink) {
    core_.pc_connect_pending = true;
    return SendStamped(sink, core_, wire::CONNECT, wire::FLAG_NONE, nullptr, 0);
}

ssize_t PcLink::RequestDisconnection(DatagramSink& sink) {
    core_.pc_disconnect_pending = true;
    return SendDisconnect(sink);
}

bool PcLink::DisconnectAtShutdown(DatagramSink& sink) {
    if (!core_.connected) return false;
    core_.pc_disconnect_pending = true;
    SendDisconnect(sink);
    return true;
}

ssize_t PcLink::SendDisconnect(DatagramSink& sink) {
    const LinkExtensions& x = core_.extensions;
    if (!x.in_use) return SendStamped(sink, core_, wire::DISCONNECT, wire::FLAG_PC_CONTROL, nullptr, 0);
    // Named by the connection's tags, so the board takes no late copy for a later connection's.
    const BlockDatagram d =
        EncodeBlockDatagram(wire::DISCONNECT, core_.send_seq, BK_EXT_REQUEST, x.own_tag, x.board_tag, 0);
    return sink.Send(d.data(), d.size());
}

void PcLink::SeedTags(std::uint64_t seed) {
    // xorshift's state must not be 0.
    core_.extensions.tag_state = seed != 0 ? seed : 0x9E3779B97F4A7C15ULL;
}

SentText PcLink::SendText(DatagramSink& sink, const std::uint8_t* payload, std::size_t len) {
    SentText r;
    // Longer than the board takes: nothing goes out, nothing is recorded.
    if (len > TextPayloadLimit(core_.extensions)) return r;
    r.sent = SendStamped(sink, core_, wire::DATA, wire::FLAG_ACK_REQUEST, payload, len);
    if (r.sent < 0) {
        // A text that never left the PC (no socket, no route) is reported as not
        // sent: it must not keep its number and reach the board on a later RESEND.
        if (len <= wire::kMaxPayload) {
            core_.unacked_list.pop_back();
            --core_.send_seq;
            core_.numbered_since_end -= len;
        }
        return r;
    }
    r.id = ++last_text_id_;
    // Not connected, only a CONNECT is taken (and it clears the records); a
    // board known to echo has its ACKs ignored. Either way none will come.
    if (!core_.connected)
        r.ended = TextEnd::kNotConnected;
    else if (core_.board_echoes)
        r.ended = TextEnd::kBoardEchoes;
    else
        core_.unacked_list.back().text = r.id;
    return r;
}

std::vector<Event> PcLink::DropConnection() {
    std::vector<Event> ended;
    core_.connected = false;
    LinkExtensions& x = core_.extensions;
    if (x.in_use) {
        x.closed_own_tag = x.own_tag;
        x.closed_board_tag = x.board_tag;
    }
    x.in_use = false;
    core_.kept.clear();
    EndTexts(core_, TextEnd::kConnectionDropped, ended);
    return ended;
}

bool PcLink::HandleBatch(std::span<const ReceivedDatagram> batch, const EngineSettings& settings,
                         std::uint32_t target_ip, DatagramSink& sink, BatchReport& report) {
    report.events.clear();
    EngineOutput batch_out;      // the flags of every step in the batch
    std::size_t unanswered = 0;  // datagrams handled since the answers last left
    for (const ReceivedDatagram& d : batch) {
        // Answers leave every few datagrams rather than after the whole batch, so
        // the board sends on while the rest of a full window is handled here.
        if (unanswered >= kAnswerEveryDatagrams && !replies_.empty()) {
            replies_.Flush(sink);
            unanswered = 0;
        }
        ++unanswered;
        EngineOutput out = engine_.HandleDatagram(core_, settings, d.bytes, d.source_ip, target_ip, replies_);
        batch_out.wake_sender |= out.wake_sender;
        batch_out.room_freed |= out.room_freed;
        batch_out.transfer_stopped |= out.transfer_stopped;
        if (out.event) report.events.push_back(std::move(*out.event));
        for (Event& e : out.texts) report.events.push_back(std::move(e));
    }
    // File packets the freed room takes go out after the batch's answers.
    engine_.SendStaged(core_, replies_, batch_out);
    replies_.Flush(sink);
    report.transfer_stopped = batch_out.transfer_stopped;
    return batch_out.wake_sender;
}

bool PcLink::ResumeWhenRoom(std::optional<ResumeRequest>& resume) {
    std::array<std::uint8_t, wire::kHeaderSize> resend{};
    if (!engine_.ResumeWhenRoom(core_, resend)) return false;
    resume = Resume(resend);
    return true;
}

ResumeRequest PcLink::Resume(const std::array<std::uint8_t, wire::kHeaderSize>& bare) const {
    if (!core_.extensions.in_use || core_.kept.empty()) return ResumeRequest(bare.begin(), bare.end());
    // What is still kept past a further hole is not asked for again.
    class Copy : public DatagramSink {
    public:
        ssize_t Send(const void* data, std::size_t len) override {
            const auto* bytes = static_cast<const std::uint8_t*>(data);
            out.assign(bytes, bytes + len);
            return static_cast<ssize_t>(len);
        }
        ResumeRequest out;
    } copy;
    SendKeptResend(core_, copy);
    return copy.out;
}

std::size_t PcLink::TakeQueued(std::vector<QueuedDatagram>& out, std::size_t max,
                               std::optional<ResumeRequest>& resume) {
    std::size_t taken = 0;
    while (taken < max) {
        std::optional<QueuedDatagram> p = core_.receive_queue.TakeFront();
        if (!p) break;
        out.push_back(std::move(*p));
        ++taken;
    }
    if (taken > 0) ResumeWhenRoom(resume);
    return taken;
}

std::optional<QueueRestart> PcLink::TakeQueuedUntilRestart(std::vector<QueuedDatagram>& out, std::size_t max,
                                                           std::optional<ResumeRequest>& resume) {
    const std::uint64_t front = core_.queued_total - core_.receive_queue.count();
    std::size_t limit = max;
    if (core_.queue_restart) {
        const std::uint64_t before =
            core_.queue_restart->first_new > front ? core_.queue_restart->first_new - front : 0;
        if (before == 0) return std::exchange(core_.queue_restart, std::nullopt);
        limit = static_cast<std::size_t>(std::min<std::uint64_t>(limit, before));
    }
    std::size_t taken = 0;
    for (; taken < limit; ++taken) {
        std::optional<QueuedDatagram> p = core_.receive_queue.TakeFront();
        if (!p) break;
        out.push_back(std::move(*p));
    }
    // Room made by this reader resumes a board held back by the full queue, as a save's does.
    if (taken > 0) ResumeWhenRoom(resume);
    return std::nullopt;
}

void PcLink::ForgetPassedRestart() {
    const std::uint64_t front = core_.queued_total - core_.receive_queue.count();
    if (core_.queue_restart && core_.queue_restart->first_new <= front) core_.queue_restart.reset();
}

void PcLink::PutBackQueued(std::vector<QueuedDatagram>&& datagrams) {
    core_.receive_queue.PutBackFront(std::move(datagrams));
}

void PcLink::ClearQueue(ReceiveQueue& old, std::optional<ResumeRequest>& resume) {
    std::swap(old, core_.receive_queue);
    ResumeWhenRoom(resume);
}

void PcLink::QueueCapacityChanged(std::size_t capacity, std::optional<ResumeRequest>& resume) {
    std::array<std::uint8_t, wire::kHeaderSize> resend{};
    if (engine_.ResumeWhenRoom(core_, resend, capacity)) resume = Resume(resend);
}

TransferId PcLink::InstallStaging(StagedPayloads&& ring, bool cancelled, StagedPayloads& replaced) {
    // Cancelled before the ring exists: nothing would clear it.
    if (cancelled) return 0;
    ring.owner = ++last_transfer_id_;
    replaced = std::exchange(core_.staged, std::move(ring));
    return core_.staged.owner;
}

std::optional<SenderWork> PcLink::PollSenderWork(TransferId id, bool read_all, const Settings& settings,
                                                 bool cancelled) const {
    const StagedPayloads& st = core_.staged;
    const auto ready = [&] {
        if (cancelled) return true;
        // Nothing more is sent once stopped; the reason is reported after the
        // receiver's own line about the event.
        if (core_.transfer.stopped()) return core_.transfer.phase == RunPhase::kStopReported;
        if (EffectiveWindow(settings.buffer_size.load()) != st.window || settings.block_size.load() != st.block_size)
            return true;
        // With the extensions the end waits for the board's report as well.
        if (read_all) return st.count == 0 && core_.unacked_list.empty() && EndSettled(core_.transfer);
        // Woken below the low-water mark, the sender then reads until the ring is full.
        return st.count < st.low_water();
    };
    if (!ready()) return std::nullopt;
    SenderWork work;
    work.cancelled = cancelled || st.owner != id;
    if (work.cancelled) return work;
    work.stop = core_.transfer.stopped() ? core_.transfer.stop : TransferStop::kNone;
    // The whole file out and acknowledged before the connection ended: delivered.
    if (work.stop != TransferStop::kNone && read_all && !core_.transfer.stop_outstanding)
        work.stop = TransferStop::kNone;
    const bool delivered = work.stop == TransferStop::kNone && read_all && st.count == 0 &&
                           core_.unacked_list.empty() && EndSettled(core_.transfer);
    // The board stored less than the PC numbered: the file did not arrive whole.
    if (delivered && core_.transfer.end_short()) {
        work.short_write = ShortWrite{core_.transfer.end_stored, core_.transfer.end_expected};
    } else {
        work.all_acknowledged = delivered;
    }
    work.free_slots = st.capacity() - st.count;
    work.board_payload_limit = BoardPayloadLimit(core_.extensions);
    return work;
}

void PcLink::PublishAndSend(TransferId id, const PayloadChunk& chunk, DatagramSink& sink, bool cancelled) {
    StagedPayloads& st = core_.staged;
    // A cancel has emptied the ring: nothing read may go out.
    if (cancelled || st.owner != id) return;
    const std::size_t offered = std::min(chunk.lengths.size(), st.capacity() - st.count);
    // Stopped since the wait: the next wait reports it (what was just read is
    // not sent, so a stop with it unsent still fails).
    if (core_.transfer.stopped()) {
        if (offered > 0) core_.transfer.stop_outstanding = true;
        return;
    }
    for (std::size_t i = 0; i < offered; ++i) {
        const std::size_t slot = (st.head + st.count) % st.capacity();
        const std::uint16_t length = chunk.lengths[i];
        std::memcpy(st.payload(slot), chunk.bytes.data() + i * chunk.stride, length);
        st.entries[slot] = StagedPayloads::Slot{length, chunk.ends_file && i + 1 == chunk.lengths.size()};
        ++st.count;
    }
    st.end_staged = chunk.ends_file;
    st.window = chunk.window;
    st.block_size = chunk.block_size;
    staged_batch_.clear();
    StampStagedPackets(core_, staged_batch_);
    if (sink.SendsSegmentsAtOnce() && staged_batch_.size() >= 2) {
        // Copied end to end, so the kernel can cut them from one send.
        for (const OutgoingDatagram& d : staged_batch_) sender_batch_.Send(d.data, d.len);
        sender_batch_.Flush(sink);
    } else {
        // The records stay put until the next call (a deque keeps its elements
        // in place when appended to), so the batch points into them.
        PendingDatagrams::SendPassingOverFailures(sink, staged_batch_);
    }
}

void PcLink::EndFileTransfer(TransferId id, StagedPayloads& released) {
    core_.transfer.phase = RunPhase::kIdle;
    if (core_.staged.owner == id) released = std::exchange(core_.staged, StagedPayloads{});
}

void PcLink::CancelFileTransfer(TransferId id) {
    // A cancelled transfer sends nothing more, whichever thread finds room.
    if (id != 0 && core_.staged.owner == id) core_.staged.Clear();
}
