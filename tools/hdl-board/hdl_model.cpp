#include "hdl_model.h"

#include "Vfk_link.h"
#include "verilated.h"

namespace hdlboard {
namespace {

// Cycles without a beat on any stream after which the core is idle: longer
// than its one-cycle steps between datagrams (judging, priming a RAM read).
constexpr int kQuietCycles = 8;

}  // namespace

CoreModel::CoreModel(const CoreConfig& c) : context_(std::make_unique<VerilatedContext>()) {
    // The model is single-threaded; without this the context starts a worker
    // pool of one thread per core that only waits.
    context_->threads(1);
    top_ = std::make_unique<Vfk_link>(context_.get());
    top_->cfg_reliable = c.reliable;
    top_->cfg_length = c.length;
    top_->cfg_window = c.window;
    top_->cfg_block = c.block;
    top_->cfg_timer = c.timer_ticks;
    top_->cfg_connect_retry = c.connect_retry_ticks;
    top_->m_udp_tready = 1;
    top_->m_app_tready = 1;
    top_->rst = 1;
    for (int i = 0; i < 2; ++i) Cycle(false);
    top_->rst = 0;
}

CoreModel::~CoreModel() { top_->final(); }

void CoreModel::PushDatagram(std::span<const std::uint8_t> d, bool bad) {
    // The AXI-Stream has no empty packet: an empty datagram never reaches the core.
    idle_cycles_ = 0;
    for (std::size_t i = 0; i < d.size(); ++i) {
        std::uint16_t beat = d[i];
        if (i + 1 == d.size()) beat |= 0x100 | (bad ? 0x200 : 0);
        udp_in_.push_back(beat);
    }
}

void CoreModel::PushAppBytes(std::span<const std::uint8_t> bytes, bool push) {
    idle_cycles_ = 0;  // new work: quiet only once it was offered
    for (std::size_t i = 0; i < bytes.size(); ++i)
        app_in_.push_back(static_cast<std::uint16_t>(bytes[i] | (push && i + 1 == bytes.size() ? 0x100 : 0)));
}

void CoreModel::Cycle(bool tick) {
    Vfk_link& t = *top_;
    t.tick = tick;
    t.cfg_probe = static_cast<std::uint8_t>(probing_);
    t.connect_req = connect_pulse_;
    t.disconnect_req = disconnect_pulse_;
    connect_pulse_ = disconnect_pulse_ = false;
    t.s_udp_tvalid = !udp_in_.empty();
    if (!udp_in_.empty()) {
        t.s_udp_tdata = udp_in_.front() & 0xFF;
        t.s_udp_tlast = (udp_in_.front() & 0x100) != 0;
        t.s_udp_tuser = (udp_in_.front() & 0x200) != 0;
    }
    t.s_app_tvalid = !app_in_.empty();
    if (!app_in_.empty()) {
        t.s_app_tdata = app_in_.front() & 0xFF;
        t.s_app_tlast = (app_in_.front() & 0x100) != 0;
    }
    t.m_app_tready = app_ready_;
    t.clk = 0;
    t.eval();
    bool moved = false;
    // What transfers at this rising edge, seen with the inputs settled.
    if (t.s_udp_tvalid && t.s_udp_tready) {
        udp_in_.pop_front();
        moved = true;
    }
    if (t.s_app_tvalid && t.s_app_tready) {
        app_in_.pop_front();
        moved = true;
    }
    if (t.m_udp_tvalid && t.m_udp_tready) {
        partial_.push_back(t.m_udp_tdata);
        if (t.m_udp_tlast) out_.push_back(std::move(partial_)), partial_.clear();
        moved = true;
    }
    if (t.m_app_tvalid && t.m_app_tready) {
        app_out_.push_back(t.m_app_tdata);
        if (t.m_app_tlast) ++app_packets_;
        moved = true;
    }
    t.clk = 1;
    t.eval();
    ++cycles_;
    idle_cycles_ = moved || t.connect_req || t.disconnect_req ? 0 : idle_cycles_ + 1;
}

bool CoreModel::Quiet() const {
    // Waiting application bytes the core cannot take (a full buffer) leave it quiet.
    return udp_in_.empty() && partial_.empty() && !connect_pulse_ && !disconnect_pulse_ && idle_cycles_ >= kQuietCycles;
}

void CoreModel::RunUntilQuiet(std::uint64_t limit) {
    for (std::uint64_t i = 0; i < limit && !Quiet(); ++i) Cycle(false);
}

std::vector<Bytes> CoreModel::TakeDatagrams() {
    std::vector<Bytes> taken;
    taken.swap(out_);
    return taken;
}

Bytes CoreModel::TakeAppBytes() {
    Bytes taken;
    taken.swap(app_out_);
    return taken;
}

LinkState CoreModel::State() const { return static_cast<LinkState>(top_->st_state); }
bool CoreModel::TxEmpty() const { return top_->st_tx_empty && app_in_.empty(); }
bool CoreModel::CloseUnanswered() const { return top_->st_close_unanswered; }
std::uint16_t CoreModel::RxExpected() const { return top_->st_rx_expected; }

CoreCounters CoreModel::Counters() const {
    const Vfk_link& t = *top_;
    return CoreCounters{t.cnt_data_sent,    t.cnt_data_resent, t.cnt_gobacks,  t.cnt_resend_served,
                        t.cnt_resend_asked, t.cnt_duplicates,  t.cnt_acks_sent};
}

}  // namespace hdlboard
