// pc-driver: the program's core without a window, as a script runner. The core
// is fpga-komunikace-cli's LinkSession (what the main window owns: settings,
// UDP endpoint, link state, receiver thread, senders, saver); this file only
// reads the actions of its command line, performs them in order on the
// session, and prints every history line and one result line to stdout.
// Tests and benchmarks use it as the PC.
#include <poll.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/setting_table.h"
#include "common/settings.h"
#include "link_session.h"
#include "setting_options.h"
#include "socket/udp_endpoint.h"
#include "terminal_output.h"

namespace {

using Clock = CliClock;

constexpr int kExitOk = 0;
constexpr int kExitFail = 1;
constexpr int kExitUsage = 2;
// How long --connect and --disconnect wait for the answer before they press
// the button again, as a user would after a lost datagram: the command line's
// interval (see RequestRepeatInterval), as the script has no reply time-out.
const CliClock::duration kButtonRepeat = RequestRepeatInterval(0);

// The summary format described here is produced by Driver::Run, so the two have to change
// together. The reason field is present only after a failure.
const char kDescription[] = R"(Runs the PC side of fpga-komunikace without a window and performs the
actions in the order given. Prints every history line (time stamp, "> ",
text) to stdout, then one summary line:
  pc-driver: result=ok|fail [reason=...] connected=0|1 pc_datagrams=N
  queue_datagrams=N queue_bytes=N elapsed_ms=N
or, with --json, one JSON object with the same fields.
Exit status: 0 every action succeeded, 1 one failed or timed out, 2 bad
command line or the socket could not be opened.
At the end the driver shuts down as the window does: a DISCONNECT when
connected, then the threads stop and the socket closes.)";

// One step of the script. Which fields count depends on the kind: arg is the file of kSend and
// kSave, number belongs to kExpectQueueBytes, and the two cancel limits belong to kSend.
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
    std::string arg{};
    std::uint64_t number = 0;
    // Optional rather than 0 for "none", because 0 ms is accepted as a real limit.
    std::optional<std::uint64_t> cancel_after_ms{};
    std::optional<std::uint64_t> cancel_after_datagrams{};
};

// These names begin the result line of each action, so scripts may depend on them. An action given
// as --wait-connected-by-board is printed as "wait-connected", since both spellings share one
// kind.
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
    // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
    // when a new kind is not handled.
    return "?";
}

struct Options {
    Settings settings;  // the program's defaults, then the options on top
    // Collected during parsing and laid over the defaults in settings afterwards, in ParseOptions.
    SettingOverrides overrides;
    // Can only switch the text form on; false leaves the setting as the defaults and overrides
    // made it.
    bool save_as_text = false;
    double timeout_s = 60;
    bool verbose = false;
    bool single_receive = false;
    bool no_segment_offload = false;
    bool json = false;
    std::vector<Action> actions;
};

int UsageError(const std::string& text) {
    std::fprintf(stderr, "pc-driver: %s\nTry 'pc-driver --help'.\n", text.c_str());
    return kExitUsage;
}

// The settings as options (from the setting table), each starting from the
// program's own default; the target has none here, so it must be given.
void AddSettings(CLI::App& app, Options& o) {
    const std::string group = "Settings (defaults as the program's)";
    cli::AddSettingOptions(app, o.overrides, group, /*show_defaults=*/true);
    // Finds the option by name, so AddSettingOptions has to have run; CLI11 throws if the option
    // does not exist.
    CLI::Option* target = app.get_option("--target");
    target->required()->default_str("")->description(target->get_description() + " (required; no default target)");
    app.add_flag_function(
           "--text", [&o](std::int64_t) { o.save_as_text = true; }, "save the queue in the text form (LF as CR LF)")
        ->group(group);
}

