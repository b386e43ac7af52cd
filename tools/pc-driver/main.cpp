// pc-driver: the program's core without a window. It owns what the main window
// owns (settings, UDP endpoint, link state, receiver thread), runs the same
// handlers and workers, prints every history line to stdout, and performs the
// actions of its command line in order. Tests and benchmarks use it as the PC.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/history_line.h"
#include "common/settings.h"
#include "common/worker.h"
#include "queue/queue_saver.h"
#include "reliable/connection_control.h"
#include "reliable/link_state.h"
#include "reliable/receiver.h"
#include "reliable/reliable_file_sender.h"
#include "reliable/texts.h"
#include "reliable/wire.h"
#include "socket/datagram_sink.h"
#include "socket/udp_endpoint.h"
#include "transfer/plain_file_sender.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kExitOk = 0;
constexpr int kExitFail = 1;
constexpr int kExitUsage = 2;
// Nothing in the receiver signals a queued plain datagram, so a wait for queue
// bytes also looks again at this interval.
constexpr std::chrono::milliseconds kQueueRecheck{5};
// How long --connect and --disconnect wait for the answer before they press
// the button again, as a user would after a lost datagram.
constexpr std::chrono::seconds kButtonRepeat{1};

constexpr char kSentPrefix[] = "Soubor odeslán za ";
constexpr char kPlainCancelled[] = "Přenos zrušen!";
constexpr char kSaved[] = "Soubor uložen.";

const char kUsage[] = R"(Usage: pc-driver --target ADDRESS [SETTING]... ACTION...
Runs the PC side of fpga-komunikace without a window and performs the
actions in the order given. Prints every history line (time stamp, "> ",
text) to stdout, then one summary line:
  pc-driver: result=ok|fail [reason=...] connected=0|1 pc_datagrams=N
  queue_datagrams=N queue_bytes=N elapsed_ms=N
Exit status: 0 every action succeeded, 1 one failed or timed out, 2 bad
command line or the socket could not be opened.

Settings (the nine of config.cfg; defaults as the program's):
  --target ADDRESS        the board's address (required; no default target)
  --port N                UDP port on both sides (default 32222)
  --mode plain|reliable   transfer mode (default reliable)
  --packet-length N       bytes per datagram (default 850)
  --buffer-size W         reliable window in packets (default 10)
  --block-size B          packets per acknowledged block (default 5)
  --queue-size Q          receive queue capacity in datagrams (default 10000)
  --delay MS              pause after each plain datagram (default 0)
  --text                  save the queue in the text form (LF as CR LF)

Actions:
  --connect               the connect button; waits until connected, pressing
                          it again every second as a user would (the PC
                          itself never repeats a request)
  --wait-connected        waits until connected (the board opens it)
  --disconnect            the disconnect button; waits until disconnected,
                          pressing it again every second
  --wait-disconnected     waits until not connected (the board closes it)
  --send FILE             the send button with FILE selected; waits until the
                          sender ends, ok when it reports the file sent
  --cancel-after-ms MS    the next --send is cancelled MS after its start
  --cancel-after-datagrams N
                          the next --send is cancelled once it has sent N
                          datagrams; a cancelled send is ok when the sender
                          reports the cancel
  --expect-queue-bytes N  waits until the receive queue holds N payload bytes
                          (or the board disconnects); ok when exactly N
  --save FILE             saves the queue to FILE; waits until the save ends
  --hold                  waits until standard input reaches its end

Other:
  --timeout S             the whole run's limit in seconds (default 60)
  --verbose               print every datagram the PC sends
  --single-receive        the receiver takes one datagram per system call and
                          per lock hold, as before it took batches (benchmarks)
  -h, --help              show this help
At the end the driver shuts down as the window does: a DISCONNECT when
connected, then the threads stop and the socket closes.
)";

