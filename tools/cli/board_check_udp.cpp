#include "board_check_udp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace boardcheck {

UdpBoardLink::UdpBoardLink() = default;

UdpBoardLink::~UdpBoardLink() {
    if (socket_ >= 0) ::close(socket_);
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

    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) {
        error = std::string("cannot create a UDP socket: ") + std::strerror(errno);
        return false;
    }
    // Room for a board's whole burst; best effort, a smaller buffer only loses more.
    const int receive_buffer = 4 << 20;
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
        error = "cannot bind UDP port " + std::to_string(port) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

Millis UdpBoardLink::Now() { return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start_); }

void UdpBoardLink::Send(const Bytes& datagram) {
    // A lost datagram is what the check is there to notice; no retry here.
    ::sendto(socket_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&board_), sizeof board_);
}

std::optional<Bytes> UdpBoardLink::Receive(Millis until) {
    Bytes buffer(65536);
    while (true) {
        const Millis left = until - Now();
        if (left.count() <= 0) return std::nullopt;
        pollfd fd{socket_, POLLIN, 0};
        const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) return std::nullopt;
        if (ready <= 0) continue;
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(socket_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) continue;
        // As the PC: only the board's address counts, its source port does not.
        if (from.sin_addr.s_addr != board_.sin_addr.s_addr) continue;
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
    }
}

}  // namespace boardcheck
