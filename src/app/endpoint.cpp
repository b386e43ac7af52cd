#include "app/endpoint.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

UdpEndpoint::UdpEndpoint(std::function<void(const std::string&)> on_error)
    : on_error_(std::move(on_error)) {}

UdpEndpoint::~UdpEndpoint() { CloseAll(); }

void UdpEndpoint::Report(const std::string& text) {
    if (on_error_) on_error_(text);
}

int UdpEndpoint::InitSocket(const Settings& settings) {
    // Linux has no sockets library to start; that step cannot fail here.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        Report(kErrSocketCreate);
        return -1;
    }
    // A deep receive buffer, so a burst from the board is not dropped by the
    // kernel while the receiver waits for the lock; the default holds only a few
    // milliseconds of a fast link. FORCE passes net.core.rmem_max when we may.
    const int receive_buffer_bytes = kReceiveBufferBytes;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receive_buffer_bytes, sizeof receive_buffer_bytes) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes, sizeof receive_buffer_bytes);
    const std::uint16_t port = settings.udp_port();
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    {
        std::lock_guard lock(state_m_);
        fd_ = fd;  // stays even when bind fails, as the next CloseAll closes it
        port_ = port;
        peer_ip_ = 0;
    }
    state_cv_.notify_all();
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        Report(kErrSocketBind);
        return -1;
    }
    SetIpAdress(settings.target_ip);
    return 0;
}

int UdpEndpoint::SetIpAdress(const std::string& target_ip) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    if (::getaddrinfo(target_ip.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return -1;
    const auto* addr = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
    peer_ip_ = addr->sin_addr.s_addr;
    ::freeaddrinfo(result);
    return 0;
}

void UdpEndpoint::CloseAll() {
    int fd;
    {
        std::lock_guard lock(state_m_);
        if (fd_ < 0) return;
        closing_ = true;
        fd = fd_;
    }
    // Shutting an unconnected UDP socket down fails with ENOTCONN, yet it wakes a
    // blocked receive call, which then returns 0; only then is close() safe.
    ::shutdown(fd, SHUT_RDWR);
    {
        std::unique_lock io(io_m_);
        ::close(fd);
    }
    {
        std::lock_guard lock(state_m_);
        fd_ = -1;
        closing_ = false;
    }
    state_cv_.notify_all();
}

bool UdpEndpoint::is_open() const {
    std::lock_guard lock(state_m_);
    return fd_ >= 0 && !closing_;
}

ssize_t UdpEndpoint::SendRawDatagram(const void* data, std::size_t len) {
    const std::uint32_t ip = peer_ip_.load();
    if (ip == 0) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_.load());
    to.sin_addr.s_addr = ip;
    int fd;
    std::shared_lock<std::shared_mutex> io;
    {
        std::lock_guard lock(state_m_);
        if (fd_ < 0 || closing_) return -1;
        fd = fd_;
        // Same order as Receive (state_m_, then io_m_), taken while closing_ is false.
        io = std::shared_lock(io_m_);
    }
    return ::sendto(fd, data, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

UdpEndpoint::RecvResult UdpEndpoint::Receive(std::span<std::uint8_t> buf, const std::stop_token& stop) {
    int fd;
    std::shared_lock<std::shared_mutex> io;
    {
        std::unique_lock lock(state_m_);
        state_cv_.wait(lock, stop, [this] { return fd_ >= 0 && !closing_; });
        if (stop.stop_requested()) return {RecvStatus::Stopped};
        fd = fd_;
        // Taken while closing_ is known false: CloseAll cannot close fd before we let go.
        io = std::shared_lock(io_m_);
    }
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    // MSG_TRUNC makes the kernel report the datagram's real length, so one that does
    // not fit is recognised and skipped instead of being delivered cut short.
    const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    io.unlock();
    if (stop.stop_requested()) return {RecvStatus::Stopped};
    if (n <= 0) return {RecvStatus::Failed};
    if (static_cast<std::size_t>(n) > buf.size()) return {RecvStatus::TooLong};
    return {RecvStatus::Datagram, static_cast<std::size_t>(n), from.sin_addr.s_addr};
}

void UdpEndpoint::WakeReceiver() {
    state_cv_.notify_all();
    // state_m_ alone keeps fd open here: CloseAll must set closing_ under it
    // before it may close. Taking io_m_ too would invert Receive's lock order.
    std::lock_guard lock(state_m_);
    if (fd_ >= 0 && !closing_) ::shutdown(fd_, SHUT_RD);
}