long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// One counter that every observable event bumps; waiters re-check their
// condition after each bump. Notify may be called with link_lock held, so a
// waiter never holds m_ while it evaluates a condition that takes link_lock.
class Events {
public:
    void Notify() {
        {
            std::lock_guard lock(m_);
            ++count_;
        }
        cv_.notify_all();
    }

    // True once `done` holds; false when `deadline` passes first.
    bool WaitUntil(Clock::time_point deadline, const std::function<bool()>& done,
                   std::optional<std::chrono::milliseconds> recheck = std::nullopt) {
        for (;;) {
            std::uint64_t seen;
            {
                std::lock_guard lock(m_);
                seen = count_;
            }
            if (done()) return true;
            const auto now = Clock::now();
            if (now >= deadline) return false;
            auto until = deadline;
            if (recheck && now + *recheck < until) until = now + *recheck;
            std::unique_lock lock(m_);
            cv_.wait_until(lock, until, [&] { return count_ != seen; });
        }
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::uint64_t count_ = 0;
};

const char* TypeName(std::uint8_t type) {
    const char* name = wire::TypeName(type);
    return name != nullptr ? name : "?";
}

// The endpoint's sink with a count of what went out, for the summary, the
// cancel trigger and --verbose. Waking the driver for every datagram would cost
// the sender as much as the send itself, so it wakes only when the count reaches
// `notify_at` (the cancel trigger), if one is given.
class CountingSink : public DatagramSink {
public:
    CountingSink(DatagramSink& next, Events& events, bool verbose, bool secure,
                 std::optional<std::uint64_t> notify_at = std::nullopt)
        : next_(next), events_(events), verbose_(verbose), secure_(secure), notify_at_(notify_at) {}
    ssize_t Send(const void* data, std::size_t len) override {
        const ssize_t sent = next_.Send(data, len);
        const std::uint64_t sent_so_far = ++count_;
        if (verbose_) Print(data, len);
        if (notify_at_ && sent_so_far == *notify_at_) events_.Notify();
        return sent;
    }
    // Batches pass through whole, so the endpoint still sends them in one call.
    std::size_t SendBatch(std::span<const OutgoingDatagram> batch) override {
        const std::size_t sent = next_.SendBatch(batch);
        const std::uint64_t before = count_.fetch_add(batch.size());
        if (verbose_)
            for (const OutgoingDatagram& d : batch) Print(d.data, d.len);
        if (notify_at_ && before < *notify_at_ && before + batch.size() >= *notify_at_) events_.Notify();
        return sent;
    }
    bool SendsBatchesAtOnce() const override { return next_.SendsBatchesAtOnce(); }
    std::uint64_t count() const { return count_.load(); }

private:
    void Print(const void* data, std::size_t len) {
        const auto* b = static_cast<const std::uint8_t*>(data);
        if (secure_ && len >= wire::kHeaderSize)
            std::printf("pc-driver: sent %s flag %u seq %u, %zu bytes\n", TypeName(b[0]), b[1], (b[2] << 8) | b[3],
                        len);
        else
            std::printf("pc-driver: sent %zu bytes\n", len);
    }

