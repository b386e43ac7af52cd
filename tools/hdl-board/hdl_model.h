// The Verilog core (hdl/rtl/fk_link.v) as Verilator built it, clocked one
// cycle at a time: datagrams go into its UDP-payload input stream, the bytes
// of a job into its application stream, and what leaves both output streams
// is collected here. Nothing in it knows about sockets or the clock of the
// machine, so tests run it in virtual time, cycle by cycle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

class Vfk_link;
class VerilatedContext;

namespace hdlboard {

using Bytes = std::vector<std::uint8_t>;

// The core's configuration inputs; a design ties them to constants.
struct CoreConfig {
    bool reliable = true;
    std::uint16_t length = 850;  // payload bytes per DATA
    std::uint16_t window = 64;   // packets in flight, at most kSlots
    std::uint16_t block = 8;     // flag every n-th new DATA, 0: none
    std::uint32_t timer_ticks = 200000;
    std::uint32_t connect_retry_ticks = 1000000;
};

// cfg_probe of the core.
enum class Probing : std::uint8_t { kAfterData = 0, kUntilClosed = 1, kExpecting = 2 };

// st_state of the core.
enum class LinkState : std::uint8_t { kIdle = 0, kConnecting = 1, kConnected = 2, kDisconnecting = 3 };

struct CoreCounters {
    std::uint64_t data_sent = 0, data_resent = 0, gobacks = 0, resend_served = 0, resend_asked = 0, duplicates = 0,
                  acks_sent = 0;
};

class CoreModel {
public:
    // Retransmit slots and largest payload the model was built with (CMakeLists.txt).
    static constexpr std::size_t kSlots = HDL_BOARD_SLOTS;
    static constexpr std::size_t kMaxPayload = 1495;

    explicit CoreModel(const CoreConfig& config);
    ~CoreModel();
    CoreModel(const CoreModel&) = delete;
    CoreModel& operator=(const CoreModel&) = delete;

    // Queues a datagram for the core's UDP input; `bad` raises tuser on its last beat.
    void PushDatagram(std::span<const std::uint8_t> datagram, bool bad = false);
    // Queues application bytes to send; `push` ends them with tlast.
    void PushAppBytes(std::span<const std::uint8_t> bytes, bool push);
    std::size_t AppBytesWaiting() const { return app_in_.size(); }

    // Pulses connect_req / disconnect_req on the next cycle.
    void RequestConnect() { connect_pulse_ = true; }
    void RequestDisconnect() { disconnect_pulse_ = true; }
    void SetProbing(Probing p) { probing_ = p; }
    // Back-pressure on the application output (m_app_tready).
    void SetAppReady(bool ready) { app_ready_ = ready; }

    // One clock cycle; `tick` is the timer strobe for this cycle.
    void Cycle(bool tick);
    // Runs cycles without ticks until nothing moved for a few cycles (at most `limit`).
    void RunUntilQuiet(std::uint64_t limit = 4'000'000);

    // Datagrams the core finished sending since the last call.
    std::vector<Bytes> TakeDatagrams();
    // Application bytes delivered since the last call.
    Bytes TakeAppBytes();
    // tlast beats seen on the application output so far (one per delivered DATA).
    std::uint64_t AppPackets() const { return app_packets_; }

    LinkState State() const;
    bool TxEmpty() const;
    bool CloseUnanswered() const;
    std::uint16_t RxExpected() const;
    CoreCounters Counters() const;
    std::uint64_t Cycles() const { return cycles_; }
    // True when no stream moved in the last cycles and nothing waits to go in.
    bool Quiet() const;

private:
    std::unique_ptr<VerilatedContext> context_;
    std::unique_ptr<Vfk_link> top_;
    std::deque<std::uint16_t> udp_in_;  // byte | 0x100 last | 0x200 bad
    std::deque<std::uint16_t> app_in_;  // byte | 0x100 last
    std::vector<Bytes> out_;
    Bytes partial_;
    Bytes app_out_;
    std::uint64_t app_packets_ = 0;
    std::uint64_t cycles_ = 0;
    int idle_cycles_ = 0;
    bool connect_pulse_ = false, disconnect_pulse_ = false, app_ready_ = true;
    Probing probing_ = Probing::kAfterData;
};

}  // namespace hdlboard