// The actions: each is added to the list as it is read, so they run in the command line's order.
void AddActions(CLI::App& app, Options& o, std::optional<std::uint64_t>& cancel_ms,
                std::optional<std::uint64_t>& cancel_datagrams) {
    const char* group = "Actions (performed in the order given)";
    // trigger_on_parse runs the callback as each occurrence is read; otherwise CLI11 would run the
    // callbacks after parsing, not in the order typed. So "--connect --send a --disconnect" gives
    // three actions in just that order. The callback copies kind, as the parameter is gone by the
    // time parsing starts.
    const auto action = [&](const char* name, Action::Kind kind, const char* what) {
        app.add_flag_function(
               name, [&o, kind](std::int64_t) { o.actions.push_back(Action{.kind = kind}); }, what)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
            ->trigger_on_parse()
            ->group(group);
    };
    action("--connect", Action::kConnect,
           "the connect button; waits until connected, pressing it again every second as a user would");
    action("--wait-connected,--wait-connected-by-board", Action::kWaitConnected,
           "waits until connected (the board opens it)");
    action("--disconnect", Action::kDisconnect, "the disconnect button; waits until disconnected");
    action("--wait-disconnected", Action::kWaitDisconnected, "waits until not connected (the board closes it)");
    action("--hold", Action::kHold, "waits until standard input reaches its end");
    // The callback refers to the pending cancel values, which are locals of ParseOptions; that
    // works because it runs inside app.parse, while they still exist.
    app.add_option_function<std::string>(
           "--send",
           [&](const std::string& file) {
               // exchange takes the pending limits and empties them, so they apply to one send.
               // With "--cancel-after-ms 50 --send a --send b" only a is cancelled.
               o.actions.push_back(Action{.kind = Action::kSend,
                                          .arg = file,
                                          .cancel_after_ms = std::exchange(cancel_ms, std::nullopt),
                                          .cancel_after_datagrams = std::exchange(cancel_datagrams, std::nullopt)});
           },
           "the send button with FILE selected; ok when the file was sent")
        ->type_name("FILE")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->trigger_on_parse()
        ->group(group);
    // Adds no action; it stores a limit that the next --send picks up. Given twice before one
    // send, the later value replaces the earlier.
    app.add_option_function<std::uint64_t>(
           "--cancel-after-ms", [&](std::uint64_t ms) { cancel_ms = ms; },
           "the next --send is cancelled MS after its start")
        ->type_name("MS")
        ->trigger_on_parse()
        ->group(group);
    // May be combined with --cancel-after-ms for the same send, as each limit is stored on its
    // own. Here 0 is refused as a usage error.
    app.add_option_function<std::uint64_t>(
           "--cancel-after-datagrams", [&](std::uint64_t n) { cancel_datagrams = n; },
           "the next --send is cancelled once N of its datagrams went out; a cancelled send is ok when the "
           "sender reports the cancel")
        ->type_name("N")
        ->check(CLI::PositiveNumber)
        ->trigger_on_parse()
        ->group(group);
    // Appended like the other actions, so it can be repeated with growing numbers between sends to
    // check the queue step by step.
    app.add_option_function<std::uint64_t>(
           "--expect-queue-bytes",
           [&o](std::uint64_t n) { o.actions.push_back(Action{.kind = Action::kExpectQueueBytes, .number = n}); },
           "waits until the receive queue holds N payload bytes (or the board disconnects); ok when exactly N")
        ->type_name("N")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->trigger_on_parse()
        ->group(group);
    app.add_option_function<std::string>(
           "--save", [&o](const std::string& file) { o.actions.push_back(Action{.kind = Action::kSave, .arg = file}); },
           "saves the queue to FILE; waits until the save ends")
        ->type_name("FILE")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->trigger_on_parse()
        ->group(group);
}