    DatagramSink& next_;
    Events& events_;
    const bool verbose_;
    const bool secure_;
    const std::optional<std::uint64_t> notify_at_;
    std::atomic<std::uint64_t> count_{0};
};

struct Action {
    enum Kind {
        kConnect,
        kWaitConnected,
        kDisconnect,
        kWaitDisconnected,
        kSend,
        kExpectQueueBytes,
        kSave,
        kHold
    } kind = kConnect;
    std::string arg;
    long long number = 0;
    std::optional<long long> cancel_after_ms;
    std::optional<long long> cancel_after_datagrams;
};

Action Act(Action::Kind kind, std::string arg = {}) {
    Action a;
    a.kind = kind;
    a.arg = std::move(arg);
    return a;
}

const char* ActionName(Action::Kind kind) {
    switch (kind) {
        case Action::kConnect:
            return "connect";
        case Action::kWaitConnected:
            return "wait-connected";
        case Action::kDisconnect:
            return "disconnect";
        case Action::kWaitDisconnected:
            return "wait-disconnected";
        case Action::kSend:
            return "send";
        case Action::kExpectQueueBytes:
            return "expect-queue-bytes";
        case Action::kSave:
            return "save";
        case Action::kHold:
            return "hold";
    }
    return "?";
}

struct Options {
    bool secure = true;
    std::string target;
    long long port = 32222;
    long long packet_length = 850, buffer_size = 10, block_size = 5, queue_size = 10000, delay_ms = 0;
    bool as_text = false;
    double timeout_s = 60;
    bool verbose = false;
    bool single_receive = false;
    std::vector<Action> actions;
};

int UsageError(const std::string& text) {
    std::fprintf(stderr, "pc-driver: %s\nTry 'pc-driver --help'.\n", text.c_str());
    return kExitUsage;
}

bool ParseNumber(const char* text, long long& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtoll(text, &end, 10);
    return errno == 0 && end != text && *end == '\0';
}

// Returns kExitOk, or the exit status to leave with (help or a usage error).
std::optional<int> ParseOptions(int argc, char** argv, Options& o) {
    std::optional<long long> cancel_ms, cancel_datagrams;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        }
        auto value = [&](const char*& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        auto number = [&](long long& out) {
            const char* v = nullptr;
            return value(v) && ParseNumber(v, out);
        };
        const char* text = nullptr;
        long long n = 0;
        if (a == "--target") {
            if (!value(text)) return UsageError("--target needs an address");
            o.target = text;
        } else if (a == "--mode") {
            if (!value(text) || (std::strcmp(text, "plain") != 0 && std::strcmp(text, "reliable") != 0))
                return UsageError("--mode is plain or reliable");
            o.secure = std::strcmp(text, "reliable") == 0;
        } else if (a == "--port" || a == "--packet-length" || a == "--buffer-size" || a == "--block-size" ||
                   a == "--queue-size" || a == "--delay") {
            if (!number(n)) return UsageError(a + " needs a whole number");
            if (a == "--port") o.port = n;
            if (a == "--packet-length") o.packet_length = n;
            if (a == "--buffer-size") o.buffer_size = n;
            if (a == "--block-size") o.block_size = n;
            if (a == "--queue-size") o.queue_size = n;
            if (a == "--delay") o.delay_ms = n;
        } else if (a == "--text") {
            o.as_text = true;
        } else if (a == "--timeout") {
            if (!value(text)) return UsageError("--timeout needs seconds");
            o.timeout_s = std::atof(text);
            if (o.timeout_s <= 0) return UsageError("--timeout must be positive");
        } else if (a == "--verbose") {
            o.verbose = true;
        } else if (a == "--single-receive") {
            o.single_receive = true;
        } else if (a == "--connect") {
            o.actions.push_back(Act(Action::kConnect));
        } else if (a == "--wait-connected" || a == "--wait-connected-by-board") {
            o.actions.push_back(Act(Action::kWaitConnected));
        } else if (a == "--disconnect") {
            o.actions.push_back(Act(Action::kDisconnect));
        } else if (a == "--wait-disconnected") {
            o.actions.push_back(Act(Action::kWaitDisconnected));
        } else if (a == "--hold") {
            o.actions.push_back(Act(Action::kHold));
        } else if (a == "--send" || a == "--save") {
            if (!value(text)) return UsageError(a + " needs a file");
            Action act = Act(a == "--send" ? Action::kSend : Action::kSave, text);
            if (act.kind == Action::kSend) {
                act.cancel_after_ms = cancel_ms;
                act.cancel_after_datagrams = cancel_datagrams;
                cancel_ms.reset();
                cancel_datagrams.reset();
            }
            o.actions.push_back(act);
        } else if (a == "--cancel-after-ms") {
            if (!number(n) || n < 0) return UsageError(a + " needs milliseconds");
            cancel_ms = n;
        } else if (a == "--cancel-after-datagrams") {
            if (!number(n) || n < 1) return UsageError(a + " needs a count of at least 1");
            cancel_datagrams = n;
        } else if (a == "--expect-queue-bytes") {
            if (!number(n) || n < 0) return UsageError(a + " needs a byte count");
            Action act = Act(Action::kExpectQueueBytes);
            act.number = n;
            o.actions.push_back(act);
        } else {
            return UsageError("unknown option '" + a + "'");
        }
    }
    if (o.target.empty()) return UsageError("--target ADDRESS is required");
    if (cancel_ms || cancel_datagrams) return UsageError("a cancel option must come before its --send");
    return std::nullopt;
}

