#include "sim_world.h"

#include <sys/types.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <deque>
#include <memory>
#include <vector>

#include "bk_ext.h"
#include "board_engine.h"
#include "engine.h"
#include "pc_threads.h"
#include "reliable/wire.h"
#include "sim_checks.h"
#include "socket/datagram_sink.h"

namespace sim {

const char* DirectionName(Direction d) { return d == Direction::kPcToBoard ? "pc-to-board" : "board-to-pc"; }

// Accepts exactly the two names that DirectionName writes; other text gives nullopt.
std::optional<Direction> ParseDirection(const std::string& text) {
    if (text == "pc-to-board") return Direction::kPcToBoard;
    if (text == "board-to-pc") return Direction::kBoardToPc;
    return std::nullopt;
}

namespace {

// Any two distinct addresses: the engine compares them, nothing more.
constexpr std::uint32_t kBoardIp = 0x0200000A;     // 10.0.0.2, network order
constexpr std::uint32_t kStrangerIp = 0x0300000A;  // 10.0.0.3
// The user presses Connect again after this long without an answer.
constexpr Millis kConnectRetry{700};
// How long the text's ACK is awaited before the file is sent anyway.
constexpr Millis kTextReplyWait{1000};
// A board timer that fired with nothing to do is looked at again this often.
constexpr Millis kStaleTimerPoll{10};
// Nothing runs this long in virtual time, whatever the seed.
constexpr Millis kVirtualCap{24LL * 3600 * 1000};
constexpr std::uint64_t kStepCap = 20'000'000;  // far more than any run drawn here takes

// Packets in a file (or the board's data) of a kind drawn for the seed.
std::uint64_t DrawPackets(Rng& rng, std::uint64_t window) {
    // One draw from 0 to 99 picks the kind, and the thresholds are running totals: 5% of the files
    // are empty, 10% have one packet, 10% fill the window exactly, 5% go one past it. The edges
    // are drawn on purpose, as a plain range would seldom hit them.
    const std::uint64_t kind = rng.Below(100);
    if (kind < 5) return 0;
    if (kind < 15) return 1;
    if (kind < 25) return window;  // exactly a window
    if (kind < 30) return window + 1;
    if (kind < 60) return static_cast<std::uint64_t>(rng.Between(2, 50));
    if (kind < 90) return static_cast<std::uint64_t>(rng.Between(51, 600));
    if (kind < 99) return static_cast<std::uint64_t>(rng.Between(601, 3000));
    return static_cast<std::uint64_t>(rng.Between(65536, 70000));  // the numbers wrap
}

std::int32_t DrawWindow(Rng& rng) {
    // Windows of one packet, where each DATA waits for the one before it, get 10% of the draws,
    // and the negative setting gets 1%.
    const std::uint64_t kind = rng.Below(100);
    if (kind < 10) return 1;
    if (kind < 35) return static_cast<std::int32_t>(rng.Between(2, 8));
    if (kind < 70) return static_cast<std::int32_t>(rng.Between(9, 64));
    if (kind < 90) return static_cast<std::int32_t>(rng.Between(65, 1024));
    if (kind < 99) return static_cast<std::int32_t>(rng.Between(1025, 40000));
    return -1;  // a negative setting means the largest window
}

PathFaults DrawFaults(Rng& rng, bool control_faults) {
    PathFaults f;
    f.drop_percent = rng.MaybePercent(30);
    f.dup_percent = rng.MaybePercent(10);
    f.reorder_percent = rng.MaybePercent(10);
    f.latency = Millis(rng.Between(0, 20));
    f.jitter = Millis(rng.Below(2) == 0 ? 0 : rng.Between(1, 10));
    f.reorder_delay = Millis(rng.Between(1, 50));
    f.control_faults = control_faults;
    // One path in ten goes dark once. The outage starts within the first 3000 ms and lasts at most
    // 5000 ms, so it is over by 8000 ms, and the stall check in Run counts from its end.
    if (rng.Percent(10)) {
        const Millis from{rng.Between(0, 3000)};
        f.outages.emplace_back(from, from + Millis(rng.Between(100, 5000)));
    }
    return f;
}

// A point in the transfer as a share of its bytes, from 0 to 0.999, or nullopt when the event does
// not happen. It stays below 1, so Triggers can reach it before the last byte.
std::optional<double> MaybeShare(Rng& rng, double percent) {
    if (!rng.Percent(percent)) return std::nullopt;
    return static_cast<double>(rng.Below(1000)) / 1000.0;
}

// The board's data for one of its lives: seeded bytes, so that every chunk a
// DATA carries is recognisable.
std::vector<std::uint8_t> BoardData(std::uint64_t seed, std::size_t epoch, std::size_t size) {
    // The data has a generator of its own, so it depends only on seed, epoch and size and not on
    // how many draws the scenario or the run made.
    Rng rng(seed * 1000003 + epoch);
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t v = rng.Next();
        // Each draw fills eight bytes, lowest byte first, and the last one is cut short: 10 bytes
        // take two draws, using all of the first and two bytes of the second.
        for (std::size_t j = 0; j < 8 && i + j < size; ++j) data[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
    }
    return data;
}

std::string OutcomeText(const std::optional<TransferOutcome>& o) { return o ? OutcomeName(*o) : "none"; }

}  // namespace

Scenario DrawScenario(std::uint64_t seed, Direction direction, ExtensionsChoice extensions) {
    Rng rng(seed ^ (direction == Direction::kPcToBoard ? 0 : 0x5A5A5A5A5A5A5A5AULL));
    Scenario s;
    s.seed = seed;
    s.direction = direction;
    // From a stream of its own, so that every other draw of a seed stays what it was.
    Rng extensions_rng(seed * 0x9E3779B97F4A7C15ULL + 0xE7);
    s.board_extensions =
        extensions == ExtensionsChoice::kDrawn ? extensions_rng.Below(2) == 0 : extensions == ExtensionsChoice::kOn;

    const std::uint64_t length_kind = rng.Below(10);
    s.packet_length = static_cast<std::int32_t>(length_kind == 0   ? rng.Between(5, 20)
                                                : length_kind <= 2 ? rng.Between(21, 200)
                                                                   : rng.Between(201, 1500));
    s.buffer_size = DrawWindow(rng);
    const std::uint64_t window = EffectiveWindow(s.buffer_size);
    const std::uint64_t block_kind = rng.Below(20);
    s.block_size = static_cast<std::int32_t>(
        block_kind < 3   ? 0
        : block_kind < 5 ? 1
        : block_kind < 6 ? -1
        : block_kind < 8
            ? rng.Between(static_cast<std::int64_t>(window) + 1, static_cast<std::int64_t>(window) * 3 + 2)
            : rng.Between(2, std::max<std::int64_t>(
                                 2, static_cast<std::int64_t>(std::min<std::uint64_t>(window, 100000)) + 2)));
    s.board_connects = rng.Below(2) == 0;
    s.probe = Millis(rng.Below(4) == 0 ? rng.Between(20, 500) : 200);
    const bool control_faults = rng.Percent(25);

    std::uint64_t packets = 0;
    std::uint64_t fault_window = window;
    if (direction == Direction::kPcToBoard) {
        packets = DrawPackets(rng, window);
        std::size_t payload = static_cast<std::size_t>(s.packet_length) - wire::kHeaderSize;
        if (packets > 65535) {
            // Past the numbers' wrap on few bytes.
            s.packet_length = static_cast<std::int32_t>(rng.Between(5, 12));
            payload = static_cast<std::size_t>(s.packet_length) - wire::kHeaderSize;
        } else if (packets * payload > 2'000'000) {
            payload = std::max<std::size_t>(1, 2'000'000 / packets);
            s.packet_length = static_cast<std::int32_t>(payload + wire::kHeaderSize);
        }
        // A whole number of packets, the last one anything from 1 byte to full.
        s.file_size = packets == 0 ? 0
                                   : (packets - 1) * payload +
                                         static_cast<std::size_t>(rng.Between(1, static_cast<std::int64_t>(payload)));
        if (rng.Percent(20))
            s.text_size = static_cast<std::size_t>(rng.Below(3) == 0 ? rng.Between(1, 1496) : rng.Between(1, 60));
        if (rng.Percent(8)) {
            s.new_buffer_size = DrawWindow(rng);
            fault_window = std::max<std::uint64_t>(fault_window, EffectiveWindow(*s.new_buffer_size));
        }
        if (rng.Percent(8)) s.new_block_size = static_cast<std::int32_t>(rng.Between(0, 40));
        // Never so short that the rest of the file takes more than the longest runs' packets.
        if (rng.Percent(5))
            s.new_packet_length = static_cast<std::int32_t>(
                rng.Between(static_cast<std::int64_t>(std::min<std::size_t>(1500, 5 + s.file_size / 70000)), 1500));
        if (s.new_buffer_size || s.new_block_size || s.new_packet_length)
            s.settings_at = static_cast<double>(rng.Below(1000)) / 1000.0;
        if (rng.Percent(5))
            s.board_disconnect_after =
                static_cast<std::uint64_t>(rng.Between(0, static_cast<std::int64_t>(s.file_size + s.text_size)));
    } else {
        const std::uint64_t length_kind2 = rng.Below(10);
        s.board_length = static_cast<std::size_t>(length_kind2 == 0   ? rng.Between(1, 16)
                                                  : length_kind2 <= 2 ? rng.Between(17, 200)
                                                                      : rng.Between(201, 1495));
        // A full queue holds the board back (it sends again what the PC did not
        // take), and board-sim then goes back once per round trip until there is
        // room: a small queue is emptied often, and meets windows and transfers
        // of a size that keep a run's copies bounded.
        const std::uint64_t q = rng.Below(10);
        s.queue_size = static_cast<std::int32_t>(q < 2 ? rng.Between(1, 20) : q < 4 ? rng.Between(21, 1000) : 100000);
        const bool tight = s.queue_size <= 1000;
        s.saver_interval = Millis(tight ? rng.Between(1, 30) : rng.Between(1, 500));
        const std::uint64_t bw = rng.Below(10);
        s.board_window = static_cast<std::size_t>(bw == 0  ? 1
                                                  : bw < 4 ? rng.Between(2, 8)
                                                  : bw < 9 ? rng.Between(9, 128)
                                                           : rng.Between(129, 2048));
        if (tight) s.board_window = std::min<std::size_t>(s.board_window, 64);
        s.board_block = static_cast<std::uint64_t>(rng.Between(1, static_cast<std::int64_t>(s.board_window) + 2));
        fault_window = s.board_window;
        packets = DrawPackets(rng, s.board_window);
        if (tight) packets = std::min<std::uint64_t>(packets, 3000);
        if (packets > 65535) {
            s.board_length = static_cast<std::size_t>(rng.Between(1, 8));
        } else if (packets * s.board_length > 2'000'000) {
            s.board_length = std::max<std::size_t>(1, 2'000'000 / packets);
        }
        s.board_data_size =
            packets == 0 ? 0
                         : (packets - 1) * s.board_length +
                               static_cast<std::size_t>(rng.Between(1, static_cast<std::int64_t>(s.board_length)));
        s.saver_take = static_cast<std::size_t>(rng.Between(1, 1024));
    }
    s.to_board = DrawFaults(rng, control_faults);
    s.to_pc = DrawFaults(rng, control_faults);
    s.restart_at = MaybeShare(rng, 6);
    s.inject_disconnect_at = MaybeShare(rng, 4);
    s.user_disconnect_at = MaybeShare(rng, 3);
    if (direction == Direction::kPcToBoard) s.cancel_at = MaybeShare(rng, 3);
    if (rng.Percent(30)) s.garbage_percent = static_cast<double>(rng.Between(1, 30));
    if (rng.Percent(10)) s.stranger_percent = static_cast<double>(rng.Between(1, 10));
    if (rng.Percent(10)) s.refuse_percent = static_cast<double>(rng.Between(1, 50)) / 10.0;
    // Every lost or overtaken DATA costs a go-back of everything in flight, and
    // a go-back that loses one of its own costs another: past a few losses per
    // go-back a run is all copies. Keep the faults that force one within that,
    // so a seed's work stays bounded (real links want a smaller window then).
    const double in_flight = static_cast<double>(std::max<std::uint64_t>(1, std::min(packets, fault_window)));
    const double allowed = std::min(100.0, 300.0 / in_flight);
    for (PathFaults* f : {&s.to_board, &s.to_pc}) {
        const double forcing =
            f->drop_percent + f->reorder_percent + f->dup_percent + (f == &s.to_board ? s.refuse_percent : 0);
        if (forcing <= allowed) continue;
        const double scale = allowed / forcing;
        f->drop_percent *= scale;
        f->reorder_percent *= scale;
        f->dup_percent *= scale;
        if (f == &s.to_board) s.refuse_percent *= scale;
    }
    const std::uint64_t batch = rng.Below(10);
    s.receive_batch_max = batch < 2 ? 1 : batch < 5 ? static_cast<int>(rng.Between(2, 8)) : 64;
    s.sender_latency_max = static_cast<int>(rng.Between(0, 3));
    return s;
}

std::string Scenario::Describe() const {
    char buf[1024];
    std::string s;
    const auto faults = [](const PathFaults& f) {
        char b[256];
        std::snprintf(b, sizeof b, "drop %.1f%% dup %.1f%% reorder %.1f%% latency %lld+%lld ms%s%s", f.drop_percent,
                      f.dup_percent, f.reorder_percent, static_cast<long long>(f.latency.count()),
                      static_cast<long long>(f.jitter.count()), f.control_faults ? ", CONNECT/DISCONNECT too" : "",
                      f.outages.empty() ? "" : ", an outage");
        return std::string(b);
    };
    if (direction == Direction::kPcToBoard) {
        std::snprintf(buf, sizeof buf,
                      "PC sends a file of %zu bytes (packet length %d, buffer_size %d, block_size %d)%s; %s connects",
                      file_size, packet_length, buffer_size, block_size,
                      text_size > 0 ? (", after a text of " + std::to_string(text_size) + " bytes").c_str() : "",
                      board_connects ? "the board" : "the PC");
    } else {
        std::snprintf(buf, sizeof buf,
                      "board sends %zu bytes (%zu per DATA, window %zu, block %" PRIu64
                      "); PC queue %d, saved every %lld ms; %s connects",
                      board_data_size, board_length, board_window, board_block, queue_size,
                      static_cast<long long>(saver_interval.count()), board_connects ? "the board" : "the PC");
    }
    s += buf;
    s += board_extensions ? "; the board announces the extensions" : "; the board announces nothing";
    s += "\n  to the board: " + faults(to_board) + "\n  to the PC:    " + faults(to_pc);
    std::string events;
    const auto add = [&events](const char* what, const std::optional<double>& at) {
        if (!at) return;
        char b[96];
        std::snprintf(b, sizeof b, "%s%s at %.0f%%", events.empty() ? "" : ", ", what, *at * 100);
        events += b;
    };
    add("board restart", restart_at);
    add("DISCONNECT from the board's address", inject_disconnect_at);
    add("user's disconnect", user_disconnect_at);
    add("cancel", cancel_at);
    add("settings change", settings_at);
    if (board_disconnect_after)
        events += (events.empty() ? "" : ", ") + std::string("board disconnects after ") +
                  std::to_string(*board_disconnect_after) + " bytes";
    if (garbage_percent > 0) events += (events.empty() ? "" : ", ") + std::string("garbage");
    if (stranger_percent > 0) events += (events.empty() ? "" : ", ") + std::string("strangers");
    if (refuse_percent > 0) events += (events.empty() ? "" : ", ") + std::string("socket refusals");
    if (!events.empty()) s += "\n  events: " + events;
    std::snprintf(buf, sizeof buf,
                  "\n  receive batches up to %d, sender wakes after 0-%d ms, board probes every %lld ms",
                  receive_batch_max, sender_latency_max, static_cast<long long>(probe.count()));
    s += buf;
    return s;
}

namespace {

class World final : public DatagramSink {
public:
    World(const Scenario& sc, const RunOptions& options)
        : sc_(sc),
          options_(options),
          rng_(sc.seed * 7919 + static_cast<std::uint64_t>(sc.direction)),
          to_board_(Side::kPc, sc.to_board, sc.seed * 31 + 1, trace_),
          to_pc_(Side::kBoard, sc.to_pc, sc.seed * 37 + 2, trace_),
          pc_(settings_, *this, kBoardIp),
          board_sent_(65536, false) {
        if (options_.verbose) trace_.EchoTo(stderr);
        SetDefaultSettings(settings_);
        settings_.secure_mode = true;
        settings_.target_ip = "10.0.0.2";
        settings_.packet_length = sc.packet_length;
        settings_.buffer_size = sc.buffer_size;
        settings_.block_size = sc.block_size;
        settings_.queue_size = sc.queue_size;
        file_ = BoardData(sc.seed, 999, sc.file_size);
        text_ = BoardData(sc.seed, 998, sc.text_size);
        pc_.on_event = [this](const Event& e) { OnPcEvent(e); };
        pc_.link().SeedTags(sc.seed * 0xD1B54A32D192ED03ULL + 5);
        NewBoard(sc.board_connects);
    }

