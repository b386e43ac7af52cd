/*
 * Runs one of two Verilated builds of the core cycle by cycle and moves bytes between its four
 * streams and plain queues. Callers queue input or request a pulse, run cycles, then take what
 * came out. Each cycle copies the queue fronts to the shared pins, evaluates with the clock low to
 * see which beats transfer, and evaluates again with it high. Status and counters are read from
 * the pins as the last evaluation left them.
 */
#include "hdl_model.h"

#include "Vfk_link.h"
#include "Vfk_link_jumbo.h"
#include "verilated.h"

namespace hdlboard {
namespace {

// Cycles without a beat on any stream after which the core is idle: longer
// than its one-cycle steps between datagrams (judging, priming a RAM read).
constexpr int kQuietCycles = 8;

}  // namespace

// Hides which Verilated class is in use, since the two generated classes are distinct types.
// CoreModel picks one in its constructor and afterwards works only through this interface.
class CoreTop {
public:
    virtual ~CoreTop() = default;
    virtual void Eval(CorePins& p) = 0;
    virtual void Final() = 0;
};

namespace {

// Both Verilated builds have the same ports under the same names.
template <class V>
class TopOf final : public CoreTop {
public:
    explicit TopOf(VerilatedContext* context) : v_(context) {}
    // Inputs go in before eval() and outputs come out after it, so p is consistent when this
    // returns. A rising edge needs two calls, one with p.clk false and one with it true.
    void Eval(CorePins& p) override {
        v_.clk = p.clk;
        v_.rst = p.rst;
        v_.cfg_reliable = p.cfg_reliable;
        v_.cfg_length = p.cfg_length;
        v_.cfg_window = p.cfg_window;
        v_.cfg_block = p.cfg_block;
        v_.cfg_timer = p.cfg_timer;
        v_.cfg_connect_retry = p.cfg_connect_retry;
        v_.cfg_probe = p.cfg_probe;
        v_.tick = p.tick;
        v_.connect_req = p.connect_req;
        v_.disconnect_req = p.disconnect_req;
        v_.s_udp_tdata = p.s_udp_tdata;
        v_.s_udp_tvalid = p.s_udp_tvalid;
        v_.s_udp_tlast = p.s_udp_tlast;
        v_.s_udp_tuser = p.s_udp_tuser;
        v_.m_udp_tready = p.m_udp_tready;
        v_.m_app_tready = p.m_app_tready;
        v_.s_app_tdata = p.s_app_tdata;
        v_.s_app_tvalid = p.s_app_tvalid;
        v_.s_app_tlast = p.s_app_tlast;
        v_.eval();
        p.s_udp_tready = v_.s_udp_tready;
        p.s_app_tready = v_.s_app_tready;
        p.m_udp_tdata = v_.m_udp_tdata;
        p.m_udp_tvalid = v_.m_udp_tvalid;
        p.m_udp_tlast = v_.m_udp_tlast;
        p.m_app_tdata = v_.m_app_tdata;
        p.m_app_tvalid = v_.m_app_tvalid;
        p.m_app_tlast = v_.m_app_tlast;
        p.st_state = v_.st_state;
        p.st_tx_empty = v_.st_tx_empty;
        p.st_close_unanswered = v_.st_close_unanswered;
        p.st_rx_expected = v_.st_rx_expected;
        p.cnt_data_sent = v_.cnt_data_sent;
        p.cnt_data_resent = v_.cnt_data_resent;
        p.cnt_gobacks = v_.cnt_gobacks;
        p.cnt_resend_served = v_.cnt_resend_served;
        p.cnt_resend_asked = v_.cnt_resend_asked;
        p.cnt_duplicates = v_.cnt_duplicates;
        p.cnt_acks_sent = v_.cnt_acks_sent;
    }
    void Final() override { v_.final(); }

private:
    V v_;
};

}  // namespace

// Leaves the core configured and reset, so the status pins can be read before the caller's first
// cycle. The configuration is set before the reset cycles, which run without timer ticks.
CoreModel::CoreModel(const CoreConfig& c, CoreBuild build)
    : build_(build), context_(std::make_unique<VerilatedContext>()) {
    // The model is single-threaded; without this the context starts a worker
    // pool of one thread per core that only waits.
    context_->threads(1);
    if (build == CoreBuild::kJumbo)
        top_ = std::make_unique<TopOf<Vfk_link_jumbo>>(context_.get());
    else
        top_ = std::make_unique<TopOf<Vfk_link>>(context_.get());
    pins_.cfg_reliable = c.reliable;
    pins_.cfg_length = c.length;
    pins_.cfg_window = c.window;
    pins_.cfg_block = c.block;
    pins_.cfg_timer = c.timer_ticks;
    pins_.cfg_connect_retry = c.connect_retry_ticks;
    pins_.rst = true;
    for (int i = 0; i < 2; ++i) Cycle(false);
    pins_.rst = false;
}

// Final() runs while both members still exist. The members then go in reverse order of
// declaration, so the model is destroyed before the context it was built with.
CoreModel::~CoreModel() { top_->Final(); }

void CoreModel::Eval() { top_->Eval(pins_); }

// Flags travel with the byte: a bad datagram 01 02 03 is queued as 0x001, 0x002, 0x303, the last
// carrying both tlast and tuser.
void CoreModel::PushDatagram(std::span<const std::uint8_t> d, bool bad) {
    // The AXI-Stream has no empty packet: an empty datagram never reaches the core.
    idle_cycles_ = 0;
    for (std::size_t i = 0; i < d.size(); ++i) {
        std::uint16_t beat = d[i];
        if (i + 1 == d.size()) beat |= 0x100 | (bad ? 0x200 : 0);
        udp_in_.push_back(beat);
    }
}

// Without `push` no byte gets tlast, so a later call can continue the same stream packet. An empty
// span queues nothing, not even the tlast.
void CoreModel::PushAppBytes(std::span<const std::uint8_t> bytes, bool push) {
    idle_cycles_ = 0;  // new work: quiet only once it was offered
    for (std::size_t i = 0; i < bytes.size(); ++i)
        app_in_.push_back(static_cast<std::uint16_t>(bytes[i] | (push && i + 1 == bytes.size() ? 0x100 : 0)));
}

void CoreModel::Cycle(bool tick) {
    CorePins& t = pins_;
    t.tick = tick;
    t.cfg_probe = static_cast<std::uint8_t>(probing_);
    t.connect_req = connect_pulse_;
    t.disconnect_req = disconnect_pulse_;
    // Cleared once copied to the pins, so a request lasts exactly one cycle.
    connect_pulse_ = disconnect_pulse_ = false;
    // With an empty queue the data pins keep their old values; the low valid marks them as
    // meaningless.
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
    // Transfers must be judged before the edge, because afterwards ready and valid may already
    // describe the next beat. The pops below leave the pins alone, so the core still sees the
    // accepted beat when the clock rises.
    t.clk = false;
    Eval();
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
        // A datagram becomes visible to TakeDatagrams only with its last beat. clear() gives the
        // moved-from buffer a known empty state for the next one.
        if (t.m_udp_tlast) out_.push_back(std::move(partial_)), partial_.clear();
        moved = true;
    }
    if (t.m_app_tvalid && t.m_app_tready) {
        app_out_.push_back(t.m_app_tdata);
        if (t.m_app_tlast) ++app_packets_;
        moved = true;
    }
    t.clk = true;
    Eval();
    ++cycles_;
    // A request moves no beat itself, so it restarts the count as well and gives the core time to
    // react.
    idle_cycles_ = moved || t.connect_req || t.disconnect_req ? 0 : idle_cycles_ + 1;
}