class Driver {
public:
    explicit Driver(const Options& o) : o_(o), sink_(endpoint_sink_, events_, o.verbose, o.secure) {
        SetDefaultSettings(settings_);
        settings_.secure_mode = o.secure;
        settings_.target_ip = o.target;
        settings_.port = static_cast<std::int32_t>(o.port);
        settings_.packet_length = static_cast<std::int32_t>(o.packet_length);
        settings_.buffer_size = static_cast<std::int32_t>(o.buffer_size);
        settings_.block_size = static_cast<std::int32_t>(o.block_size);
        settings_.queue_size = static_cast<std::int32_t>(o.queue_size);
        settings_.packet_delay = static_cast<std::int32_t>(o.delay_ms);
        settings_.save_as_text = o.as_text;
        deadline_ = start_ + std::chrono::milliseconds(static_cast<long long>(o.timeout_s * 1000));
    }

    int Run();

private:
    // The window's log: one stamped line to stdout. `last` keeps the worker's latest text.
    void AddHistoryLine(const std::string& text, std::string* last = nullptr) {
        {
            std::lock_guard lock(lines_m_);
            std::printf("%s\n", HistoryLine(CurrentTimeStamp(time_format_), text).c_str());
            std::fflush(stdout);
            if (last) *last = text;
            if (text == link_text::kConnectedByBoard || text == link_text::kConnectedByPc) log_connected_ = true;
            if (text == link_text::kDisconnectedByBoard || text == link_text::kDisconnectedByPc) {
                disconnect_seen_ = true;
                log_connected_ = false;
            }
        }
        events_.Notify();
    }
    WorkerEnv Env(std::string* last) {
        return {&gui_, [this, last](const std::string& text) { AddHistoryLine(text, last); }};
    }
    std::string Last(const std::string& last) {
        std::lock_guard lock(lines_m_);
        return last;
    }
    bool Fail(const std::string& reason) {
        reason_ = reason;
        return false;
    }

    bool Perform(const Action& a);
    // Presses a button, then again every kButtonRepeat until `done` holds or the run's time is up.
    bool PressUntil(const std::function<void()>& press, const std::function<bool()>& done) {
        for (;;) {
            press();
            const auto next = std::min(deadline_, Clock::now() + kButtonRepeat);
            if (events_.WaitUntil(next, done)) return true;
            if (Clock::now() >= deadline_) return false;
        }
    }
    bool Send(const Action& a);
    bool ExpectQueueBytes(std::size_t n);
    bool Hold();
    void Shutdown();
    // The receiver logs right after it changes the connection, so a wait that
    // also asks for the line ends with the line written, not lost at shutdown.
    bool Connected() {
        std::lock_guard lock(lines_m_);
        return link_.connected && log_connected_;
    }
    bool Disconnected() {
        std::lock_guard lock(lines_m_);
        return !link_.connected && !log_connected_;
    }
    std::size_t QueueBytes() {
        std::lock_guard lock(link_.link_lock);
        return link_.receive_queue.bytes();
    }