    RunResult Run();

    ssize_t Send(const void* data, std::size_t len) override {
        const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data), len);
        // With a rate of 0 no draw is made at all.
        const bool refused = sc_.refuse_percent > 0 && rng_.Percent(sc_.refuse_percent);
        // The check is told about refused datagrams too, because the PC did try to send them; the
        // flag tells it that they did not leave.
        check_.Sent(bytes, refused);
        if (refused) {
            trace_.Datagram(now_, TraceWhat::kRefused, Side::kPc, bytes);
            return -1;
        }
        to_board_.Submit(now_, Bytes(bytes.begin(), bytes.end()));
        return static_cast<ssize_t>(len);
    }

private:
    enum class Phase : std::uint8_t { kConnecting, kTextWait, kTransfer, kDone };

    bool pc_to_board() const { return sc_.direction == Direction::kPcToBoard; }
    void Note(const std::string& text) { trace_.Note(now_, text); }
    void Excuse(const std::string& why) {
        // The first excuse is kept, so the report names the event that came before the others.
        if (excuse_.empty()) excuse_ = why;
    }
    // Asked anew on each call, because a path may fault a CONNECT or DISCONNECT at any moment of
    // the run.
    bool excused() const { return !excuse_.empty() || to_board_.control_faulted() || to_pc_.control_faulted(); }
    std::string ExcuseText() const {
        if (!excuse_.empty()) return excuse_;
        if (to_board_.control_faulted() || to_pc_.control_faulted()) return "a fault hit a CONNECT or DISCONNECT";
        return "nothing";
    }
    // Only the first violation counts, since later ones may just follow from it. The note is
    // written before the trace is taken, so it is the last entry in the tail.
    void Fail(const std::string& property, const std::string& detail) {
        if (result_.violated) return;
        result_.violated = true;
        result_.property = property;
        result_.detail = detail;
        Note("VIOLATION: " + property);
        result_.trace = trace_.Tail(options_.trace_lines);
    }

