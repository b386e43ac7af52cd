// Fakes shared by the link tests: a sink that records datagrams, a history log
// of events that can be waited on, datagram builders and a link-state snapshot.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "common/events.h"
#include "common/worker.h"
#include "reliable/link.h"
#include "reliable/link_core.h"
#include "reliable/wire.h"
#include "socket/datagram_sink.h"

namespace linktest {

// A fresh folder under the system's temporary directory, removed with all it
// holds when the object goes, also when the test fails.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "fk_linktest.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

using Bytes = std::vector<std::uint8_t>;

// Long enough for a sanitizer build on a busy machine; only a hung test reaches it.
inline constexpr std::chrono::seconds kHangDeadline{60};

inline Bytes Pkt(std::uint8_t type, std::uint8_t flag, std::uint16_t seq, const Bytes& payload = {}) {
    return wire::BuildDatagram(wire::Header{type, flag, seq}, payload);
}

inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline std::uint32_t Ip(const char* dotted) { return ::inet_addr(dotted); }

// A UDP socket of the test's own, bound to `address` on a free port. It sends
// only to 127.0.0.1, where the program under test listens.
class LoopbackPeer {
public:
    explicit LoopbackPeer(const char* address = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = ::inet_addr(address);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~LoopbackPeer() {
        if (fd_ >= 0) ::close(fd_);
    }
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;
    bool bound() const { return bound_; }
    bool SendTo(std::uint16_t port, const Bytes& d) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(d.size());
    }

private:
    int fd_ = -1;
    bool bound_ = false;
};

// A UDP port free on every address at the time of the call.
inline std::uint16_t FreeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Records every datagram. Thread-safe; may also be drained by a consumer thread.
// `on_send` runs inside Send; the link's senders call it with the link held
// (see HeldCore).
class RecordingSink : public DatagramSink {
public:
    ssize_t Send(const void* data, std::size_t len) override {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        if (on_send) on_send(Bytes(bytes, bytes + len));
        {
            std::lock_guard lock(m_);
            sent_.emplace_back(bytes, bytes + len);
            pending_.emplace_back(bytes, bytes + len);
        }
        cv_.notify_all();
        return result;
    }
    // Notes each batch's size, then sends its datagrams one by one as above;
    // the datagrams whose index (counted over all sends) is in `refuse` fail.
    std::size_t SendBatch(std::span<const OutgoingDatagram> batch) override {
        {
            std::lock_guard lock(m_);
            batch_sizes_.push_back(batch.size());
        }
        std::size_t sent = 0;
        for (const OutgoingDatagram& d : batch) {
            if (refuse.count(tried_++) != 0) return sent;
            Send(d.data, d.len);
            ++sent;
        }
        return sent;
    }
    std::vector<std::size_t> batch_sizes() const {
        std::lock_guard lock(m_);
        return batch_sizes_;
    }

    std::vector<Bytes> sent() const {
        std::lock_guard lock(m_);
        return sent_;
    }
    std::size_t count() const {
        std::lock_guard lock(m_);
        return sent_.size();
    }
    // Waits until at least `n` datagrams were sent; false on a hung test.
    bool WaitForCount(std::size_t n) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, kHangDeadline, [&] { return sent_.size() >= n; });
    }
    // Consumer side: the next datagram not yet taken, or false once `stop` is true.
    bool Take(Bytes& out, const std::function<bool()>& stop) {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return !pending_.empty() || stop(); });
        if (pending_.empty()) return false;
        out = std::move(pending_.front());
        pending_.pop_front();
        return true;
    }
    // Wakes a consumer so it re-checks its stop condition.
    void Wake() {
        { std::lock_guard lock(m_); }
        cv_.notify_all();
    }

    std::function<void(const Bytes&)> on_send;
    ssize_t result = 0;            // what Send reports; 0 is as good as any for the senders
    std::set<std::size_t> refuse;  // set before the sends start

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<Bytes> sent_;
    std::deque<Bytes> pending_;
    std::vector<std::size_t> batch_sizes_;
    std::size_t tried_ = 0;  // datagrams offered through SendBatch
};

