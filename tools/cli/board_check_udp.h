// check-board's socket: bound on the configured port on every local address,
// as the PC side is, talking only to the board's address on that same port.
// It asks the kernel for the ICMP errors of its datagrams (IP_RECVERR), so that
// a closed port or an unreachable host ends a wait at once.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "board_check.h"

namespace boardcheck {

// Thrown out of a wait once Interrupt() was called: the check stops where it is.
struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("interrupted") {}
};

class UdpBoardLink : public BoardLink {
public:
    UdpBoardLink();
    ~UdpBoardLink() override;
    UdpBoardLink(const UdpBoardLink&) = delete;
    UdpBoardLink& operator=(const UdpBoardLink&) = delete;

    // Resolves `target` (IPv4) and binds `port`; false with `error` set otherwise.
    bool Open(const std::string& target, int port, std::string& error, bool& target_unresolved);

    Millis Now() override;
    void Send(const Bytes& datagram) override;
    std::optional<Bytes> Receive(Millis until) override;
    PathError TakePathError() override;
    bool TargetIsThisMachine() override { return target_is_local_; }

    // Any thread: the next (or the running) wait ends with Interrupted.
    void Interrupt();

private:
    // Reads the socket's error queue: the ICMP errors about datagrams sent to the board.
    void ReadErrors();
    // Notes an error the kernel gave as an errno; true when it is about the path.
    bool NoteErrno(int error);

    int socket_ = -1;
    int wake_ = -1;  // an eventfd that Interrupt() makes readable
    std::atomic<bool> interrupted_{false};
    sockaddr_in board_{};
    bool target_is_local_ = false;
    PathError path_error_ = PathError::kNone;
    SteadyTime start_ = SteadyNow();
};

}  // namespace boardcheck