bool CoreModel::Quiet() const {
    // Waiting application bytes the core cannot take (a full buffer) leave it quiet.
    return udp_in_.empty() && partial_.empty() && !connect_pulse_ && !disconnect_pulse_ && idle_cycles_ >= kQuietCycles;
}

// Without ticks the core's timer strobe stays low here. If the last beat moves in cycle 20, cycles
// 21 to 28 bring the idle count to 8 and the loop ends. Reaching `limit` ends it without an error;
// Quiet() tells the two cases apart.
void CoreModel::RunUntilQuiet(std::uint64_t limit) {
    for (std::uint64_t i = 0; i < limit && !Quiet(); ++i) Cycle(false);
}

// The swap leaves out_ empty for the next call. A datagram still being sent stays in partial_.
std::vector<Bytes> CoreModel::TakeDatagrams() {
    std::vector<Bytes> taken;
    taken.swap(out_);
    return taken;
}

// The bytes come as one run without packet boundaries; only app_packets_ counts those.
Bytes CoreModel::TakeAppBytes() {
    Bytes taken;
    taken.swap(app_out_);
    return taken;
}

LinkState CoreModel::State() const { return static_cast<LinkState>(pins_.st_state); }
// Bytes still in app_in_ have not reached the core, so its own flag alone could report empty too
// early.
bool CoreModel::TxEmpty() const { return pins_.st_tx_empty && app_in_.empty(); }
bool CoreModel::CloseUnanswered() const { return pins_.st_close_unanswered; }
std::uint16_t CoreModel::RxExpected() const { return pins_.st_rx_expected; }

CoreCounters CoreModel::Counters() const {
    const CorePins& t = pins_;
    // Filled by position, so the order must match the declaration of CoreCounters. The pins are 32
    // bits wide, and the 64-bit fields do not extend their range.
    return CoreCounters{t.cnt_data_sent,    t.cnt_data_resent, t.cnt_gobacks,  t.cnt_resend_served,
                        t.cnt_resend_asked, t.cnt_duplicates,  t.cnt_acks_sent};
}

}  // namespace hdlboard