    void NewBoard(bool connect);
    void OnPcEvent(const Event& e);
    // The board's engine counts payload bytes without telling text from file, so it must expect
    // both.
    std::size_t BoardBytesGoal() const { return sc_.file_size + sc_.text_size; }

    // The actions.
    void PcReceive();
    void BoardReceive();
    void BoardTimer();
    void SenderStep();
    void Script();
    bool ScriptReady() {
        if (phase_ == Phase::kConnecting)
            return pc_.link().connected() || (!sc_.board_connects && now_ >= next_connect_);
        if (phase_ == Phase::kTextWait) return now_ >= text_deadline_ || text_ends_ > 0;
        return false;
    }
    void Saver(bool all);
    void Garbage();

    // What the PC is about to do, and the check of what it did.
    void PcBefore(PcAction action, bool asks_resend = false, std::span<const std::uint8_t> text = {},
                  bool has_connect = false, bool announces = false) {
        check_.Before(pc_.link(), action, asks_resend, text, has_connect, announces);
    }
    void PcAfter() {
        if (const auto wrong = check_.After(pc_.link())) Fail("the PC sends only what its state allows", *wrong);
    }
    void EmitBoard();
    void CheckBoardNames(const Bytes& d);
    void CheckPcNames();
    void CheckFullQueueQuiet();
    void CheckQueued(std::uint64_t index, const std::vector<std::uint8_t>& payload);
    bool ChunkMatches(std::size_t epoch, std::size_t index, const std::vector<std::uint8_t>& payload) const;
    std::size_t Chunks(std::size_t epoch) const {
        return (board_data_[epoch].size() + sc_.board_length - 1) / sc_.board_length;
    }
    void Triggers();
    void AfterAction();
    std::optional<Millis> NextBoardTimer() const;
    void Finish();

