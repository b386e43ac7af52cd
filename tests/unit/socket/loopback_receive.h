// Collects what a UDP endpoint receives from its own sends over loopback.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "socket/udp_endpoint.h"

namespace loopback {

using Bytes = std::vector<std::uint8_t>;

// Sent after the datagrams under test: its text is no datagram of a test file.
inline const Bytes kMarker = {'-', 'e', 'n', 'd', ' ', 'm', 'a', 'r', 'k', 'e', 'r', '-'};

// Takes what the endpoint receives until a datagram equal to `marker` arrives;
// a sender that lost it fails after a minute instead of hanging.
inline std::vector<Bytes> ReceiveUntil(UdpEndpoint& endpoint, const Bytes& marker) {
    constexpr std::size_t kSlot = 65536;
    std::vector<std::uint8_t> storage(64 * kSlot);
    std::vector<UdpEndpoint::RecvResult> results(64);
    std::stop_source stop;
    std::jthread watchdog([&](std::stop_token done) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        cv.wait_for(lock, done, std::chrono::seconds(60), [] { return false; });
        if (!done.stop_requested()) {
            stop.request_stop();
            endpoint.WakeReceiver();
        }
    });
    std::vector<Bytes> got;
    for (;;) {
        const auto batch = endpoint.ReceiveBatch(storage, kSlot, results, stop.get_token());
        if (batch.status == UdpEndpoint::RecvStatus::Stopped) {
            ADD_FAILURE() << "the marker never arrived";
            return got;
        }
        for (std::size_t i = 0; i < batch.count; ++i) {
            const std::size_t len =
                results[i].status == UdpEndpoint::RecvStatus::Datagram ? results[i].length : SIZE_MAX;
            if (len == SIZE_MAX) {
                ADD_FAILURE() << "a datagram that is no datagram of the sender";
                continue;
            }
            Bytes d(storage.begin() + static_cast<std::ptrdiff_t>(i * kSlot),
                    storage.begin() + static_cast<std::ptrdiff_t>(i * kSlot + len));
            if (d == marker) return got;
            got.push_back(std::move(d));
        }
    }
}

}  // namespace loopback
