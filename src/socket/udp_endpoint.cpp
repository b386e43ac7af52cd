#include "socket/udp_endpoint.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace {

// Messages per sendmmsg/recvmmsg call: enough to share one system call among a
// window's worth of datagrams, small enough to live on the stack.
constexpr std::size_t kMessagesPerCall = 64;
// Segmented messages per sendmmsg call: each carries up to 64 datagrams.
constexpr std::size_t kSegmentedMessagesPerCall = 16;

// Fills `msg` with one message of `len` bytes at `data` to `to`.
void FillMessage(mmsghdr& msg, iovec& iov, const std::uint8_t* data, std::size_t len, const sockaddr_in* to) {
    iov = iovec{const_cast<std::uint8_t*>(data), len};
    msg = mmsghdr{};
    msg.msg_hdr.msg_name = const_cast<sockaddr_in*>(to);
    msg.msg_hdr.msg_namelen = to ? sizeof *to : 0;
    msg.msg_hdr.msg_iov = &iov;
    msg.msg_hdr.msg_iovlen = 1;
}

// Control data for one message: UDP_SEGMENT with the segment size.
union SegmentControl {
    char buf[CMSG_SPACE(sizeof(std::uint16_t))];
    cmsghdr align;
};

}  // namespace

bool SegmentOffload::Refused(std::size_t segment_len, int error) {
    switch (error) {
        case EINVAL:
        case EMSGSIZE: {
            // A segment larger than the route's MTU (EINVAL on older kernels, EMSGSIZE on
            // newer ones; unsegmented, the kernel fragments it): smaller ones may still go.
            std::size_t from = refused_from_.load();
            while (segment_len < from && !refused_from_.compare_exchange_weak(from, segment_len)) {}
            return true;
        }
        case EIO:  // no checksum offload on the route, or IPsec
        case ENOPROTOOPT:
        case EOPNOTSUPP:
            usable_ = false;
            return true;
        default:
            return false;
    }
}

std::size_t SendSegmentsInOrder(std::span<const std::uint8_t> bytes, std::size_t segment_len, const sockaddr_in* to,
                                SegmentOffload& offload, const std::function<int(mmsghdr*, unsigned)>& send_some,
                                const std::function<bool()>& wait_writable) {
    if (bytes.empty() || segment_len == 0) return 0;
    const std::size_t total = (bytes.size() + segment_len - 1) / segment_len;
    // Datagram i starts at i * segment_len.
    const auto datagram_bytes = [&](std::size_t first, std::size_t count) {
        return std::min(count * segment_len, bytes.size() - first * segment_len);
    };
    const std::size_t per_message = std::min(kMaxSegmentsPerMessage, kMaxSegmentedMessageBytes / segment_len);
    constexpr std::size_t kSlots = std::max(kMessagesPerCall, kSegmentedMessagesPerCall);
    std::array<mmsghdr, kSlots> msgs;
    std::array<iovec, kSlots> iov;
    std::array<SegmentControl, kSegmentedMessagesPerCall> control;
    std::array<std::size_t, kSegmentedMessagesPerCall> segments;  // datagrams in each message
    std::size_t sent = 0;
    while (sent < total) {
        if (per_message >= 2 && offload.Allows(segment_len)) {
            std::size_t n = 0;
            for (std::size_t first = sent; n < kSegmentedMessagesPerCall && first < total; ++n) {
                segments[n] = std::min(per_message, total - first);
                FillMessage(msgs[n], iov[n], bytes.data() + first * segment_len, datagram_bytes(first, segments[n]),
                            to);
                if (segments[n] >= 2) {
                    control[n] = SegmentControl{};
                    msgs[n].msg_hdr.msg_control = control[n].buf;
                    msgs[n].msg_hdr.msg_controllen = sizeof control[n].buf;
                    cmsghdr* c = CMSG_FIRSTHDR(&msgs[n].msg_hdr);
                    c->cmsg_level = SOL_UDP;
                    c->cmsg_type = UDP_SEGMENT;
                    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
                    const auto gso_size = static_cast<std::uint16_t>(segment_len);
                    std::memcpy(CMSG_DATA(c), &gso_size, sizeof gso_size);
                }
                first += segments[n];
            }
            const std::size_t done = SendAllInOrder(std::span(msgs.data(), n), send_some, wait_writable);
            for (std::size_t i = 0; i < done; ++i) sent += segments[i];
            if (done == n) continue;
            const int error = errno;
            // A message is sent whole or not at all, so the refused one and
            // those after it go again, one datagram per message.
            if (segments[done] >= 2 && offload.Refused(segment_len, error)) continue;
            errno = error;
            return sent;
        }
        const std::size_t n = std::min(kMessagesPerCall, total - sent);
        for (std::size_t i = 0; i < n; ++i)
            FillMessage(msgs[i], iov[i], bytes.data() + (sent + i) * segment_len, datagram_bytes(sent + i, 1), to);
        const std::size_t done = SendAllInOrder(std::span(msgs.data(), n), send_some, wait_writable);
        sent += done;
        if (done < n) return sent;
    }
    return sent;
}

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

