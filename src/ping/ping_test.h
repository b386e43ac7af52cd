// The connection test thread: a number of ICMP echo requests to the target, one
// at a time, each answered or timed out, every event reported to a PingView.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/events.h"
#include "common/settings.h"
#include "common/worker.h"
#include "ping/ping_statistics.h"

inline constexpr char kPingErrSocket[] = "Chyba! Nelze vytvorit soket. Pravděpodobně nemáte dostatečná oprávnění.";
inline constexpr char kPingErrNonBlocking[] = "Chyba! Nelze zapnout neblokovacíi režim socketu.";
inline constexpr char kPingErrAddress[] = "Chyba! Neplatná IP adresa.";
inline constexpr char kPingTimeout[] = "Vypršel časový limit.";
inline constexpr char kPingLostLabel[] = "lost";

inline constexpr std::chrono::milliseconds kEchoTimeout{5000};
inline constexpr std::chrono::milliseconds kPauseAfterReply{500};
inline constexpr int kEchoTtlHops = 255;

// What the test shows. Every call comes on the GUI thread while the test thread waits.
class PingView {
public:
    virtual ~PingView() = default;
    // Appends `text` to the history log as one line (the view adds the time stamp).
    virtual void AddHistoryLine(const std::string& text) = 0;
    // Adds the bar of request number `x` (1 for the first of a test): `height_ms`
    // is the reply time, 0 for a lost request, whose `label` is "lost" (else empty).
    virtual void AddBar(std::uint32_t x, std::int32_t height_ms, const std::string& label) = 0;
    // What the test calls: the same bar with the reply time in microseconds, so a
    // view can draw replies quicker than a millisecond; by default the whole milliseconds.
    virtual void AddBarMicroseconds(std::uint32_t x, std::int64_t round_trip_us, const std::string& label) {
        AddBar(x, static_cast<std::int32_t>(round_trip_us / 1000), label);
    }
    // The test has ended: the Ping button may start another.
    virtual void EnableButton() = 0;
};

// Which socket a test used to send its requests.
enum class EchoSocketKind { None, Raw, Datagram };

// One test run. Create it on the GUI thread (it copies settings.target_ip then),
// Start() it, and release it after it has finished. Terminate() ends a running
// test at once, also in the middle of the wait for a reply.
class PingTest : public Worker {
public:
    // `event_text` makes the history line of an event the test reports beyond
    // its own fixed lines (the window's EventText); without it the event's name.
    PingTest(GuiCaller& gui, PingView& view, const Settings& settings, std::uint8_t echo_count,
             std::function<std::string(const Event&)> event_text = {});
    ~PingTest() override;  // terminates and joins

    // After Join(): the counters as the test left them.
    const PingCounters& counters() const { return c_; }
    // After Join(): the raw socket, the datagram socket (raw refused), or none.
    EchoSocketKind socket_kind() const { return socket_kind_; }

protected:
    void Execute() override;

private:
    // Appends status_text, and after the last request the statistics, to the view.
    void LogStatus();

    void RunTest();
    void AddReplyBar();
    void AddLostBar();
    void EnablePingButton();

    std::string status_text;  // the line LogStatus appends
    PingView& view_;
    const Settings& settings_;
    const std::string target_ip_;  // the copy the test resolves
    const std::function<std::string(const Event&)> event_text_;
    PingCounters c_;
    EchoSocketKind socket_kind_ = EchoSocketKind::None;
    std::int64_t last_us_ = 0;  // reply time of the latest reply, microseconds
    int wake_fd_ = -1;          // eventfd that Terminate() signals to end a wait for a reply
};
