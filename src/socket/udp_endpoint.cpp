#include "socket/udp_endpoint.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace {

// Messages per sendmmsg/recvmmsg call: enough to share one system call among a
// window's worth of datagrams, small enough to live on the stack.
constexpr std::size_t kMessagesPerCall = 64;

}  // namespace

std::size_t SendAllInOrder(std::span<mmsghdr> msgs, const std::function<int(mmsghdr*, unsigned)>& send_some,
                           const std::function<bool()>& wait_writable) {
    std::size_t done = 0;
    while (done < msgs.size()) {
        const int n = send_some(msgs.data() + done, static_cast<unsigned>(msgs.size() - done));
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable()) continue;
        if (n == 0) errno = EIO;  // sendmmsg never does this; do not spin on it
        break;
    }
    return done;
}

UdpEndpoint::UdpEndpoint(std::function<void(const std::string&)> on_error) : on_error_(std::move(on_error)) {}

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

std::size_t UdpEndpoint::SendRawDatagrams(std::span<const OutgoingDatagram> batch) {
    if (batch.empty()) return 0;
    const std::uint32_t ip = peer_ip_.load();
    if (ip == 0) {
        errno = ENOTCONN;
        return 0;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_.load());
    to.sin_addr.s_addr = ip;
    int fd;
    std::shared_lock<std::shared_mutex> io;
    {
        std::lock_guard lock(state_m_);
        if (fd_ < 0 || closing_) {
            errno = ENOTCONN;
            return 0;
        }
        fd = fd_;
        io = std::shared_lock(io_m_);
    }
    const auto send_some = [fd](mmsghdr* msgs, unsigned n) { return ::sendmmsg(fd, msgs, n, 0); };
    const auto wait_writable = [fd] {
        pollfd p{fd, POLLOUT, 0};
        int r;
        do r = ::poll(&p, 1, -1);
        while (r < 0 && errno == EINTR);
        return r > 0 && (p.revents & POLLOUT) != 0;
    };
    std::array<mmsghdr, kMessagesPerCall> msgs;
    std::array<iovec, kMessagesPerCall> iov;
    std::size_t sent = 0;
    while (sent < batch.size()) {
        const std::size_t n = std::min(kMessagesPerCall, batch.size() - sent);
        for (std::size_t i = 0; i < n; ++i) {
            iov[i] = iovec{const_cast<void*>(batch[sent + i].data), batch[sent + i].len};
            msgs[i] = mmsghdr{};
            msgs[i].msg_hdr.msg_name = &to;
            msgs[i].msg_hdr.msg_namelen = sizeof to;
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const std::size_t done = SendAllInOrder(std::span(msgs.data(), n), send_some, wait_writable);
        sent += done;
        if (done < n) break;
    }
    return sent;
}

UdpEndpoint::BatchResult UdpEndpoint::ReceiveBatch(std::span<std::uint8_t> storage, std::size_t slot_bytes,
                                                   std::span<RecvResult> results, const std::stop_token& stop) {
    const std::size_t slots =
        std::min({results.size(), kMessagesPerCall, slot_bytes ? storage.size() / slot_bytes : 0});
    if (slots == 0) return {RecvStatus::Failed, 0};
    int fd;
    std::shared_lock<std::shared_mutex> io;
    {
        std::unique_lock lock(state_m_);
        state_cv_.wait(lock, stop, [this] { return fd_ >= 0 && !closing_; });
        if (stop.stop_requested()) return {RecvStatus::Stopped, 0};
        fd = fd_;
        io = std::shared_lock(io_m_);
    }
    std::array<mmsghdr, kMessagesPerCall> msgs;
    std::array<iovec, kMessagesPerCall> iov;
    std::array<sockaddr_in, kMessagesPerCall> from;
    for (std::size_t i = 0; i < slots; ++i) {
        iov[i] = iovec{storage.data() + i * slot_bytes, slot_bytes};
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // MSG_WAITFORONE: block for the first datagram only, then take what is
    // there. MSG_TRUNC: each msg_len is the datagram's real length, so one that
    // did not fit is recognised and skipped, as in Receive.
    const int n = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(slots), MSG_WAITFORONE | MSG_TRUNC, nullptr);
    io.unlock();
    if (stop.stop_requested()) return {RecvStatus::Stopped, 0};
    if (n <= 0) return {RecvStatus::Failed, 0};
    bool any = false;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        const std::size_t len = msgs[i].msg_len;
        if (len == 0) {
            // An empty datagram, or the wake-up of a socket shut down for closing.
            results[i] = {RecvStatus::Failed};
        } else if (len > slot_bytes || (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
            results[i] = {RecvStatus::TooLong};
            any = true;
        } else {
            results[i] = {RecvStatus::Datagram, len, from[i].sin_addr.s_addr};
            any = true;
        }
    }
    if (!any) return {RecvStatus::Failed, 0};
    return {RecvStatus::Datagram, static_cast<std::size_t>(n)};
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
    const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &from_len);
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