UdpEndpoint::~UdpEndpoint() { CloseAll(); }

OpenResult UdpEndpoint::Open(const Settings& settings) {
    // Linux has no sockets library to start; that step cannot fail here.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return {OpenOutcome::kCannotCreate, errno};
    // A deep receive buffer, so a burst from the board is not dropped by the
    // kernel while the receiver waits for the lock; the default holds only a few
    // milliseconds of a fast link. FORCE passes net.core.rmem_max when we may.
    const int receive_buffer_bytes = kReceiveBufferBytes;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receive_buffer_bytes, sizeof receive_buffer_bytes) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes, sizeof receive_buffer_bytes);
    // A kernel without UDP_SEGMENT would ignore the control message and send
    // one oversized datagram, so offload is only tried where the option exists.
    int gso_size = 0;
    socklen_t gso_size_len = sizeof gso_size;
    offload_.Reset(::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &gso_size, &gso_size_len) == 0);
    const std::uint16_t port = settings.udp_port();
    {
        std::lock_guard lock(state_m_);
        target_name_ = settings.target_ip;
    }
    peer_ip_ = 0;
    ResolveTarget(settings.target_ip);
    // A board on another loopback address can only be reached over lo; binding
    // 127.0.0.1 leaves that address's port free for it (an emulator on 127.0.0.2).
    const std::uint32_t target = ntohl(peer_ip_.load());
    const bool loopback_board = (target >> 24) == 127 && target != INADDR_LOOPBACK;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(loopback_board ? INADDR_LOOPBACK : INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        // An unbound socket would send from a port of the kernel's choosing, to
        // which the board's answers never come: no socket at all, so that every
        // send fails and says so.
        const int error = errno;
        ::close(fd);
        std::lock_guard lock(state_m_);
        port_ = port;
        return {OpenOutcome::kCannotBind, error};
    }
    {
        std::lock_guard lock(state_m_);
        fd_ = fd;
        port_ = port;
        bound_ip_ = local.sin_addr.s_addr;
    }
    state_cv_.notify_all();
    return {};
}

bool UdpEndpoint::IsOwnDatagram(std::uint32_t source_ip, std::uint16_t source_port) const {
    if (source_port != port_.load()) return false;
    const std::uint32_t bound = bound_ip_.load();
    if (bound != htonl(INADDR_ANY)) return source_ip == bound;
    // Bound on every address: nobody else on this machine can send from our port.
    if ((ntohl(source_ip) >> 24) == 127) return true;
    return source_ip == peer_ip_.load() && target_is_local_.load();
}

namespace {

// Whether `ip` (network order) is an address of this machine.
bool IsLocalAddress(std::uint32_t ip) {
    if ((ntohl(ip) >> 24) == 127) return true;
    bool local = false;
    if (ifaddrs* list = nullptr; ::getifaddrs(&list) == 0) {
        for (const ifaddrs* a = list; a != nullptr && !local; a = a->ifa_next)
            local = a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET &&
                    reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr == ip;
        ::freeifaddrs(list);
    }
    return local;
}

}  // namespace