    const Scenario& sc_;
    const RunOptions& options_;
    Rng rng_;
    Trace trace_;
    Settings settings_;
    Path to_board_;
    Path to_pc_;
    PcSendCheck check_;
    std::uint64_t boards_ = 0;             // boards made: each restart is a new one
    std::uint64_t board_connections_ = 0;  // the board's counter restarts seen (with the extensions)
    // The PC's expected number and whether it used the extensions before the batch it answers.
    std::uint16_t recv_before_batch_ = 0;
    bool extensions_in_batch_ = false;
    PcThreads pc_;
    std::unique_ptr<boardsim::Engine> board_;
    boardsim::Outbox board_out_;
    std::optional<Millis> board_timer_stale_;  // fired at this time with nothing to do
    // A restarted board is off until it has booted: it hears nothing and sends
    // nothing, and the old life's datagrams have all arrived by then.
    Millis board_boots_at_{0};
    std::deque<std::vector<std::uint8_t>> board_data_;  // per life of the board (board -> PC)
    std::vector<std::uint8_t> board_got_;               // what the board's current life took in
    std::vector<std::uint8_t> file_, text_;

    Millis now_{0};
    Phase phase_ = Phase::kConnecting;
    Millis next_connect_{0};
    Millis text_deadline_{0};
    Millis sender_due_{0};
    Millis saver_next_{0};
    Millis last_progress_{0};
    bool restarted_ = false, injected_ = false, user_disconnected_ = false, cancelled_ = false,
         settings_changed_ = false;
    bool text_sent_ = false;
    int text_ends_ = 0;  // the text's ends the PC told
    std::string excuse_;
    RunResult result_;
    bool finished_ = false;

    // Board -> PC: the numbers the board sent in its current numbering.
    std::vector<bool> board_sent_;
    bool board_sent_any_ = false;
    std::uint16_t board_next_ = 0;
    // Board -> PC: the queue's datagrams as they were saved, and where a
    // CONNECT may have restarted the numbering between two of them.
    std::uint64_t appended_ = 0;
    // Counts the datagrams leaving the queue as appended_ counts those entering it, so both number
    // the same sequence and a saved index can be compared with restart_points_.
    std::uint64_t saved_ = 0;
    // Total payload ever queued, not what waits now; Triggers measures the board's progress with
    // it.
    std::uint64_t queued_bytes_ = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> restart_points_;  // [from, to] saved indices
    // Several places can fit at once, because short chunks often hold the same bytes; later
    // datagrams rule out the wrong ones.
    std::vector<std::pair<std::size_t, std::size_t>> position_;            // (life, chunk) candidates
    bool saved_any_ = false;
    bool queue_unchecked_ = false;  // the order was lost to a copied CONNECT: nothing more to check
    std::vector<std::uint8_t> last_saved_;
    std::vector<QueuedDatagram> taken_;
};

void World::NewBoard(bool connect) {
    boardsim::ReliableConfig c;
    c.probe_ms = sc_.probe;
    c.linger_ms = Millis(500);
    c.connect = connect;
    c.extensions = sc_.board_extensions;
    // A board's tags start anew at every power-up; the seed and the board's life pick where.
    std::uint64_t z = (sc_.seed + 1) * 0x9E3779B97F4A7C15ULL + ++boards_ * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 31)) * 0x94D049BB133111EBULL;  // splitmix64's finish: every board's start differs
    c.tag_seed = static_cast<std::uint32_t>(z >> 32) | 1u;
    if (pc_to_board()) {
        // A board that disconnects after so many bytes does so whatever else it expects.
        if (sc_.board_disconnect_after)
            c.disconnect_after_bytes = sc_.board_disconnect_after;
        else
            c.expect_bytes = BoardBytesGoal();
    } else {
        board_data_.push_back(BoardData(sc_.seed, board_data_.size(), sc_.board_data_size));
        c.send_data = board_data_.back();
        c.has_send = true;
        c.length_bytes = sc_.board_length;
        c.window_packets = sc_.board_window;
        c.block_packets = sc_.board_block;
    }
    board_got_.clear();
    board_timer_stale_.reset();
    board_connections_ = 0;
    board_ = std::make_unique<boardsim::BoardEngine>(c, [this](std::span<const std::uint8_t> payload) {
        board_got_.insert(board_got_.end(), payload.begin(), payload.end());
        last_progress_ = now_;
    });
}

void World::OnPcEvent(const Event& e) {
    if (const std::optional<TextEndReport> text = TextEndOf(e)) {
        Note(std::string("the text ends: ") + OutcomeName(text->end));
        if (++text_ends_ > 1) Fail("a text ends once", "the PC told a second end of its one text");
        // The board acknowledged it, so its current life holds the text first.
        const bool board_has_it =
            board_got_.size() >= text_.size() && std::equal(text_.begin(), text_.end(), board_got_.begin());
        const bool copied = to_board_.control_copied() || to_pc_.control_copied();
        if (text->end == TextEnd::kAcknowledged && !board_has_it && !copied)
            Fail("a text acknowledged => the board took it",
                 "the board's first " + std::to_string(board_got_.size()) + " bytes are not the text");
        return;
    }
    // The outcome decides; the history is the program's business, but for a
    // board in the reliable mode taken for one that sends the PC's data back:
    // no loss, copy or reordering may make it look like one.
    if (e.kind == EventKind::kBoardEchoes)
        Fail("a board in the reliable mode is never taken for one that echoes",
             "the PC reported that the board sends its own DATA back");
}

void World::EmitBoard() {
    // A board with the extensions keeps its numbers on a copy of a CONNECT or
    // an accept: only its own restart of the counters starts them afresh.
    const auto connections = static_cast<const boardsim::BoardEngine&>(*board_).Connections();
    if (sc_.board_extensions && connections != board_connections_) {
        board_connections_ = connections;
        std::fill(board_sent_.begin(), board_sent_.end(), false);
        board_sent_any_ = false;
        board_next_ = 0;
    }
    for (Bytes& d : board_out_) {
        CheckBoardNames(d);
        const auto h = wire::DecodeHeader(d);
        if (h && h->type == wire::CONNECT && !sc_.board_extensions) {
            // The board numbers afresh in its next connection.
            std::fill(board_sent_.begin(), board_sent_.end(), false);
            board_sent_any_ = false;
            board_next_ = 0;
        }
        if (h && h->type == wire::DATA && d.size() > wire::kHeaderSize) {
            if (!board_sent_[h->seq] && (!board_sent_any_ || h->seq == board_next_))
                board_next_ = static_cast<std::uint16_t>(h->seq + 1);
            board_sent_[h->seq] = true;
            board_sent_any_ = true;
        }
        to_pc_.Submit(now_, std::move(d));
    }
    board_out_.clear();
}