// The history log of a worker whose GUI calls run directly on its own thread:
// the events it reported, in order.
class LogRecorder {
public:
    LogRecorder() : gui_() {}
    WorkerEnv env() {
        return WorkerEnv{&gui_, [this](const Event& e) { Add(e); }, {}};
    }
    // An event of another thread that shares the history (the receiver's).
    void Add(const Event& e) {
        if (on_event) on_event(e);
        {
            std::lock_guard lock(m_);
            events_.push_back(e);
        }
        cv_.notify_all();
    }
    // Passed to Worker::Start: notes that the worker's Execute has returned.
    std::function<void(Worker*)> on_finished() {
        return [this](Worker*) {
            {
                std::lock_guard lock(m_);
                finished_ = true;
            }
            cv_.notify_all();
        };
    }
    std::vector<Event> events() const {
        std::lock_guard lock(m_);
        return events_;
    }
    std::vector<EventKind> kinds() const {
        std::lock_guard lock(m_);
        std::vector<EventKind> out;
        for (const Event& e : events_) out.push_back(e.kind);
        return out;
    }
    bool WaitForEvents(std::size_t n) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, kHangDeadline, [&] { return events_.size() >= n; });
    }
    bool WaitFinished() {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, kHangDeadline, [&] { return finished_; });
    }

    // Set before the worker starts: sees each event on the reporting thread,
    // where the window would show it.
    std::function<void(const Event&)> on_event;

private:
    GuiCaller gui_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<Event> events_;
    bool finished_ = false;
};

inline Event Ev(EventKind kind, std::int64_t code = 0) {
    Event e;
    e.kind = kind;
    e.code = code;
    return e;
}

