#include "board_check_udp.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/errqueue.h>
#include <netdb.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace boardcheck {
namespace {

// Whether `ip` (network order) is an address of this machine: all of 127/8,
// and every address of an interface.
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

UdpBoardLink::UdpBoardLink() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

UdpBoardLink::~UdpBoardLink() {
    if (socket_ >= 0) ::close(socket_);
    if (wake_ >= 0) ::close(wake_);
}

bool UdpBoardLink::Open(const std::string& target, int port, std::string& error, bool& target_unresolved) {
    target_unresolved = false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(target.c_str(), nullptr, &hints, &found) != 0 || !found) {
        error = "cannot resolve the board's address '" + target + "'";
        target_unresolved = true;
        return false;
    }
    board_ = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
    board_.sin_port = htons(static_cast<std::uint16_t>(port));
    ::freeaddrinfo(found);
    // Bound on every local address, the check holds this port on all of them:
    // no board on this machine can, and what goes to one comes back to the check.
    target_is_local_ = IsLocalAddress(board_.sin_addr.s_addr);

    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) {
        error = std::string("cannot create a UDP socket: ") + std::strerror(errno);
        return false;
    }
    // Room for a board's whole burst; best effort, a smaller buffer only loses more.
    const int receive_buffer = 4 << 20;
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    // An unconnected UDP socket hears of ICMP errors only this way; without them
    // a closed port and a silent host look the same.
    const int on = 1;
    ::setsockopt(socket_, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
        const int bind_error = errno;
        error = "cannot bind UDP port " + std::to_string(port) + ": " + std::strerror(bind_error);
        if (bind_error == EADDRINUSE)
            error +=
                " (another program holds it; the check binds it on every local address, so a board emulator must run "
                "in a network namespace of its own or on another host)";
        return false;
    }
    return true;
}

Millis UdpBoardLink::Now() { return MillisBetween(start_, SteadyNow()); }

void UdpBoardLink::Send(const Bytes& datagram) {
    // A lost datagram is what the check is there to notice; no retry here.
    if (::sendto(socket_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&board_),
                 sizeof board_) < 0)
        NoteErrno(errno);
}

// Receive gives nullopt for a timeout and for a path error alike; this call tells them apart, and
// clearing the error lets the next Receive wait again.
PathError UdpBoardLink::TakePathError() {
    const PathError e = path_error_;
    path_error_ = PathError::kNone;
    return e;
}

// An errno not listed here leaves path_error_ as it was, so an earlier error is kept.
bool UdpBoardLink::NoteErrno(int error) {
    switch (error) {
        case ECONNREFUSED:
            path_error_ = PathError::kPortUnreachable;
            return true;
        case EHOSTUNREACH:
            path_error_ = PathError::kHostUnreachable;
            return true;
        case ENETUNREACH:
            path_error_ = PathError::kNoRoute;
            return true;
        case EPERM:  // netfilter on this PC
            path_error_ = PathError::kBlocked;
            return true;
        default:
            return false;
    }
}

void UdpBoardLink::ReadErrors() {
    // Drains the whole queue, until recvmsg fails because nothing is left; of several path errors
    // the last one read stays. The msghdr is built anew each time because recvmsg overwrites its
    // lengths.
    while (true) {
        std::uint8_t payload[64];
        iovec iov{payload, sizeof payload};
        sockaddr_in sent_to{};
        alignas(cmsghdr) char control[512];
        msghdr msg{};
        msg.msg_name = &sent_to;
        msg.msg_namelen = sizeof sent_to;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        if (::recvmsg(socket_, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
        // Only errors about datagrams to the board count.
        if (sent_to.sin_addr.s_addr != board_.sin_addr.s_addr) continue;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR) continue;
            sock_extended_err err{};
            // Copied out rather than cast, so the control data needs no particular alignment.
            std::memcpy(&err, CMSG_DATA(c), sizeof err);
            if (err.ee_origin == SO_EE_ORIGIN_ICMP && err.ee_type == ICMP_DEST_UNREACH) {
                switch (err.ee_code) {
                    case ICMP_PORT_UNREACH:
                        path_error_ = PathError::kPortUnreachable;
                        break;
                    case ICMP_NET_UNREACH:
                    case ICMP_HOST_UNREACH:
                    case ICMP_NET_UNKNOWN:
                    case ICMP_HOST_UNKNOWN:
                        path_error_ = PathError::kHostUnreachable;
                        break;
                    case ICMP_NET_ANO:
                    case ICMP_HOST_ANO:
                    case ICMP_PKT_FILTERED:
                        path_error_ = PathError::kBlocked;
                        break;
                    default:
                        break;
                }
            } else if (err.ee_origin == SO_EE_ORIGIN_LOCAL) {
                // Errors raised on this PC carry an errno instead of an ICMP type and code.
                NoteErrno(static_cast<int>(err.ee_errno));
            }
        }
    }
    // The queue told what it knew; the pending socket error would only repeat it.
    int pending = 0;
    // Reading SO_ERROR also clears it, so the next socket call does not fail with an error already
    // handled.
    socklen_t length = sizeof pending;
    ::getsockopt(socket_, SOL_SOCKET, SO_ERROR, &pending, &length);
}

void UdpBoardLink::Interrupt() {
    // The flag is set before the write, so a wait woken by the eventfd finds it when it loops.
    // Nothing reads the eventfd, so it stays readable and later waits end too.
    interrupted_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
}

std::optional<Bytes> UdpBoardLink::Receive(Millis until) {
    // Larger than any UDP payload over IPv4, so no datagram is cut short.
    Bytes buffer(65536);
    while (path_error_ == PathError::kNone) {
        if (interrupted_) throw Interrupted();
        const Millis left = until - Now();
        if (left.count() <= 0) return std::nullopt;
        pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) return std::nullopt;
        // A timeout or a signal goes back to the top, where the flag and the time left are checked
        // again; with 30 ms left after a signal, poll waits just those 30 ms.
        if (ready <= 0) continue;
        const pollfd& fd = fds[0];
        if (fd.revents & POLLERR) ReadErrors();
        if (path_error_ != PathError::kNone || !(fd.revents & POLLIN)) continue;
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(socket_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) {
            // An ICMP error can surface here before the queue is read.
            ReadErrors();
            continue;
        }
        // As the PC: only the board's address counts, its source port does not.
        if (from.sin_addr.s_addr != board_.sin_addr.s_addr) continue;
        // Shrunk only on the way out, so a skipped datagram leaves the buffer at full size. An
        // empty datagram comes back as empty Bytes, not as nullopt.
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
    }
    return std::nullopt;
}

}  // namespace boardcheck
