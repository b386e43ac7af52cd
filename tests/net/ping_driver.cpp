// Runs one connection test without a window and prints what the window would
// show, one event a line with the milliseconds since start:
//   <ms> LINE <history text>
//   <ms> BAR <x> <height> <label>
//   <ms> ENABLE
//   <ms> SOCKET raw|dgram|none     (last, after the thread has ended)
// Usage: ping_driver TARGET COUNT [--terminate-after-header]
// The network tests run it inside a namespace, with or without CAP_NET_RAW.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "app/event_text.h"
#include "common/str_to_int.h"
#include "ping/echo_count.h"
#include "ping/ping_test.h"

namespace {

const auto kStart = std::chrono::steady_clock::now();

void Print(const std::string& event) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - kStart).count();
    std::printf("%lld %s\n", static_cast<long long>(ms), event.c_str());
    std::fflush(stdout);
}

class PrintingView : public PingView {
public:
    void AddHistoryLine(const std::string& text) override {
        Print("LINE " + text);
        std::lock_guard lock(m_);
        ++lines_;
        cv_.notify_all();
    }
    void AddBar(std::uint32_t x, std::int32_t height_ms, const std::string& label) override {
        Print("BAR " + std::to_string(x) + " " + std::to_string(height_ms) + " " + label);
    }
    void EnableButton() override { Print("ENABLE"); }

    void WaitForFirstLine() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [this] { return lines_ > 0; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int lines_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4 || (argc == 4 && std::strcmp(argv[3], "--terminate-after-header") != 0)) {
        std::fprintf(stderr, "usage: %s TARGET COUNT [--terminate-after-header]\n", argv[0]);
        return 2;
    }
    const auto count = EchoCountFromText(argv[2]);
    if (!count) {
        std::fprintf(stderr, "%s\n", InvalidIntegerMessage(argv[2]).c_str());
        return 2;
    }
    Settings settings;
    SetDefaultSettings(settings);
    settings.target_ip = argv[1];
    GuiCaller gui;  // no GUI thread: the view runs on the test thread, one call at a time
    PrintingView view;
    PingTest test(gui, view, settings, *count, EventText);
    test.Start();
    if (argc == 4) {
        view.WaitForFirstLine();
        test.Terminate();
    }
    test.Join();
    const EchoSocketKind kind = test.socket_kind();
    Print(std::string("SOCKET ") + (kind == EchoSocketKind::Raw        ? "raw"
                                    : kind == EchoSocketKind::Datagram ? "dgram"
                                                                       : "none"));
    return 0;
}
