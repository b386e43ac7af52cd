// The reliable link as the program's threads share it: PcLink (all of the
// link's state and every decision on it) under one mutex that nobody outside
// this class can take, with one method for each thing a thread does to it,
// the wake-ups of a waiting file sender, and the few facts other threads read
// without waiting. The receiver hands in what the socket delivered,
// the file sender stages and sends its payloads and waits for room, the
// application presses the buttons, the saver and the status refresh take and
// read the queue. Nothing the caller supplies runs while the mutex is held,
// except the socket's own send (a sink's deferred work waits for
// FlushDeferred, which the caller runs afterwards).
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <type_traits>
#include <vector>

#include "common/events.h"
#include "common/settings.h"
#include "common/steady_time.h"
#include "common/thread_annotations.h"
#include "queue/queue_source.h"
#include "reliable/pc_link.h"
#include "socket/datagram_sink.h"

class Link : public QueueSource {
public:
    // The tags of connections that use the extensions are drawn afresh per
    // program run (std::random_device), so a restarted PC is not taken for the old one.
    Link();

    // Any thread, without waiting: whether the connection is open.
    bool connected() const { return connected_.load(); }
    // Any thread, without waiting: payload bytes of the running file transfer
    // that went out (stamped and sent, not just read ahead).
    std::int64_t file_bytes_sent() const { return file_bytes_sent_.load(); }
    // Any thread, without waiting: when the latest datagram from the board
    // came; nothing before the first.
    std::optional<SteadyTime> board_heard_at() const {
        const SteadyTime at = board_heard_at_.load();
        return at == SteadyTime::min() ? std::nullopt : std::optional(at);
    }

    // --- The connection controls (the application's thread). Each request
    // marks itself pending before it leaves, so an answer that comes back at
    // once is already recognised as one. The answers are handled by the
    // receiver; there is no timer and no retry. Return the send's result.