// The parts of LinkCore a protocol step changes, comparable in one assertion.
struct LinkSnapshot {
    bool connected = false;
    bool connect_pending = false;
    bool disconnect_pending = false;
    std::uint16_t send_seq = 0;
    std::uint16_t recv_seq = 0;
    std::vector<std::uint16_t> unacked;  // seq numbers, oldest first
    // The file sender's run as the receiver sees it.
    bool transfer_running = false;
    bool transfer_numbered = false;
    bool transfer_acknowledged = false;
    TransferStop transfer_stop = TransferStop::kNone;
    bool transfer_stop_reported = false;
    bool operator==(const LinkSnapshot&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const LinkSnapshot& s) {
    os << "{connected=" << s.connected << " connect_pending=" << s.connect_pending
       << " disconnect_pending=" << s.disconnect_pending << " send_seq=" << s.send_seq << " recv_seq=" << s.recv_seq
       << " unacked=[";
    for (std::size_t i = 0; i < s.unacked.size(); ++i) os << (i ? "," : "") << s.unacked[i];
    return os << "] transfer_running=" << s.transfer_running << " transfer_numbered=" << s.transfer_numbered
              << " transfer_acknowledged=" << s.transfer_acknowledged
              << " transfer_stop=" << static_cast<int>(s.transfer_stop)
              << " transfer_stop_reported=" << s.transfer_stop_reported << "}";
}

// A recognisable DATA record: payload {seq low byte, 0x5A}, flag 1 on odd numbers,
// so a resend can be told apart from any other packet.
inline Bytes RecordBytes(std::uint16_t seq) {
    return Pkt(wire::DATA, (seq & 1) ? wire::FLAG_ACK_REQUEST : wire::FLAG_NONE, seq,
               {static_cast<std::uint8_t>(seq & 0xFF), 0x5A});
}

inline SentPacket Record(std::uint16_t seq) {
    const Bytes bytes = RecordBytes(seq);
    SentPacket r;
    for (std::size_t i = 0; i < bytes.size(); ++i) r.data[i] = bytes[i];
    r.type = bytes[0];
    r.flag = bytes[1];
    r.seq = seq;
    r.length = static_cast<std::int32_t>(bytes.size());
    return r;
}

inline void Load(LinkCore& link, const LinkSnapshot& s) {
    link.connected = s.connected;
    link.pc_connect_pending = s.connect_pending;
    link.pc_disconnect_pending = s.disconnect_pending;
    link.send_seq = s.send_seq;
    link.recv_seq = s.recv_seq;
    link.unacked_list.clear();
    for (std::uint16_t seq : s.unacked) link.unacked_list.push_back(Record(seq));
    link.transfer.phase = !s.transfer_running                      ? RunPhase::kIdle
                          : s.transfer_stop_reported               ? RunPhase::kStopReported
                          : s.transfer_stop != TransferStop::kNone ? RunPhase::kStopped
                                                                   : RunPhase::kRunning;
    link.transfer.numbered = s.transfer_numbered;
    link.transfer.acknowledged = s.transfer_acknowledged;
    link.transfer.stop = s.transfer_stop;
}

inline LinkSnapshot Snap(const LinkCore& link) {
    LinkSnapshot s;
    s.connected = link.connected;
    s.connect_pending = link.pc_connect_pending;
    s.disconnect_pending = link.pc_disconnect_pending;
    s.send_seq = link.send_seq;
    s.recv_seq = link.recv_seq;
    for (const SentPacket& r : link.unacked_list) s.unacked.push_back(r.seq);
    s.transfer_running = link.transfer.phase != RunPhase::kIdle;
    s.transfer_numbered = link.transfer.numbered;
    s.transfer_acknowledged = link.transfer.acknowledged;
    s.transfer_stop = link.transfer.stop;
    s.transfer_stop_reported = link.transfer.phase == RunPhase::kStopReported;
    return s;
}

// Accepts every datagram and keeps none.
class DiscardingSink : public DatagramSink {
public:
    ssize_t Send(const void*, std::size_t len) override { return static_cast<ssize_t>(len); }
};

// Link::connected() and file_bytes_sent() mirror the state for readers that
// do not take the link; every receiver step updates them, so an empty batch
// makes them follow a state set through Inspect.
inline void Republish(Link& link) {
    DiscardingSink sink;
    BatchReport report;
    link.HandleBatch({}, EngineSettings{}, 0, sink, report);
}

inline void Load(Link& link, const LinkSnapshot& s) {
    link.Inspect([&](LinkCore& core) { Load(core, s); });
    Republish(link);
}

inline void SetConnected(Link& link, bool connected) {
    link.Inspect([&](LinkCore& core) { core.connected = connected; });
    Republish(link);
}

inline LinkSnapshot Snap(Link& link) {
    return link.Inspect([](const LinkCore& core) { return Snap(core); });
}

// The link's state for a sink's `on_send`: every send of Link's is made with
// its mutex held, so the callback may read the state it points to, and only there.
inline LinkCore& HeldCore(Link& link) {
    return *link.Inspect([](LinkCore& core) { return &core; });
}

// Takes every datagram out of the queue, oldest first.
inline std::vector<Bytes> DrainQueue(LinkCore& link) {
    std::vector<Bytes> out;
    while (auto p = link.receive_queue.TakeFront()) out.push_back(p->data);
    return out;
}

// The same through the saver's door.
inline std::vector<Bytes> DrainQueue(Link& link) {
    std::vector<QueuedDatagram> taken;
    while (link.TakeQueued(taken, 16) > 0) {}
    std::vector<Bytes> out;
    for (QueuedDatagram& d : taken) out.push_back(std::move(d.data));
    return out;
}

// Hands `datagrams` from the board to the link as the receiver does with what
// one receive call brought: decided in one hold, answers sent through `sink`.
// The events go to `log` (when given) and a stopped transfer is then told
// that they are out, as the receiver does. Returns the batch's report.
inline BatchReport HandleAsReceiver(Link& link, const EngineSettings& settings, std::uint32_t board_ip,
                                    DatagramSink& sink, const std::vector<Bytes>& datagrams,
                                    LogRecorder* log = nullptr) {
    std::vector<ReceivedDatagram> batch;
    for (const Bytes& d : datagrams) batch.push_back({d, board_ip});
    BatchReport report;
    link.HandleBatch(batch, settings, board_ip, sink, report);
    sink.FlushDeferred();
    if (log != nullptr)
        for (const Event& e : report.events) log->Add(e);
    if (report.transfer_stopped) link.TransferStopReported();
    return report;
}

// Passes every datagram on to `next` and counts those that went out.
class CountingForward : public DatagramSink {
public:
    explicit CountingForward(DatagramSink& next) : next_(next) {}
    ssize_t Send(const void* data, std::size_t len) override {
        const ssize_t r = next_.Send(data, len);
        ++count_;
        return r;
    }
    std::size_t SendBatch(std::span<const OutgoingDatagram> batch) override {
        const std::size_t sent = next_.SendBatch(batch);
        count_ += sent;
        return sent;
    }
    std::size_t count() const { return count_; }

private:
    DatagramSink& next_;
    std::size_t count_ = 0;
};

}  // namespace linktest