// An ACK or RESEND of the board names a DATA number of the PC: one it holds,
// or its next one.
void World::CheckBoardNames(const Bytes& d) {
    if (!pc_to_board() || excused()) return;
    const auto h = wire::DecodeHeader(d);
    if (!h || (h->type != wire::ACK && h->type != wire::RESEND)) return;
    const bool ok = pc_.link().Inspect([&](const LinkCore& core) {
        if (h->seq == core.send_seq) return true;
        // With the extensions a duplicate draws the ACK of the number before
        // the board's expected one: the PC's last acknowledged number.
        const std::uint16_t before_oldest =
            static_cast<std::uint16_t>((core.unacked_list.empty() ? core.send_seq : core.unacked_list.front().seq) - 1);
        if (h->type == wire::ACK && core.extensions.in_use && h->seq == before_oldest) return true;
        return !core.unacked_list.empty() &&
               wire::SeqAhead(h->seq, core.unacked_list.front().seq) < core.unacked_list.size();
    });
    if (!ok)
        Fail("no ACK or RESEND names a number its sender does not hold, except send_seq",
             "the board sent " + wire::Describe(d) + " while the PC holds " +
                 pc_.link().Inspect([](const LinkCore& core) {
                     return core.unacked_list.empty() ? std::string("no record")
                                                      : "records " + std::to_string(core.unacked_list.front().seq) +
                                                            " to " + std::to_string(core.unacked_list.back().seq);
                 }) +
                 ", send_seq " + std::to_string(pc_.link().Inspect([](const LinkCore& c) { return c.send_seq; })));
}

// The PC's ACKs and RESENDs name DATA numbers of the board.
void World::CheckPcNames() {
    if (pc_to_board() || excused()) return;
    for (const auto& d : check_.sent()) {
        const auto h = wire::DecodeHeader(d);
        if (!h || (h->type != wire::ACK && h->type != wire::RESEND)) continue;
        // With the extensions a duplicate draws the ACK of the number before
        // the one the PC expects: one it had in order when it answered.
        const std::uint16_t recv_after = pc_.link().Inspect([](const LinkCore& c) { return c.recv_seq; });
        const std::uint16_t next = static_cast<std::uint16_t>(h->seq + 1);
        const bool duplicate_answer = h->type == wire::ACK && extensions_in_batch_ &&
                                      wire::SeqDiff(next, recv_before_batch_) >= 0 &&
                                      wire::SeqDiff(next, recv_after) <= 0;
        const bool ok = board_sent_[h->seq] || (h->type == wire::RESEND && h->seq == board_next_) || duplicate_answer;
        if (!ok)
            Fail("no ACK or RESEND names a number its sender does not hold, except send_seq",
                 "the PC sent " + wire::Describe(d) + "; the board's next number is " + std::to_string(board_next_));
    }
}

// While a full queue holds the board back (an in-order DATA was refused and
// the queue has not had room since), the board's DATA draw no RESEND: one for
// each would make the board resend into the full queue, round trip after
// round trip, until a save made room.
void World::CheckFullQueueQuiet() {
    for (const auto& d : check_.sent()) {
        const auto h = wire::DecodeHeader(d);
        if (h && h->type == wire::RESEND)
            Fail("a full queue draws no RESEND storm",
                 "the PC sent " + wire::Describe(d) + " while its full queue held the board back");
    }
}

void World::PcReceive() {
    std::vector<Bytes> batch;
    const std::size_t max = static_cast<std::size_t>(rng_.Between(1, sc_.receive_batch_max));
    bool asks_resend = false, has_connect = false, announces = false;
    while (batch.size() < max && to_pc_.HasDue(now_)) {
        batch.push_back(to_pc_.TakeDue(now_));
        const auto h = wire::DecodeHeader(batch.back());
        asks_resend = asks_resend || (h && h->type == wire::RESEND);
        has_connect = has_connect || (h && h->type == wire::CONNECT);
        bk_ext_block block{};
        announces = announces || (h && (h->type == wire::CONNECT || h->type == wire::DISCONNECT) &&
                                  bk_ext_decode_block(batch.back().data(), batch.back().size(), &block));
    }
    const QueueFill before = pc_.link().queue_fill();
    const bool held = pc_.link().receive_held();
    recv_before_batch_ = pc_.link().Inspect([](const LinkCore& c) { return c.recv_seq; });
    extensions_in_batch_ = pc_.link().Inspect([](const LinkCore& c) { return c.extensions.in_use; });
    PcBefore(PcAction::kReceive, asks_resend, {}, has_connect, announces);
    pc_.Receive(batch);
    PcAfter();
    CheckPcNames();
    if (held && pc_.link().receive_held()) CheckFullQueueQuiet();
    const QueueFill after = pc_.link().queue_fill();
    const std::uint64_t added = after.datagrams - before.datagrams;
    if (added > 0) last_progress_ = now_;
    if (has_connect) restart_points_.emplace_back(appended_, appended_ + added);
    appended_ += added;
    queued_bytes_ += after.bytes - before.bytes;
    if (pc_to_board() && after.datagrams > 0)
        Fail("the queue holds only the board's data", "the PC queued a datagram while the board sent no data");
}

// Garbage from the board's address that a conforming PC ignores: too short
// for a header, a type the protocol lacks, an ACK or RESEND naming a number the
// PC neither holds nor sends next, a DATA far behind the expected number. Or
// anything at all from a stranger. It must change nothing and draw no answer.
void World::Garbage() {
    const bool stranger = sc_.stranger_percent > 0 && rng_.Percent(sc_.stranger_percent * 3);
    struct Seen {
        bool connected;
        std::uint16_t send_seq, recv_seq, front;
        std::size_t records, queued;
        bool operator==(const Seen&) const = default;
    };
    const auto look = [this] {
        return pc_.link().Inspect([](const LinkCore& c) {
            return Seen{c.connected,
                        c.send_seq,
                        c.recv_seq,
                        c.unacked_list.empty() ? std::uint16_t{0} : c.unacked_list.front().seq,
                        c.unacked_list.size(),
                        c.receive_queue.count()};
        });
    };
    const Seen before = look();
    Bytes d;
    const std::uint64_t kind = stranger ? 4 : rng_.Below(4);
    if (kind == 0) {
        d.resize(rng_.Below(4));
    } else if (kind == 1) {
        d.resize(static_cast<std::size_t>(rng_.Between(4, static_cast<std::int64_t>(wire::kMaxReceive))));
        do d[0] = static_cast<std::uint8_t>(rng_.Below(256));
        while (wire::TypeName(d[0]) != nullptr);
    } else if (kind == 2) {
        std::uint16_t seq = 0;
        do seq = static_cast<std::uint16_t>(rng_.Below(65536));
        while (seq == before.send_seq || (before.records > 0 && wire::SeqAhead(seq, before.front) < before.records));
        d = wire::BuildDatagram(
            {rng_.Below(2) == 0 ? wire::ACK : wire::RESEND, static_cast<std::uint8_t>(rng_.Below(3)), seq}, {});
    } else if (kind == 3) {
        const std::uint16_t behind = static_cast<std::uint16_t>(rng_.Between(32768 + 100, 65535));
        d = wire::BuildDatagram({wire::DATA, static_cast<std::uint8_t>(rng_.Below(3)),
                                 static_cast<std::uint16_t>(before.recv_seq + behind)},
                                std::vector<std::uint8_t>(rng_.Below(20), 0x47));
    } else {
        static constexpr std::uint8_t kTypes[] = {wire::CONNECT, wire::ACK, wire::DATA, wire::DISCONNECT, wire::RESEND};
        d = wire::BuildDatagram({kTypes[rng_.Below(5)], static_cast<std::uint8_t>(rng_.Below(3)),
                                 static_cast<std::uint16_t>(rng_.Below(2) == 0 ? before.send_seq : rng_.Below(65536))},
                                std::vector<std::uint8_t>(rng_.Below(10), 0x53));
    }
    trace_.Datagram(now_, TraceWhat::kGarbage, Side::kBoard, d);
    if (stranger) Note("(from a stranger's address)");
    PcBefore(PcAction::kReceive);
    const std::vector<Bytes> one{d};
    pc_.Receive(one, stranger ? kStrangerIp : kBoardIp);
    PcAfter();
    // With the extensions every DATA is answered: one behind the expected
    // number (this garbage's) draws the ACK of the number before it, as a duplicate does.
    const bool ext = pc_.link().Inspect([](const LinkCore& c) { return c.extensions.in_use; });
    const auto gh = wire::DecodeHeader(d);
    const Bytes duplicate_ack =
        wire::BuildDatagram({wire::ACK, wire::FLAG_NONE, static_cast<std::uint16_t>(before.recv_seq - 1)}, {});
    const bool answered_as_duplicate = ext && !stranger && gh && gh->type == wire::DATA && check_.sent().size() == 1 &&
                                       check_.sent().front() == duplicate_ack;
    if ((!check_.sent().empty() && !answered_as_duplicate) || !(look() == before))
        Fail("garbage changes nothing", "the PC " +
                                            std::string(check_.sent().empty() ? "changed its state" : "answered") +
                                            " after the garbage " + wire::Describe(d));
}

