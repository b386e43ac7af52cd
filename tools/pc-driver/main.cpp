// pc-driver: the program's core without a window, as a script runner. The core
// is fpga-komunikace-cli's LinkSession (what the main window owns: settings,
// UDP endpoint, link state, receiver thread, senders, saver); this file only
// reads the actions of its command line, performs them in order on the
// session, and prints every history line and one result line to stdout.
// Tests and benchmarks use it as the PC.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/settings.h"
#include "link_session.h"
#include "terminal_output.h"

namespace {

using Clock = CliClock;

constexpr int kExitOk = 0;
constexpr int kExitFail = 1;
constexpr int kExitUsage = 2;
// How long --connect and --disconnect wait for the answer before they press
// the button again, as a user would after a lost datagram.
constexpr std::chrono::seconds kButtonRepeat{1};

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
  --no-segment-offload    a plain send without a pause goes out as one datagram
                          per message, never as a batch the kernel cuts
                          (benchmarks)
  -h, --help              show this help
At the end the driver shuts down as the window does: a DISCONNECT when
connected, then the threads stop and the socket closes.
)";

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
    bool no_segment_offload = false;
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
        } else if (a == "--no-segment-offload") {
            o.no_segment_offload = true;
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

long long Ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

long long MsSince(Clock::time_point t) { return Ms(Clock::now() - t); }

LinkSessionOptions SessionOptions(const Options& o) {
    LinkSessionOptions s;
    s.log_start = true;  // the first line a caller waits for
    s.single_receive = o.single_receive;
    s.no_segment_offload = o.no_segment_offload;
    if (o.verbose) {
        const bool secure = o.secure;
        s.on_sent = [secure](const SentDatagram& d) {
            std::printf("pc-driver: %s\n", SentDatagramText(d, secure).c_str());
        };
    }
    for (const Action& a : o.actions) s.count_file_datagrams |= a.cancel_after_datagrams.has_value();
    return s;
}

class Driver {
public:
    explicit Driver(const Options& o) : o_(o), session_(settings_, out_, SessionOptions(o)) {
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
    bool Fail(const std::string& reason) {
        reason_ = reason;
        return false;
    }
    bool Perform(const Action& a);
    bool Send(const Action& a);
    bool ExpectQueueBytes(std::uint64_t n);
    bool Save(const Action& a);
    bool Hold();

    const Options& o_;
    const Clock::time_point start_ = Clock::now();
    Clock::time_point deadline_;
    Settings settings_;  // filled in before the session opens
    TerminalOutput out_{/*log=*/true, /*progress=*/false, stdout};
    LinkSession session_;
    std::string reason_;
};

int Driver::Run() {
    std::string error;
    bool unresolved = false;
    if (!session_.Open(error, unresolved)) {
        if (unresolved) std::fprintf(stderr, "pc-driver: cannot resolve '%s'\n", o_.target.c_str());
        return kExitUsage;
    }
    bool ok = true;
    for (const Action& a : o_.actions) {
        const auto t = Clock::now();
        ok = Perform(a);
        std::printf("pc-driver: %s %s %lldms\n", ActionName(a.kind), ok ? "ok" : "fail", MsSince(t));
        std::fflush(stdout);
        if (!ok) break;
    }
    const QueueFill queue = session_.queue_fill();
    const bool connected = session_.connected();
    session_.Shutdown();
    std::printf(
        "pc-driver: result=%s%s connected=%d pc_datagrams=%llu queue_datagrams=%llu queue_bytes=%llu "
        "elapsed_ms=%lld\n",
        ok ? "ok" : "fail", ok ? "" : (" reason=" + reason_).c_str(), connected ? 1 : 0,
        static_cast<unsigned long long>(session_.datagrams_sent()), static_cast<unsigned long long>(queue.datagrams),
        static_cast<unsigned long long>(queue.bytes), MsSince(start_));
    std::fflush(stdout);
    return ok ? kExitOk : kExitFail;
}

bool Driver::Perform(const Action& a) {
    switch (a.kind) {
        case Action::kConnect:
            return session_.Connect(deadline_, kButtonRepeat) || Fail("not-connected");
        case Action::kWaitConnected:
            return session_.WaitConnected(deadline_) || Fail("not-connected");
        case Action::kDisconnect:
            return session_.Disconnect(deadline_, kButtonRepeat) || Fail("still-connected");
        case Action::kWaitDisconnected:
            return session_.WaitDisconnected(deadline_) || Fail("still-connected");
        case Action::kSend:
            return Send(a);
        case Action::kExpectQueueBytes:
            return ExpectQueueBytes(static_cast<std::uint64_t>(a.number));
        case Action::kSave:
            return Save(a);
        case Action::kHold:
            return Hold();
    }
    return false;
}

bool Driver::Send(const Action& a) {
    SendCancel cancel;
    if (a.cancel_after_ms) cancel.after = std::chrono::milliseconds(*a.cancel_after_ms);
    if (a.cancel_after_datagrams) cancel.after_datagrams = static_cast<std::uint64_t>(*a.cancel_after_datagrams);
    cancel.on_cancel = [](std::uint64_t datagrams, Clock::duration since_start) {
        std::printf("pc-driver: cancel after %llu datagrams, %lldms\n", static_cast<unsigned long long>(datagrams),
                    Ms(since_start));
    };
    const SendResult r = session_.SendFile(a.arg, deadline_, cancel);
    if (r.timed_out) return Fail("send-timeout");
    if (r.cancelled) return r.cancel_reported() || Fail("cancel-not-reported");
    return r.sent() || Fail("send-failed");
}

bool Driver::ExpectQueueBytes(std::uint64_t n) {
    ReceiveGoal goal;
    goal.bytes = n;
    const ReceiveResult r = session_.Receive(goal, deadline_);
    std::printf("pc-driver: queue holds %llu bytes in %llu datagrams\n", static_cast<unsigned long long>(r.bytes),
                static_cast<unsigned long long>(r.datagrams));
    if (!r.goal_reached && !r.disconnected) return Fail("queue-timeout");
    return r.bytes == n || Fail("queue-bytes-" + std::to_string(r.bytes));
}

bool Driver::Save(const Action& a) {
    std::string why;
    if (session_.Save(a.arg, settings_.save_as_text.load(), deadline_, why)) return true;
    return Fail(why == "save-timeout" ? why : "save-failed");
}

bool Driver::Hold() {
    char buf[256];
    for (;;) {
        const long long left = Ms(deadline_ - Clock::now());
        if (left <= 0) return Fail("hold-timeout");
        pollfd p{STDIN_FILENO, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
        if (r < 0 && errno != EINTR) return Fail("stdin");
        if (r <= 0) continue;
        const ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (const auto status = ParseOptions(argc, argv, o)) return *status;
    if (o.port < 1 || o.port > 65535) return UsageError("--port must lie between 1 and 65535");
    Driver driver(o);
    return driver.Run();
}