    const Options& o_;
    const Clock::time_point start_ = Clock::now();
    Clock::time_point deadline_;
    Settings settings_;
    TimeFormat time_format_;  // H:mm:ss: the driver's output needs no locale
    Events events_;
    GuiCaller gui_;  // no GUI thread: workers' calls run at once, one at a time
    UdpEndpoint endpoint_{[this](const std::string& text) { AddHistoryLine(text); }};
    EndpointSink endpoint_sink_{endpoint_};
    CountingSink sink_;
    LinkState link_;
    std::unique_ptr<Receiver> receiver_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::mutex lines_m_;
    bool disconnect_seen_ = false;  // guarded by lines_m_, as is the next
    bool log_connected_ = false;    // the history's last word on the connection
    std::string reason_;
};

int Driver::Run() {
    const int opened = endpoint_.InitSocket(settings_);
    AddHistoryLine(opened == 0 ? "Inicializace programu proběhla úspěšně."
                               : "Chyba! Nepodařilo se inicializovat sockety.");
    if (opened != 0 || endpoint_.peer_ip() == 0) {
        if (endpoint_.peer_ip() == 0) std::fprintf(stderr, "pc-driver: cannot resolve '%s'\n", o_.target.c_str());
        return kExitUsage;
    }
    receiver_ = std::make_unique<Receiver>(Env(nullptr), settings_, endpoint_, sink_, link_, [](bool, bool) {});
    receiver_->ReceiveOneAtATime(o_.single_receive);
    receiver_->Start();

    bool ok = true;
    for (const Action& a : o_.actions) {
        const auto t = Clock::now();
        ok = Perform(a);
        std::printf("pc-driver: %s %s %lldms\n", ActionName(a.kind), ok ? "ok" : "fail", MsSince(t));
        if (!ok) break;
    }
    std::size_t datagrams, bytes;
    {
        std::lock_guard lock(link_.link_lock);
        datagrams = link_.receive_queue.count();
        bytes = link_.receive_queue.bytes();
    }
    const bool connected = link_.connected;
    Shutdown();
    std::printf(
        "pc-driver: result=%s%s connected=%d pc_datagrams=%llu queue_datagrams=%zu queue_bytes=%zu "
        "elapsed_ms=%lld\n",
        ok ? "ok" : "fail", ok ? "" : (" reason=" + reason_).c_str(), connected ? 1 : 0,
        static_cast<unsigned long long>(sink_.count()), datagrams, bytes, MsSince(start_));
    std::fflush(stdout);
    return ok ? kExitOk : kExitFail;
}

bool Driver::Perform(const Action& a) {
    switch (a.kind) {
        case Action::kConnect:
            return PressUntil([this] { RequestConnection(link_, sink_); }, [this] { return Connected(); }) ||
                   Fail("not-connected");
        case Action::kWaitConnected:
            return events_.WaitUntil(deadline_, [this] { return Connected(); }) || Fail("not-connected");
        case Action::kDisconnect:
            return PressUntil([this] { RequestDisconnection(link_, sink_); }, [this] { return Disconnected(); }) ||
                   Fail("still-connected");
        case Action::kWaitDisconnected:
            return events_.WaitUntil(deadline_, [this] { return Disconnected(); }) || Fail("still-connected");
        case Action::kSend:
            return Send(a);
        case Action::kExpectQueueBytes:
            return ExpectQueueBytes(static_cast<std::size_t>(a.number));
        case Action::kSave: {
            std::string last;
            auto saver = std::make_unique<QueueSaver>(Env(&last), link_, a.arg, settings_.save_as_text.load());
            QueueSaver* s = saver.get();
            workers_.push_back(std::move(saver));
            s->Start([this](Worker*) { events_.Notify(); });
            if (!events_.WaitUntil(deadline_, [s] { return s->Finished(); })) return Fail("save-timeout");
            s->Join();
            return Last(last) == kSaved || Fail("save-failed");
        }
        case Action::kHold:
            return Hold();
    }
    return false;
}