// Returns nothing to go on, or the exit status to leave with (help or a usage error).
std::optional<int> ParseOptions(int argc, char** argv, Options& o) {
    // The default policy has to be set before any option is added, because CLI11 copies the
    // defaults into each option when it is created. The actions then override it with TakeAll.
    CLI::App app{kDescription, "pc-driver"};
    // A setting given twice: the last one counts (the actions keep every occurrence).
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    std::optional<std::uint64_t> cancel_ms, cancel_datagrams;
    AddSettings(app, o);
    AddActions(app, o, cancel_ms, cancel_datagrams);
    app.add_option("--timeout", o.timeout_s, "the whole run's limit in seconds")
        ->check(CLI::PositiveNumber)
        ->capture_default_str()
        ->group("Other");
    app.add_flag("--verbose", o.verbose, "print every datagram the PC sends")->group("Other");
    app.add_flag("--single-receive", o.single_receive,
                 "the receiver takes one datagram per system call and per lock hold, as before it took batches "
                 "(benchmarks)")
        ->group("Other");
    app.add_flag("--no-segment-offload", o.no_segment_offload,
                 "a plain send without a pause goes out as one datagram per message, never as a batch the kernel "
                 "cuts (benchmarks)")
        ->group("Other");
    app.add_flag("--json", o.json, "print the summary as one JSON object")->group("Other");
    try {
        // The action list is filled during this call, by the callbacks that AddActions registered.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // CallForHelp derives from ParseError, so its handler has to stand first; otherwise a
        // request for help would end as a usage error. exit prints the help and returns 0.
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return UsageError(e.what());
    }
    // A limit still pending now had no --send after it. "--send a --cancel-after-ms 50" is
    // therefore refused and not silently ignored.
    if (cancel_ms || cancel_datagrams) return UsageError("a cancel option must come before its --send");
    // Defaults first, then the options on top; the other way round the defaults would wipe out
    // what the command line set.
    SetDefaultSettings(o.settings);
    ApplySettingOverrides(o.overrides, o.settings);
    if (o.save_as_text) o.settings.save_as_text = true;
    return std::nullopt;
}

// Cuts to whole milliseconds, so 1.9 ms is printed as 1.
long long Ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

long long MsSince(Clock::time_point t) { return Ms(Clock::now() - t); }

LinkSessionOptions SessionOptions(const Options& o) {
    LinkSessionOptions s;
    s.log_start = true;  // the first line a caller waits for
    s.single_receive = o.single_receive;
    s.no_segment_offload = o.no_segment_offload;
    if (o.verbose) {
        // Read once and captured by value, so the printed form stays the same for the whole
        // session.
        const bool secure = o.settings.secure_mode.load();
        s.on_sent = [secure](const SentDatagram& d) {
            std::printf("pc-driver: %s\n", SentDatagramText(d, secure).c_str());
        };
    }
    // A single send with a datagram limit turns the counting on for the whole session, since the
    // session is set up once, before the first action.
    for (const Action& a : o.actions) s.count_file_datagrams |= a.cancel_after_datagrams.has_value();
    return s;
}

// Performs the parsed actions one after another on a single session, all against one shared
// deadline. Each action returns whether it succeeded and leaves its reason in reason_ through
// Fail; Run stops at the first failure.
class Driver {
public:
    // session_ is built from settings_ and out_, so both have to be declared above it. They then
    // also outlive it, as members are destroyed in reverse order.
    explicit Driver(Options& o) : o_(o), settings_(o.settings), session_(settings_, out_, SessionOptions(o)) {
        // The limit covers the whole run, opening the session included, and is not renewed for
        // each action. A timeout of 2.5 becomes 2500 ms after start_.
        deadline_ = start_ + std::chrono::milliseconds(static_cast<long long>(o.timeout_s * 1000));
    }

    int Run();

private:
    // Returns false so that "condition || Fail(reason)" sets the reason only when the condition
    // does not hold and passes the outcome on in one expression.
    bool Fail(const std::string& reason) {
        reason_ = reason;
        return false;
    }
    bool Perform(const Action& a);
    bool Send(const Action& a);
    bool ExpectQueueBytes(std::uint64_t n);
    bool Save(const Action& a);
    bool Hold();

    // Both this and settings_ refer to the Options object in main, which has to outlive the
    // driver.
    const Options& o_;
    const Clock::time_point start_ = Clock::now();
    Clock::time_point deadline_;
    Settings& settings_;
    TerminalOutput out_{/*log=*/true, /*progress=*/false, stdout};
    LinkSession session_;
    std::string reason_;
};