void World::BoardReceive() {
    const Bytes d = to_board_.TakeDue(now_);
    if (now_ < board_boots_at_) return;  // the board is off
    const auto h = wire::DecodeHeader(d);
    if (h && h->type == wire::CONNECT && !sc_.board_extensions) {
        std::fill(board_sent_.begin(), board_sent_.end(), false);
        board_sent_any_ = false;
        board_next_ = 0;
    }
    board_->OnDatagram(now_, d, board_out_);
    board_timer_stale_.reset();
    EmitBoard();
}

void World::BoardTimer() {
    board_->OnTimer(now_, board_out_);
    const auto next = board_->NextTimer();
    // Nothing was sent and the deadline is still not in the future. Without this mark the timer
    // would be due again at the same time and the clock would stand still.
    if (board_out_.empty() && next && *next <= now_) board_timer_stale_ = now_;
    EmitBoard();
}

std::optional<Millis> World::NextBoardTimer() const {
    const auto next = board_->NextTimer();
    if (!next) return std::nullopt;
    // A deadline that passed with nothing to do (the linger of a finished job)
    // would hide the next real one: look again a little later.
    if (board_timer_stale_ && *next <= *board_timer_stale_) return *board_timer_stale_ + kStaleTimerPoll;
    // A deadline in the past counts as now, and one during a reboot waits until the board has
    // booted.
    return std::max({*next, now_, board_boots_at_});
}

void World::SenderStep() {
    PcBefore(PcAction::kSenderStep);
    pc_.StepSender();
    PcAfter();
}

void World::Saver(bool all) {
    taken_.clear();
    const QueueFill before = pc_.link().queue_fill();
    PcBefore(PcAction::kSave);
    pc_.TakeQueued(taken_, all ? static_cast<std::size_t>(-1) : sc_.saver_take);
    PcAfter();
    CheckPcNames();
    // The room a save makes lets the PC queue the DATA it kept past a hole
    // (they waited behind the full queue under the number it expects): they
    // count toward the queue's datagrams as those of a receive do, or a later
    // CONNECT's restart point would fall before the datagrams it really cuts.
    const QueueFill after = pc_.link().queue_fill();
    std::uint64_t taken_bytes = 0;
    for (const QueuedDatagram& q : taken_) taken_bytes += q.data.size();
    appended_ += after.datagrams + taken_.size() - before.datagrams;
    queued_bytes_ += after.bytes + taken_bytes - before.bytes;
    for (const QueuedDatagram& q : taken_) CheckQueued(saved_++, q.data);
    saver_next_ = now_ + sc_.saver_interval;
}

// Chunks have board_length bytes except the last, which holds the rest: 20 bytes in chunks of 8
// are 8, 8 and 4, and the payload must have exactly that length.
bool World::ChunkMatches(std::size_t epoch, std::size_t index, const std::vector<std::uint8_t>& payload) const {
    const auto& data = board_data_[epoch];
    const std::size_t from = index * sc_.board_length;
    // An index past the end matches nothing, so CheckQueued may ask for the chunk after the last
    // one.
    if (from >= data.size()) return false;
    const std::size_t len = std::min(sc_.board_length, data.size() - from);
    return payload.size() == len &&
           std::equal(payload.begin(), payload.end(), data.begin() + static_cast<std::ptrdiff_t>(from));
}

// The board's data in order: each saved datagram is the chunk after the one
// before it (of some life of the board), except where a CONNECT restarted the
// numbering; then it may be any chunk.
void World::CheckQueued(std::uint64_t index, const std::vector<std::uint8_t>& payload) {
    if (queue_unchecked_) return;
    bool restart = !saved_any_;
    for (const auto& [from, to] : restart_points_) restart = restart || (index >= from && index <= to);
    std::vector<std::pair<std::size_t, std::size_t>> next;
    for (const auto& [life, chunk] : position_)
        if (ChunkMatches(life, chunk + 1, payload)) next.emplace_back(life, chunk + 1);
    if (restart) {
        for (std::size_t life = 0; life < board_data_.size(); ++life) {
            if (!saved_any_ && !excused()) {
                // The first datagram of a run without faults on its connection is the first chunk.
                if (ChunkMatches(life, 0, payload)) next.emplace_back(life, 0);
                continue;
            }
            for (std::size_t chunk = 0; chunk < Chunks(life); ++chunk)
                if (ChunkMatches(life, chunk, payload)) next.emplace_back(life, chunk);
        }
    }
    if (next.empty() && (to_board_.control_copied() || to_pc_.control_copied()) && !sc_.board_extensions) {
        // A late copy of a CONNECT restarted one side's numbers under the
        // other's: the protocol cannot tell, so neither can the queue.
        Note("the queue took data out of order after a copied CONNECT or DISCONNECT: the protocol cannot tell");
        result_.unnoticed_loss = true;
        queue_unchecked_ = true;
        return;
    }
    if (next.empty()) {
        std::string after = saved_any_ ? "the chunk after the one before" : "the board's first chunk";
        Fail("board -> PC: the queue holds the board's data in order, no gap, no duplicate",
             "saved datagram " + std::to_string(index) + " (" + std::to_string(payload.size()) + " bytes) is not " +
                 after + (restart ? " nor any chunk of the board's" : ""));
        return;
    }
    std::sort(next.begin(), next.end());
    next.erase(std::unique(next.begin(), next.end()), next.end());
    position_ = std::move(next);
    saved_any_ = true;
}