bool UdpEndpoint::ResolveTarget(const std::string& target_ip) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    if (::getaddrinfo(target_ip.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return false;
    const auto* addr = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
    const std::uint32_t ip = addr->sin_addr.s_addr;
    ::freeaddrinfo(result);
    target_is_local_ = IsLocalAddress(ip);
    peer_ip_ = ip;
    return true;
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

std::string UdpEndpoint::target_name() const {
    std::lock_guard lock(state_m_);
    return target_name_;
}

bool UdpEndpoint::is_open() const {
    std::lock_guard lock(state_m_);
    return fd_ >= 0 && !closing_;
}

ssize_t UdpEndpoint::SendRawDatagram(const void* data, std::size_t len) {
    const std::uint32_t ip = peer_ip_.load();
    if (ip == 0) {
        errno = ENOTCONN;
        return -1;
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
            return -1;
        }
        fd = fd_;
        // Same order as Receive (state_m_, then io_m_), taken while closing_ is false.
        io = std::shared_lock(io_m_);
    }
    return ::sendto(fd, data, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

int UdpEndpoint::LockForSending(sockaddr_in& to, std::shared_lock<std::shared_mutex>& io) {
    const std::uint32_t ip = peer_ip_.load();
    if (ip == 0) {
        errno = ENOTCONN;
        return -1;
    }
    to = sockaddr_in{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_.load());
    to.sin_addr.s_addr = ip;
    std::lock_guard lock(state_m_);
    if (fd_ < 0 || closing_) {
        errno = ENOTCONN;
        return -1;
    }
    io = std::shared_lock(io_m_);
    return fd_;
}

namespace {

std::function<bool()> WaitWritable(int fd) {
    return [fd] {
        pollfd p{fd, POLLOUT, 0};
        int r;
        do r = ::poll(&p, 1, -1);
        while (r < 0 && errno == EINTR);
        return r > 0 && (p.revents & POLLOUT) != 0;
    };
}

std::function<int(mmsghdr*, unsigned)> SendSome(int fd) {
    return [fd](mmsghdr* msgs, unsigned n) { return ::sendmmsg(fd, msgs, n, 0); };
}

}  // namespace

std::size_t UdpEndpoint::SendRawDatagrams(std::span<const OutgoingDatagram> batch) {
    if (batch.empty()) return 0;
    sockaddr_in to;
    std::shared_lock<std::shared_mutex> io;
    const int fd = LockForSending(to, io);
    if (fd < 0) return 0;
    const auto send_some = SendSome(fd);
    const auto wait_writable = WaitWritable(fd);
    std::array<mmsghdr, kMessagesPerCall> msgs;
    std::array<iovec, kMessagesPerCall> iov;
    std::size_t sent = 0;
    while (sent < batch.size()) {
        const std::size_t n = std::min(kMessagesPerCall, batch.size() - sent);
        for (std::size_t i = 0; i < n; ++i)
            FillMessage(msgs[i], iov[i], static_cast<const std::uint8_t*>(batch[sent + i].data), batch[sent + i].len,
                        &to);
        const std::size_t done = SendAllInOrder(std::span(msgs.data(), n), send_some, wait_writable);
        sent += done;
        if (done < n) break;
    }
    return sent;
}

std::size_t UdpEndpoint::SendRawSegments(const void* data, std::size_t len, std::size_t segment_len) {
    if (len == 0 || segment_len == 0) return 0;
    sockaddr_in to;
    std::shared_lock<std::shared_mutex> io;
    const int fd = LockForSending(to, io);
    if (fd < 0) return 0;
    return SendSegmentsInOrder(std::span(static_cast<const std::uint8_t*>(data), len), segment_len, &to, offload_,
                               SendSome(fd), WaitWritable(fd));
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
            results[i] = {RecvStatus::Datagram, len, from[i].sin_addr.s_addr, ntohs(from[i].sin_port)};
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
    return {RecvStatus::Datagram, static_cast<std::size_t>(n), from.sin_addr.s_addr, ntohs(from.sin_port)};
}

void UdpEndpoint::WakeReceiver() {
    state_cv_.notify_all();
    // state_m_ alone keeps fd open here: CloseAll must set closing_ under it
    // before it may close. Taking io_m_ too would invert Receive's lock order.
    std::lock_guard lock(state_m_);
    if (fd_ >= 0 && !closing_) ::shutdown(fd_, SHUT_RD);
}
