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

// Which of the two Verilated builds of the core (CMakeLists.txt): the standard
// one, for links of 1500-byte frames, or one for a link that carries jumbo
// frames both ways (longer DATA toward the PC, the PC's 9000-byte datagrams).
enum class CoreBuild : std::uint8_t { kStandard, kJumbo };

// cfg_probe of the core.
enum class Probing : std::uint8_t { kAfterData = 0, kUntilClosed = 1, kExpecting = 2 };

// st_state of the core.
enum class LinkState : std::uint8_t { kIdle = 0, kConnecting = 1, kConnected = 2, kDisconnecting = 3 };

struct CoreCounters {
    std::uint64_t data_sent = 0, data_resent = 0, gobacks = 0, resend_served = 0, resend_asked = 0, duplicates = 0,
                  acks_sent = 0;
};

// The core's ports, copied in before and out after each evaluation, so
// one model class drives either Verilated build.
struct CorePins {
    // Inputs.
    bool clk = false, rst = false, cfg_reliable = false, tick = false, connect_req = false, disconnect_req = false,
         s_udp_tvalid = false, s_udp_tlast = false, s_udp_tuser = false, m_udp_tready = true, m_app_tready = true,
         s_app_tvalid = false, s_app_tlast = false;
    std::uint8_t s_udp_tdata = 0, s_app_tdata = 0, cfg_probe = 0;
    std::uint16_t cfg_length = 0, cfg_window = 0, cfg_block = 0;
    std::uint32_t cfg_timer = 0, cfg_connect_retry = 0;
    // Outputs.
    bool s_udp_tready = false, s_app_tready = false, m_udp_tvalid = false, m_udp_tlast = false, m_app_tvalid = false,
         m_app_tlast = false, st_tx_empty = false, st_close_unanswered = false;
    std::uint8_t m_udp_tdata = 0, m_app_tdata = 0, st_state = 0;
    std::uint16_t st_rx_expected = 0;
    std::uint32_t cnt_data_sent = 0, cnt_data_resent = 0, cnt_gobacks = 0, cnt_resend_served = 0, cnt_resend_asked = 0,
                  cnt_duplicates = 0, cnt_acks_sent = 0;
};
// One Verilated build behind the ports (hdl_model.cpp).
class CoreTop;

class CoreModel {
public:
    // Retransmit slots of both builds, and each build's MAX_PAYLOAD (the
    // longest DATA payload it sends) and MAX_RX_PAYLOAD (the longest payload
    // it takes), as CMakeLists.txt builds them.
    static constexpr std::size_t kSlots = HDL_BOARD_SLOTS;
    static constexpr std::size_t kMaxPayload = HDL_BOARD_MAX_PAYLOAD;
    static constexpr std::size_t kMaxRxPayload = HDL_BOARD_MAX_RX_PAYLOAD;
    static constexpr std::size_t kJumboMaxPayload = HDL_BOARD_JUMBO_MAX_PAYLOAD;
    static constexpr std::size_t kJumboMaxRxPayload = HDL_BOARD_JUMBO_MAX_RX_PAYLOAD;

    explicit CoreModel(const CoreConfig& config, CoreBuild build = CoreBuild::kStandard);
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
    CoreBuild Build() const { return build_; }
    std::size_t MaxPayload() const { return build_ == CoreBuild::kJumbo ? kJumboMaxPayload : kMaxPayload; }
    std::size_t MaxRxPayload() const { return build_ == CoreBuild::kJumbo ? kJumboMaxRxPayload : kMaxRxPayload; }

    // True when no stream moved in the last cycles and nothing waits to go in.
    bool Quiet() const;

private:
    void Eval();

    CoreBuild build_;
    std::unique_ptr<VerilatedContext> context_;
    std::unique_ptr<CoreTop> top_;
    CorePins pins_;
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