    // Connect button: CONNECT (flag 0, seq = send_seq).
    ssize_t RequestConnection(DatagramSink& sink) EXCLUDES(mutex_);
    // Disconnect button: DISCONNECT (flag 2, seq = send_seq).
    ssize_t RequestDisconnection(DatagramSink& sink) EXCLUDES(mutex_);
    // Shutdown, before the socket closes: the same DISCONNECT, only when
    // connected, without waiting for an answer. Returns whether it was sent.
    bool DisconnectAtShutdown(DatagramSink& sink) EXCLUDES(mutex_);
    // The longest typed text in reliable mode now: wire::kMaxPayload, or less
    // when the connection's board announced a shorter datagram.
    std::size_t text_limit() const EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        return link_.text_limit();
    }
    // The typed text in reliable mode: one DATA with flag 1 and the next number.
    // -1 with nothing sent when `len` exceeds text_limit(). A text the
    // socket refuses keeps no number and no record. A text that went out ends
    // once: its ended field, or later one kTextEnded event of the receiver's
    // (BatchReport::events) or of DropConnection.
    SentText SendText(DatagramSink& sink, const std::uint8_t* payload, std::size_t len) EXCLUDES(mutex_);
    // The same, for callers that need only the send's result.
    ssize_t SendData(DatagramSink& sink, const std::uint8_t* payload, std::size_t len) EXCLUDES(mutex_) {
        return SendText(sink, payload, len).sent;
    }
    // Cancel button: the connection is dropped without telling the board.
    // Returns the ends of the texts that still waited for their ACK.
    std::vector<Event> DropConnection() EXCLUDES(mutex_);
    // Settings changed: a file sender waiting for room reads them at once.
    void WakeSender() EXCLUDES(mutex_);

    // --- The receiver thread.

    // Before the first datagram: no connection.
    void ResetConnection() EXCLUDES(mutex_);
    // Decides on each datagram in turn (ProtocolEngine::HandleDatagram), then
    // sends the staged file payloads the freed room takes, and sends every
    // answer and resend of the batch through `sink` in one batch before it
    // lets go: no file packet falls between the datagrams of a resend. Wakes
    // the file sender afterwards when it has to be. `target_ip`: the board's
    // address now (network order; 0 while unresolved).
    void HandleBatch(std::span<const ReceivedDatagram> batch, const EngineSettings& settings, std::uint32_t target_ip,
                     DatagramSink& sink, BatchReport& report) EXCLUDES(mutex_);
    // After the events of a batch with transfer_stopped were reported: the
    // stopped file sender may now report its own end.
    void TransferStopReported() EXCLUDES(mutex_);

    // --- The receive queue: the saver (QueueSource), the status refresh, the clear button.
    // Taking and clearing make room: when a full queue held the board back,
    // the one RESEND that asks it to resume goes out through the resume sink
    // (ProtocolEngine::ResumeWhenRoom), on the calling thread, after the mutex.
    std::size_t TakeQueued(std::vector<QueuedDatagram>& out, std::size_t max) override EXCLUDES(mutex_);
    void PutBackQueued(std::vector<QueuedDatagram>&& datagrams) override EXCLUDES(mutex_);
    // A reader that keeps one connection's data apart from the next: like
    // TakeQueued, but stops before the first datagram of a connection the
    // board restarted (a CONNECT while connected, after data). Once everything
    // before that point is taken, returns its restart (and forgets it); the
    // datagrams after it stay queued.
    std::optional<QueueRestart> TakeQueuedUntilRestart(std::vector<QueuedDatagram>& out, std::size_t max)
        EXCLUDES(mutex_);
    // Before such a reader starts: forgets a restart whose old data is no longer queued.
    void ForgetPassedRestart() EXCLUDES(mutex_);
    QueueFill queue_fill() const EXCLUDES(mutex_);
    void ClearQueue() EXCLUDES(mutex_);
    // The settings changed queue_size to `capacity` (datagrams): a larger queue
    // makes room as a save does.
    void QueueCapacityChanged(std::size_t capacity) EXCLUDES(mutex_);
    // Before the threads start: where that RESEND goes (the threads that make
    // room have no sink of their own). Without one nothing is sent, and only
    // the board's own timer resumes it.
    void SetResumeSink(DatagramSink* sink) { resume_sink_ = sink; }

    // --- The reliable file sender's thread. `cancelled` is the sender's stop
    // token, read under the mutex; its stop callback calls CancelFileTransfer
    // after the request is set, so a cancel and these steps cannot cross and
    // the wait below wakes.

    // The file is open and its first line reported: from here the receiver
    // stops the run when the connection ends or restarts.
    void BeginFileTransfer() EXCLUDES(mutex_);
    // Puts the sender's ring in place (allocated by the caller, off the lock);
    // its transfer's id, or 0 (nothing installed) when the sender was
    // cancelled before.
    TransferId InstallStaging(StagedPayloads&& ring, const std::stop_token& cancelled) EXCLUDES(mutex_);
    // Sleeps until the sender has something to do: its staged payloads ran
    // low, the settings changed, the transfer was stopped (returned once the
    // receiver reported why) or cancelled, or, once `read_all`, the last
    // record left.
    SenderWork WaitForSenderWork(TransferId id, bool read_all, const Settings& settings,
                                 const std::stop_token& cancelled) EXCLUDES(mutex_);
    // The same without sleeping: what the sender finds now, or nothing while it
    // would sleep on (a simulator drives the sender with it).
    std::optional<SenderWork> PollSenderWork(TransferId id, bool read_all, const Settings& settings,
                                             const std::stop_token& cancelled) EXCLUDES(mutex_);
    // Copies the payloads the sender read into the ring (PcLink::PublishAndSend),
    // takes the settings in force from here on, then stamps, records and sends
    // through `sink` what the window takes, in one hold: no ACK or RESEND is
    // handled between a packet's send and its record.
    void PublishAndSend(TransferId id, const PayloadChunk& chunk, DatagramSink& sink, const std::stop_token& cancelled)
        EXCLUDES(mutex_);
    // The sender is done: the run ends and its ring is freed (outside the mutex).
    void EndFileTransfer(TransferId id) EXCLUDES(mutex_);
    // The sender's cancel: its staged payloads never go out, and a wait ends.
    void CancelFileTransfer(TransferId id) EXCLUDES(mutex_);

    // Tests: whether a full queue holds the board back.
    bool receive_held() const EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        return link_.receive_held();
    }

    // Tests only (the program reads outcomes from events): runs `fn` on the
    // state with the mutex held; what it changed is seen by connected() and
    // file_bytes_sent() afterwards.
    template <class Fn>
    auto Inspect(Fn&& fn) EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        if constexpr (std::is_void_v<std::invoke_result_t<Fn, LinkCore&>>) {
            fn(link_.state_for_test());
            Publish();
        } else {
            auto result = fn(link_.state_for_test());
            Publish();
            return result;
        }
    }

private:
    // Sends what a reader's room decided, one caller at a time.
    void SendResume(const std::optional<ResumeRequest>& resend) EXCLUDES(mutex_);
    // Mirrors the connection flag and the progress for readers that do not take the mutex.
    void Publish() REQUIRES(mutex_) {
        connected_.store(link_.connected());
        file_bytes_sent_.store(link_.file_bytes_sent());
    }

    mutable Mutex mutex_;
    PcLink link_ GUARDED_BY(mutex_);
    // Wakes the file sender: its ring ran low, its last record left, the
    // connection changed, it was cancelled or the settings changed.
    std::condition_variable sender_wakeup_;
    std::atomic<bool> connected_{false};
    std::atomic<std::int64_t> file_bytes_sent_{0};
    std::atomic<SteadyTime> board_heard_at_{SteadyTime::min()};  // min(): not yet
    DatagramSink* resume_sink_ = nullptr;
    // The resume sink is shared by the threads that make room (the saver, the
    // front-end); its deferred work runs under this lock too.
    std::mutex resume_m_;
};