// Fires the scenario's events once the transfer has come far enough. It runs after each action,
// and several events may fire in one pass when a single step crosses more than one mark.
void World::Triggers() {
    // Stands before the phase check, because a text alone may reach the limit before the file has
    // started.
    if (sc_.board_disconnect_after && board_got_.size() >= *sc_.board_disconnect_after)
        Excuse("the board disconnected after " + std::to_string(*sc_.board_disconnect_after) + " bytes");
    const double goal = pc_to_board() ? static_cast<double>(sc_.file_size) : static_cast<double>(sc_.board_data_size);
    const double done = pc_to_board() ? static_cast<double>(check_.file_stamped()) : static_cast<double>(queued_bytes_);
    // Events wait for the transfer to start, and with nothing to transfer there is no share to
    // measure, so none of them fires.
    if (phase_ != Phase::kTransfer || goal <= 0) return;
    const auto due = [&](const std::optional<double>& at, bool& fired) {
        // A share of 0.25 of 40000 bytes fires once 10000 are done; a share of 0 fires on the
        // first pass in the transfer. The flag keeps an event from firing twice.
        if (!at || fired || done < *at * goal) return false;
        fired = true;
        return true;
    };
    if (due(sc_.restart_at, restarted_)) {
        Note("the board restarts");
        Excuse("the board restarted");
        // A reboot takes longer than any datagram lives on the path (on a LAN
        // a boot takes far longer than a datagram's few ms); a board that only
        // restarts its link waits as long before its CONNECT (docs/protocol.md).
        // Nothing in a datagram tells the old connection's DATA 0 from the new
        // one's, so a copy of the old still on its way would be taken.
        const auto longest = [](const PathFaults& f) { return f.latency + f.jitter + f.reorder_delay; };
        // The slower path decides. With a latency of 20, a jitter of 10 and a reorder delay of 50
        // a datagram lives at most 80 ms, so the board boots after 81.
        board_boots_at_ = now_ + std::max(longest(sc_.to_pc), longest(sc_.to_board)) + Millis(1);
        // A restarted board connects by itself, even if the PC made the first connection, because
        // in the transfer phase Script no longer presses Connect.
        NewBoard(true);
    }
    if (due(sc_.inject_disconnect_at, injected_)) {
        Note("a DISCONNECT from the board's address");
        Excuse("a DISCONNECT came from the board's address");
        const Bytes d = wire::BuildDatagram({wire::DISCONNECT, wire::FLAG_NONE, 0}, {});
        trace_.Datagram(now_, TraceWhat::kArrived, Side::kBoard, d);
        PcBefore(PcAction::kReceive);
        const std::vector<Bytes> one{d};
        // Given to the PC directly, so the path cannot lose it and the excuse is certain to have a
        // cause.
        pc_.Receive(one);
        PcAfter();
    }
    if (due(sc_.user_disconnect_at, user_disconnected_)) {
        Note("the user presses Disconnect");
        Excuse("the user disconnected");
        PcBefore(PcAction::kDisconnect);
        pc_.Disconnect();
        PcAfter();
    }
    if (pc_to_board() && due(sc_.cancel_at, cancelled_)) {
        Note("the user cancels the send");
        Excuse("the user cancelled");
        PcBefore(PcAction::kOther);
        // A draw decides whether the connection is kept, so both ways of cancelling are met.
        pc_.Cancel(rng_.Below(2) == 0);
        PcAfter();
    }
    if (pc_to_board() && due(sc_.settings_at, settings_changed_)) {
        Note("the settings change");
        // The new values are stored before SettingsChanged wakes the sender, which would otherwise
        // wake to the old ones.
        if (sc_.new_buffer_size) settings_.buffer_size = *sc_.new_buffer_size;
        if (sc_.new_block_size) settings_.block_size = *sc_.new_block_size;
        if (sc_.new_packet_length) settings_.packet_length = *sc_.new_packet_length;
        PcBefore(PcAction::kOther);
        pc_.SettingsChanged();
        PcAfter();
    }
}

void World::Script() {
    switch (phase_) {
        case Phase::kConnecting:
            if (pc_.link().connected()) {
                if (pc_to_board() && sc_.text_size > 0 && !text_sent_) {
                    Note("the user sends a text");
                    PcBefore(PcAction::kText, false, text_);
                    pc_.SendText(text_);
                    PcAfter();
                    text_sent_ = true;
                    text_deadline_ = now_ + kTextReplyWait;
                    phase_ = Phase::kTextWait;
                    return;
                }
                phase_ = Phase::kTransfer;
                last_progress_ = now_;
                if (pc_to_board()) {
                    Note("the user sends the file");
                    check_.BeginFile(file_, settings_.block_size.load());
                    PcBefore(PcAction::kOther);
                    pc_.StartSend(file_);
                    PcAfter();
                }
                return;
            }
            if (!sc_.board_connects && now_ >= next_connect_) {
                Note("the user presses Connect");
                PcBefore(PcAction::kConnect);
                pc_.Connect();
                PcAfter();
                next_connect_ = now_ + kConnectRetry;
            }
            return;
        case Phase::kTextWait: {
            const bool ended = text_ends_ > 0;
            if (ended || now_ >= text_deadline_) {
                if (!ended) Note("no ACK for the text; the file goes anyway");
                phase_ = Phase::kConnecting;  // sends the file next, if still connected
                Script();
            }
            return;
        }
        case Phase::kTransfer:
        case Phase::kDone:
            return;
    }
}

void World::AfterAction() {
    if (pc_.sending() && !pc_.sender_woken() && pc_.PollSender())
        sender_due_ = now_ + Millis(rng_.Between(0, sc_.sender_latency_max));
    if (pc_to_board() && phase_ == Phase::kTransfer && !pc_.sending() && pc_.outcome()) Finish();
    // A board can finish a short job and disconnect before the script has
    // seen the connection at all (nothing to send): the run is over all the same.
    const bool board_phase = phase_ == Phase::kTransfer || phase_ == Phase::kConnecting;
    if (!pc_to_board() && board_phase && board_->JobComplete() && (!pc_.link().connected() || board_->Finished(now_)))
        Finish();
}