bool Driver::Send(const Action& a) {
    std::string last;
    Events& events = events_;
    // The sender's own datagrams, counted apart for the cancel trigger.
    std::optional<std::uint64_t> notify_at;
    if (a.cancel_after_datagrams) notify_at = static_cast<std::uint64_t>(std::max(0LL, *a.cancel_after_datagrams));
    CountingSink sender_sink(sink_, events, false, o_.secure, notify_at);
    std::unique_ptr<Worker> worker;
    ReliableFileSender* reliable = nullptr;
    if (o_.secure) {
        auto s = std::make_unique<ReliableFileSender>(Env(&last), settings_, sender_sink, link_, a.arg);
        reliable = s.get();
        worker = std::move(s);
    } else {
        worker = std::make_unique<PlainFileSender>(Env(&last), settings_, sender_sink, a.arg);
    }
    Worker* w = worker.get();
    const auto started = Clock::now();
    w->Start([&events](Worker*) { events.Notify(); });

    bool cancelled = false;
    if (a.cancel_after_ms || a.cancel_after_datagrams) {
        auto cancel_at = deadline_;
        if (a.cancel_after_ms) cancel_at = std::min(cancel_at, started + std::chrono::milliseconds(*a.cancel_after_ms));
        const auto due = [&] {
            return w->Finished() || (a.cancel_after_datagrams &&
                                     sender_sink.count() >= static_cast<std::uint64_t>(*a.cancel_after_datagrams));
        };
        events_.WaitUntil(cancel_at, due);
        if (!w->Finished()) {
            std::printf("pc-driver: cancel after %llu datagrams, %lldms\n",
                        static_cast<unsigned long long>(sender_sink.count()), MsSince(started));
            // What the cancel button does.
            if (reliable) {
                CancelReliableTransfer(link_, reliable);
                std::lock_guard lock(lines_m_);
                log_connected_ = false;  // dropped without a line
            } else
                w->Terminate();
            cancelled = true;
        }
    }
    const bool ended = events_.WaitUntil(deadline_, [w] { return w->Finished(); });
    if (!ended) w->Terminate();
    w->Join();
    const std::string text = Last(last);
    if (!ended) return Fail("send-timeout");
    if (cancelled) return text == (reliable ? link_text::kSendFailed : kPlainCancelled) || Fail("cancel-not-reported");
    if (text.rfind(kSentPrefix, 0) == 0) return true;
    // A plain empty file has no end line: the start line is its last word.
    if (!reliable && text.rfind(link_text::kSendingPrefix, 0) == 0) return true;
    return Fail("send-failed");
}

bool Driver::ExpectQueueBytes(std::size_t n) {
    const bool ended = events_.WaitUntil(
        deadline_,
        [&] {
            if (QueueBytes() >= n) return true;
            // After the board's disconnect nothing more is queued in reliable mode.
            std::lock_guard lock(lines_m_);
            return o_.secure && disconnect_seen_ && !link_.connected;
        },
        kQueueRecheck);
    std::size_t have, datagrams;
    {
        std::lock_guard lock(link_.link_lock);
        have = link_.receive_queue.bytes();
        datagrams = link_.receive_queue.count();
    }
    std::printf("pc-driver: queue holds %zu bytes in %zu datagrams\n", have, datagrams);
    if (!ended) return Fail("queue-timeout");
    return have == n || Fail("queue-bytes-" + std::to_string(have));
}

bool Driver::Hold() {
    char buf[256];
    for (;;) {
        const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        if (left <= 0) return Fail("hold-timeout");
        pollfd p{STDIN_FILENO, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
        if (r < 0 && errno != EINTR) return Fail("stdin");
        if (r <= 0) continue;
        const ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
}

void Driver::Shutdown() {
    // The window's ShutDown, in its order.
    DisconnectAtShutdown(link_, sink_);
    gui_.Close();
    if (receiver_) receiver_->Stop();
    for (auto& w : workers_) {
        w->Terminate();
        w->Join();
    }
    workers_.clear();
    receiver_.reset();
    endpoint_.CloseAll();
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (const auto status = ParseOptions(argc, argv, o)) return *status;
    if (o.port < 1 || o.port > 65535) return UsageError("--port must lie between 1 and 65535");
    Driver driver(o);
    return driver.Run();
}