int Driver::Run() {
    std::string error;
    bool unresolved = false;
    // A session that does not open ends with the usage status, before any action and without a
    // summary line.
    if (!session_.Open(error, unresolved)) {
        if (unresolved) std::fprintf(stderr, "pc-driver: cannot resolve '%s'\n", settings_.target_ip.c_str());
        return kExitUsage;
    }
    // Starts as true, so an empty list of actions is a successful run.
    bool ok = true;
    for (const Action& a : o_.actions) {
        const auto t = Clock::now();
        ok = Perform(a);
        std::printf("pc-driver: %s %s %lldms\n", ActionName(a.kind), ok ? "ok" : "fail", MsSince(t));
        // Output to a pipe is buffered, and the flush lets a waiting script see each result as it
        // happens.
        std::fflush(stdout);
        // Later actions usually build on earlier ones, so the rest is skipped, but the summary and
        // the orderly shutdown still follow.
        if (!ok) break;
    }
    // The queue and the connection state are read before Shutdown, which itself ends the
    // connection. So connected=1 means that the link was still up when the actions ended.
    const QueueFill queue = session_.queue_fill();
    const bool connected = session_.connected();
    session_.Shutdown();
    SummaryFields f;
    f.Text("result", ok ? "ok" : "fail");
    if (!ok) f.Text("reason", reason_);
    // The sent count and the elapsed time are taken after Shutdown, so what the shutdown sends and
    // how long it takes can be part of them.
    f.Number("connected", connected ? 1 : 0)
        .Number("pc_datagrams", static_cast<std::int64_t>(session_.datagrams_sent()))
        .Number("queue_datagrams", static_cast<std::int64_t>(queue.datagrams))
        .Number("queue_bytes", static_cast<std::int64_t>(queue.bytes))
        .Number("elapsed_ms", MsSince(start_));
    std::printf("%s\n", o_.json ? SummaryJson(f).c_str() : ("pc-driver: " + SummaryLine(f)).c_str());
    std::fflush(stdout);
    return ok ? kExitOk : kExitFail;
}

// Each kind maps to one session call or helper. The waiting calls all get the same deadline_, so a
// slow action leaves less time for those after it.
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
    // Reached only by a kind outside the enum; it counts as a failure without a reason of its own.
    return false;
}

// Success depends on how the send ended. A timeout always fails; a cancelled send is ok once the
// cancel was reported; any other has to have been sent. If r.cancelled is not set, the last rule
// applies even when a limit was given.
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

// Waiting ends when the goal is reached, the board disconnects or the deadline passes, and only
// the last is a timeout.
bool Driver::ExpectQueueBytes(std::uint64_t n) {
    ReceiveGoal goal;
    goal.bytes = n;
    const ReceiveResult r = session_.Receive(goal, deadline_);
    std::printf("pc-driver: queue holds %llu bytes in %llu datagrams\n", static_cast<unsigned long long>(r.bytes),
                static_cast<unsigned long long>(r.datagrams));
    if (!r.goal_reached && !r.disconnected) return Fail("queue-timeout");
    // The count has to match exactly. Waiting for 1000, a queue that ends at 1200 fails as
    // queue-bytes-1200, and a disconnect at 800 fails as queue-bytes-800.
    return r.bytes == n || Fail("queue-bytes-" + std::to_string(r.bytes));
}

bool Driver::Save(const Action& a) {
    std::string why;
    if (session_.Save(a.arg, settings_.save_as_text.load(), deadline_, why)) return true;
    // Only the timeout keeps its own name; every other cause becomes "save-failed", so scripts see
    // a fixed set of reasons.
    return Fail(why == "save-timeout" ? why : "save-failed");
}

// Keeps the session running until the caller closes standard input. Bytes that arrive before the
// end are read and dropped.
bool Driver::Hold() {
    char buf[256];
    for (;;) {
        const long long left = Ms(deadline_ - Clock::now());
        if (left <= 0) return Fail("hold-timeout");
        pollfd p{STDIN_FILENO, POLLIN, 0};
        // A wait is at most a minute, which keeps the value within int however long the limit is.
        // With 90000 ms left it polls for 60000 and then for about 30000.
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
        if (r < 0 && errno != EINTR) return Fail("stdin");
        // A time-out of poll or an interrupting signal goes back to the top, where the remaining
        // time is worked out again.
        if (r <= 0) continue;
        const ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
        // A read of 0 bytes is the end of input, and a lasting read error is treated the same.
        // After data, EINTR or EAGAIN the loop goes on.
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Whatever escapes (memory, a library's surprise) is a failed run with its reason, not an abort.
    try {
        Options o;
        // Tests whether a status is present, not its value, so the 0 that follows --help also
        // leaves here.
        if (const auto status = ParseOptions(argc, argv, o)) return *status;
        Driver driver(o);
        return driver.Run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pc-driver: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "pc-driver: unexpected error\n");
    }
    // Reached only after one of the handlers above; the normal paths return from inside the try
    // block.
    return kExitFail;
}