void World::Finish() {
    if (finished_) return;
    finished_ = true;
    phase_ = Phase::kDone;
    result_.outcome = pc_.outcome();
    if (pc_to_board()) {
        const TransferOutcome o = *pc_.outcome();
        Note(std::string("the PC reports: ") + OutcomeName(o));
        if (o == TransferOutcome::kSent) {
            std::vector<std::uint8_t> with_text = text_;
            with_text.insert(with_text.end(), file_.begin(), file_.end());
            const bool copied = to_board_.control_copied() || to_pc_.control_copied();
            if (board_got_ != file_ && board_got_ != with_text && copied && !sc_.board_extensions) {
                // Nothing in a datagram tells one connection's numbers from the
                // next: a late copy of a CONNECT can restart one side while
                // datagrams of the old numbering are still on the way.
                Note("the board lacks data after a copied CONNECT or DISCONNECT: the protocol cannot tell");
                result_.unnoticed_loss = true;
            } else if (board_got_ != file_ && board_got_ != with_text)
                Fail("success reported => the board holds the file byte for byte",
                     "the board holds " + std::to_string(board_got_.size()) + " bytes, the file has " +
                         std::to_string(file_.size()) +
                         (text_.empty() ? "" : " (and the text " + std::to_string(text_.size()) + ")") +
                         (board_got_.size() == file_.size() || board_got_.size() == with_text.size()
                              ? ", and they differ"
                              : ""));
            return;
        }
        const bool connect_fault = to_board_.control_faulted() || to_pc_.control_faulted();
        bool allowed = false;
        if (o == TransferOutcome::kCancelled) allowed = cancelled_;
        if (o == TransferOutcome::kConnectionClosed)
            allowed = injected_ || user_disconnected_ || sc_.board_disconnect_after.has_value() || connect_fault;
        if (o == TransferOutcome::kBoardReconnected) allowed = restarted_ || connect_fault;
        // The board's report counts other bytes than the PC numbered: only after
        // its restart, or a fault on a CONNECT or DISCONNECT.
        if (o == TransferOutcome::kBoardShortWrite) allowed = restarted_ || connect_fault;
        if (o == TransferOutcome::kNotConnected) allowed = connect_fault || injected_ || user_disconnected_;
        if (!allowed)
            Fail("a failure reported => the board restarted or disconnected, or a fault hit a CONNECT/DISCONNECT",
                 std::string("the PC reported ") + OutcomeName(o) + "; what happened: " + ExcuseText());
        return;
    }
    // Board -> PC: everything still queued is saved, then the whole data must be there.
    Saver(true);
    if (!excused() && !result_.violated) {
        const std::size_t chunks = Chunks(0);
        const bool complete =
            board_data_.size() == 1 &&
            (chunks == 0 ? !saved_any_
                         : std::find(position_.begin(), position_.end(), std::make_pair(std::size_t{0}, chunks - 1)) !=
                               position_.end()) &&
            saved_ == chunks;
        if (!complete)
            Fail("board -> PC: the queue holds the board's data in order, no gap, no duplicate",
                 "the board completed its send of " + std::to_string(chunks) + " DATA and the PC saved " +
                     std::to_string(saved_) + " datagrams");
    }
}

// The event loop of the run. Time stands still while anything is due, and the order of things due
// together is drawn, so a seed explores one interleaving that threads and network could produce.
// It ends by Finish, by a violation or when nothing moves any more.
RunResult World::Run() {
    Note("seed " + std::to_string(sc_.seed) + " " + DirectionName(sc_.direction));
    std::uint64_t steps = 0;
    enum class Act : std::uint8_t { kPcReceive, kBoardReceive, kBoardTimer, kSender, kScript, kSaver };
    std::vector<Act> ready;
    while (!finished_ && !result_.violated) {
        ready.clear();
        if (to_pc_.HasDue(now_)) ready.push_back(Act::kPcReceive);
        if (to_board_.HasDue(now_)) ready.push_back(Act::kBoardReceive);
        if (const auto t = NextBoardTimer(); t && *t <= now_) ready.push_back(Act::kBoardTimer);
        if (pc_.sender_woken() && sender_due_ <= now_) ready.push_back(Act::kSender);
        if (ScriptReady()) ready.push_back(Act::kScript);
        if (!pc_to_board() && now_ >= saver_next_) ready.push_back(Act::kSaver);
        if (!ready.empty()) {
            // Catches a run in which actions keep coming due without the clock getting anywhere.
            if (++steps > kStepCap) {
                Fail("the run ends", "more than " + std::to_string(kStepCap) + " steps");
                break;
            }
            switch (ready[rng_.Below(ready.size())]) {
                case Act::kPcReceive:
                    // Garbage slips in ahead of a real batch, so it meets the link in the middle
                    // of a transfer. If it breaks something, Fail keeps that report whatever the
                    // batch then does.
                    if (sc_.garbage_percent > 0 && rng_.Percent(sc_.garbage_percent)) Garbage();
                    PcReceive();
                    break;
                case Act::kBoardReceive:
                    BoardReceive();
                    break;
                case Act::kBoardTimer:
                    BoardTimer();
                    break;
                case Act::kSender:
                    SenderStep();
                    break;
                case Act::kScript:
                    Script();
                    break;
                case Act::kSaver:
                    Saver(false);
                    break;
            }
            // Triggers goes first, so the poll in AfterAction already sees a cancel, a lost link
            // or new settings at the same moment.
            if (!result_.violated) Triggers();
            if (!result_.violated) AfterAction();
            continue;
        }
        // Nothing more at this time: on to the next thing that happens.
        std::optional<Millis> next;
        // Keeps the earliest time offered and passes over sources that have none.
        const auto consider = [&next](std::optional<Millis> t) {
            if (t && (!next || *t < *next)) next = t;
        };
        consider(to_pc_.NextDue());
        consider(to_board_.NextDue());
        consider(NextBoardTimer());
        // These conditions follow the ones that fill ready. A source left out here would let the
        // clock jump past its time or make a live run look stalled.
        if (pc_.sender_woken()) consider(sender_due_);
        if (phase_ == Phase::kConnecting && !sc_.board_connects) consider(next_connect_);
        if (phase_ == Phase::kTextWait) consider(text_deadline_);
        if (!pc_to_board()) consider(saver_next_);
        // No progress for too long while the path delivers: stalled.
        const Millis quiet_since = std::max({last_progress_, to_board_.delivers_from(), to_pc_.delivers_from()});
        const Millis stall_at = quiet_since + kStallLimit;
        // Either nothing is left to happen or the next thing lies past the limit. Timers and saver
        // visits alone do not count as progress, so a link that only repeats itself ends here too.
        if (!next || *next > stall_at) {
            now_ = std::max(now_, stall_at);
            // An excused run may stop short without a violation; it breaks off here and does not
            // pass through Finish.
            if (excused()) {
                Note("nothing moves any more; " + ExcuseText());
                break;
            }
            Fail("no stall: the transfer makes progress while the path delivers",
                 std::string("nothing moved for ") + std::to_string(kStallLimit.count() / 1000) +
                     " s of virtual time; the board holds " + std::to_string(board_got_.size()) + " bytes, the PC " +
                     (pc_.sending()            ? "still sends"
                      : pc_.link().connected() ? "is connected"
                                               : "is not connected") +
                     ", outcome " + OutcomeText(pc_.outcome()));
            break;
        }
        now_ = std::max(now_, *next);
        if (now_ > kVirtualCap) {
            Fail("the run ends", "virtual time ran past its cap");
            break;
        }
    }
    result_.excused = excused();
    result_.end = now_;
    result_.steps = steps;
    // A run that broke off did not pass through Finish, so the outcome is fetched here if the PC
    // has one.
    if (!result_.outcome) result_.outcome = pc_.outcome();
    return result_;
}

}  // namespace

// Each call builds a new World, so runs share no state and the same scenario gives the same result
// again.
RunResult RunSeed(const Scenario& scenario, const RunOptions& options) {
    World world(scenario, options);
    return world.Run();
}

}  // namespace sim
