// The one UDP socket of the program: bound to the any-address on the settings'
// port, sending every datagram to the target address on the same port.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>

#include "common/settings.h"

inline constexpr char kErrSocketsInit[] = "Nepodařilo se inicializovat sokety!";
inline constexpr char kErrSocketCreate[] = "Nelze vytvořit socket!";
inline constexpr char kErrSocketBind[] = "Problém s pojmenováním soketu!";

// Asked for the socket's receive buffer; without privileges the kernel caps it
// at net.core.rmem_max.
inline constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;

// One datagram of a batch handed to the socket in one call.
struct OutgoingDatagram {
    const void* data = nullptr;
    std::size_t len = 0;
};

// The retry loop around sendmmsg, apart from the socket so it can be tested:
// sends msgs in order through `send_some` (sendmmsg's contract: how many
// leading messages went out, or -1 with errno). A short count goes on with the
// rest; EINTR retries; EAGAIN waits in `wait_writable` (false gives up).
// Returns how many leading messages went out; fewer than msgs.size() means the
// next one failed, with errno set by that failure.
std::size_t SendAllInOrder(std::span<mmsghdr> msgs, const std::function<int(mmsghdr*, unsigned)>& send_some,
                           const std::function<bool()>& wait_writable);

class UdpEndpoint {
public:
    // `on_error` receives the failure texts of InitSocket (the window shows them in a
    // message box). Called on the thread that calls InitSocket.
    explicit UdpEndpoint(std::function<void(const std::string&)> on_error = {});
    ~UdpEndpoint();
    UdpEndpoint(const UdpEndpoint&) = delete;
    UdpEndpoint& operator=(const UdpEndpoint&) = delete;

    void set_error_sink(std::function<void(const std::string&)> on_error) { on_error_ = std::move(on_error); }

    // Opens the endpoint: a new UDP socket bound to 0.0.0.0 on the low 16 bits of
    // settings.port, then resolves settings.target_ip. 0 on success, -1 when the
    // socket cannot be created or bound (the text went to the error sink).
    // GUI thread only; call CloseAll() first when reopening.
    int InitSocket(const Settings& settings);

    // Resolves `target_ip` (dotted address or host name) as the destination of
    // every datagram. 0 when resolved, -1 when not (the old destination stays).
    int SetIpAdress(const std::string& target_ip);

    // Closes the socket. A receiver blocked in Receive() is woken first, so the
    // descriptor is never closed under it. GUI thread only.
    void CloseAll();

    // Sends `len` bytes as one datagram to the destination. Returns the bytes sent,
    // or -1 (no socket, destination not resolved, send error). While the target is
    // unresolved nothing goes to the any-address: Linux would deliver it to us.
    ssize_t SendRawDatagram(const void* data, std::size_t len);

    // Sends the datagrams to the destination in this order, up to 64 per system
    // call (sendmmsg). Returns how many leading ones went out; fewer than
    // batch.size() means the next one failed (errno set; no socket or no
    // destination: nothing goes out).
    std::size_t SendRawDatagrams(std::span<const OutgoingDatagram> batch);

    enum class RecvStatus { Datagram, TooLong, Failed, Stopped };
    struct RecvResult {
        RecvStatus status = RecvStatus::Failed;
        std::size_t length = 0;       // bytes in the buffer for Datagram
        std::uint32_t source_ip = 0;  // network byte order
    };
    // Receiver thread only. Blocks until a datagram arrives, the socket is closed
    // or replaced (Failed: call again, it waits for the new socket), or `stop` is
    // requested (Stopped). A datagram longer than buf.size() is skipped whole (TooLong).
    RecvResult Receive(std::span<std::uint8_t> buf, const std::stop_token& stop);

    // Receiver thread only. As Receive, but after the first datagram takes
    // whatever else the socket already holds without waiting (recvmmsg), up to
    // results.size() datagrams; datagram i goes to storage[i * slot_bytes] with
    // at most slot_bytes bytes and its outcome to results[i] (Datagram, TooLong
    // for one that did not fit, Failed for an empty one). Returns Stopped,
    // Failed (call again) or Datagram with `count` slots filled.
    struct BatchResult {
        RecvStatus status = RecvStatus::Failed;
        std::size_t count = 0;
    };
    BatchResult ReceiveBatch(std::span<std::uint8_t> storage, std::size_t slot_bytes, std::span<RecvResult> results,
                             const std::stop_token& stop);

    // Wakes a receiver blocked in Receive() so it can notice its stop request;
    // the socket stays open for sending.
    void WakeReceiver();

    // The destination address in network byte order; 0 while unresolved.
    std::uint32_t peer_ip() const { return peer_ip_.load(); }
    // The bound and destination port in host byte order.
    std::uint16_t port() const { return port_.load(); }
    bool is_open() const;

private:
    void Report(const std::string& text);

    std::function<void(const std::string&)> on_error_;
    mutable std::mutex state_m_;
    std::condition_variable_any state_cv_;
    int fd_ = -1;           // guarded by state_m_
    bool closing_ = false;  // guarded by state_m_
    // Held shared around every socket call, exclusively around close().
    std::shared_mutex io_m_;
    std::atomic<std::uint32_t> peer_ip_{0};
    std::atomic<std::uint16_t> port_{0};
};
