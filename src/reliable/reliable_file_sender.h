// The reliable file sender: cuts one file into DATA packets, keeps at most
// EffectiveWindow(buffer_size) of them unacknowledged, asks for an ACK on every
// block_size-th packet, on the one that fills the window and on the last, and
// succeeds once the whole file has been read and acknowledged. ACK and RESEND
// are served by the receiver. This thread reads the file ahead of the window
// into LinkState::staged and sleeps until that runs low; whichever thread holds
// link_lock when the window has room sends the staged payloads. A connection
// that ends or restarts under it, a read error or a cancel ends it with the
// failure line.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "common/settings.h"
#include "common/worker.h"
#include "reliable/link_state.h"
#include "socket/datagram_sink.h"
#include "socket/udp_endpoint.h"

// A datagram must hold the 4-byte header and at least one payload byte, and fit
// the 1500-byte buffer it is built in.
inline constexpr std::int32_t kMinPacketLengthBytes = 5;
inline constexpr std::int32_t kMaxPacketLengthBytes = 1500;

// Call with the packet_length setting; returns the line that refuses it,
// "Chyba! Neplatná délka paketu: N (povoleno 5 až 1500).".
std::string InvalidPacketLengthText(std::int32_t packet_length);

// The most DATA packets unacknowledged at once: half the sequence space, so a
// number never occurs twice in the window and every ACK names one packet.
inline constexpr std::int32_t kMaxWindowPackets = 32768;

// Call with the buffer_size setting; returns the window the sender keeps: the
// setting, capped at kMaxWindowPackets; a negative setting means the cap.
std::size_t EffectiveWindow(std::int32_t buffer_size);

// Milliseconds of the steady clock, wrapping at 2^32 like a tick counter.
std::uint32_t SteadyTickMs();

class ReliableFileSender : public Worker {
public:
    // Returns the current millisecond tick; called once at the start of the
    // transfer and once at its successful end.
    using TickFn = std::function<std::uint32_t()>;

    // The window's sender of the file at `path` (its full path), through the
    // program's UDP endpoint. Call Start() to run it.
    ReliableFileSender(WorkerEnv env, Settings& settings, UdpEndpoint& endpoint, LinkState& link, std::string path);
    // As above, sending through `sink` and timing with `ticks` (tests).
    ReliableFileSender(WorkerEnv env, Settings& settings, DatagramSink& sink, LinkState& link, std::string path,
                       TickFn ticks = SteadyTickMs);
    ~ReliableFileSender() override;

    // GUI thread (status timer): percent of the file read so far, truncated;
    // 0 while the size is 0. Also stored in progress_percent.
    std::int32_t GetProgress();

    std::atomic<std::int32_t> progress_percent{0};
    std::atomic<std::int64_t> file_position{0};  // bytes read so far
    std::atomic<std::int64_t> file_size{0};      // taken once at the start

protected:
    void Execute() override;
    // Wakes the send loop from its wait for window room.
    void OnTerminate() override;

private:
    // Both public constructors end here; `own_sink` is set when no sink was given.
    ReliableFileSender(WorkerEnv env, Settings& settings, std::unique_ptr<DatagramSink> own_sink, DatagramSink* sink,
                       LinkState& link, std::string path, TickFn ticks);
    void Log(std::string text);
    // Runs the send loop over the open file; true when every packet was
    // acknowledged. Logs why it failed, except for a cancel.
    bool SendFile(std::FILE* file);
    // Waits until there is something to do: the staged payloads ran low (read
    // more), the settings changed, or, once the whole file is read, the last
    // record left; returns false when the run has to end. `free_slots` and
    // `tail`: where the queue takes payloads now.
    bool WaitForWork(bool read_all, bool& all_acknowledged, std::size_t& free_slots, std::size_t& tail);

    Settings& settings_;
    std::unique_ptr<DatagramSink> own_sink_;
    DatagramSink& sink_;
    LinkState& link_;
    std::string path_;
    TickFn ticks_;
};
