// The one UDP socket of the program: bound to the any-address on the settings'
// port, sending every datagram to the target address on the same port.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>

#include "app/settings.h"

inline constexpr char kErrSocketsInit[] = "Nepodařilo se inicializovat sokety!";
inline constexpr char kErrSocketCreate[] = "Nelze vytvořit socket!";
inline constexpr char kErrSocketBind[] = "Problém s pojmenováním soketu!";

// Asked for the socket's receive buffer; without privileges the kernel caps it
// at net.core.rmem_max.
inline constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;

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

    enum class RecvStatus { Datagram, TooLong, Failed, Stopped };
    struct RecvResult {
        RecvStatus status = RecvStatus::Failed;
        std::size_t length = 0;          // bytes in the buffer for Datagram
        std::uint32_t source_ip = 0;     // network byte order
    };
    // Receiver thread only. Blocks until a datagram arrives, the socket is closed
    // or replaced (Failed: call again, it waits for the new socket), or `stop` is
    // requested (Stopped). A datagram longer than buf.size() is skipped whole (TooLong).
    RecvResult Receive(std::span<std::uint8_t> buf, const std::stop_token& stop);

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
