#include "ping/ping_test.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <sstream>

#include "common/history_line.h"
#include "common/steady_time.h"
#include "ping/icmp_echo.h"

namespace {

// The ICMP datagram socket puts its bound "port" into the identifier field, so
// this value makes the identifier bytes on the wire 0D 00, as the raw socket sends them.
constexpr std::uint16_t kEchoIdPortHostOrder = kEchoIdByte0 << 8 | kEchoIdByte1;
constexpr std::size_t kReceiveBufferBytes = 500;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

// Raw first; without CAP_NET_RAW the kernel's ICMP datagram socket, which
// net.ipv4.ping_group_range may allow to ordinary users.
int OpenEchoSocket(EchoSocketKind& kind) {
    int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd >= 0) {
        kind = EchoSocketKind::Raw;
        return fd;
    }
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(kEchoIdPortHostOrder);
    // Unbound, the kernel would pick an identifier of its own and every reply
    // would be dropped as not ours: a failed bind counts as refused.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
    kind = EchoSocketKind::Datagram;
    return fd;
}

// What a send of an echo request fails with when no packet can leave for the
// target: no route, a route that refuses, a network that is down.
bool IsUnreachable(int error) {
    return error == ENETUNREACH || error == EHOSTUNREACH || error == ENETDOWN || error == EHOSTDOWN ||
           error == EACCES || error == EPERM;
}

bool SetNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::optional<sockaddr_in> Resolve(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* result = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return std::nullopt;
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_port = 0;
    dest.sin_addr = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr;
    ::freeaddrinfo(result);
    return dest;
}

// Reads one datagram without waiting. Returns the reply when it is the awaited
// one; `nothing` tells a failed read (nothing waiting, an error, a datagram longer
// than the buffer) from a datagram that was read and dropped.
std::optional<EchoReply> ReceiveReply(int fd, EchoSocketKind kind, std::uint32_t echo_seq, bool& nothing) {
    std::array<std::uint8_t, kReceiveBufferBytes> buf;
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int)) * 4> control;
    sockaddr_in from{};  // filled in by the kernel, not used
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    nothing = n < 0 || (msg.msg_flags & MSG_TRUNC) != 0;
    if (nothing) return std::nullopt;
    const std::span<const std::uint8_t> data(buf.data(), static_cast<std::size_t>(n));
    if (kind == EchoSocketKind::Raw) return AcceptRawEchoReply(data, echo_seq);
    int ttl = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
        }
    }
    return AcceptDgramEchoReply(data, ttl, echo_seq);
}

}  // namespace

PingTest::PingTest(GuiCaller& gui, PingView& view, const Settings& settings, std::uint8_t echo_count,
                   std::function<std::string(const Event&)> event_text)
    : Worker(WorkerEnv{&gui, {}, {}}, "testing"),
      view_(view),
      settings_(settings),
      target_ip_(settings.target_ip),
      event_text_(std::move(event_text)),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    c_.armed = true;
    c_.echo_count = echo_count;
}

PingTest::~PingTest() {
    // Here, not in ~Worker: the thread uses members of this class until it ends.
    Terminate();
    Join();
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void PingTest::Execute() {
    // The wait for a reply is a poll(): Terminate() reaches it through the eventfd.
    const std::stop_callback wake(stop_token(), [this] {
        const std::uint64_t one = 1;
        if (wake_fd_ < 0) return;
        const ssize_t written = ::write(wake_fd_, &one, sizeof one);
        (void)written;  // the counter cannot overflow: a stop request runs this once
    });
    c_.total_ms = 0;
    if (c_.armed && !Terminated()) RunTest();
    EnablePingButton();
}

void PingTest::RunTest() {
    Fd sock(OpenEchoSocket(socket_kind_));
    if (!sock.valid()) {
        status_text = kPingErrSocket;
        LogStatus();
        c_.armed = false;
        return;
    }
    if (!SetNonBlocking(sock.get())) {
        status_text = kPingErrNonBlocking;
        LogStatus();
        c_.armed = false;
        return;
    }
    const int ttl = kEchoTtlHops;
    ::setsockopt(sock.get(), IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    const std::optional<sockaddr_in> dest = Resolve(target_ip_);
    if (!dest) {
        status_text = kPingErrAddress;
        LogStatus();
        c_.armed = false;
        return;
    }
    char dotted[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &dest->sin_addr, dotted, sizeof dotted);

    status_text = "Příkaz PING na [" + target_ip_ + "]:";
    LogStatus();
    c_.echo_seq = 0;
    c_.lost_count = 0;
    c_.min_ms = static_cast<std::int32_t>(kEchoTimeout.count());
    c_.max_ms = -1;

    bool due = true;
    SteadyTime sent_at{};
    while (!Terminated() && c_.echo_seq < c_.echo_count) {
        if (due) {
            const auto request = BuildEchoRequest(static_cast<std::uint16_t>(c_.echo_seq & 0xFFFF));
            const ssize_t sent = ::sendto(sock.get(), request.data(), request.size(), 0,
                                          reinterpret_cast<const sockaddr*>(&*dest), sizeof *dest);
            if (sent < 0 && IsUnreachable(errno)) {
                // No route to the target: no reply can come, so the request is lost now,
                // not after the time-out, and the history says why.
                const Event unreachable{.kind = EventKind::kPingUnreachable, .code = errno, .text = target_ip_};
                ++c_.echo_seq;
                ++c_.lost_count;
                status_text = event_text_ ? event_text_(unreachable) : (std::ostringstream() << unreachable).str();
                LogStatus();
                AddLostBar();
                // The route may come back (a cable plugged in): the next request after a pause.
                if (c_.echo_seq < c_.echo_count) WaitFor(kPauseAfterReply);
                continue;
            }
            due = false;
            sent_at = SteadyNow();
        }
        // Sleep until a datagram, the terminate request, or one past the time-out.
        const std::int64_t elapsed = MillisBetween(sent_at, SteadyNow()).count();
        const int wait_ms = elapsed <= kEchoTimeout.count() ? static_cast<int>(kEchoTimeout.count() - elapsed + 1) : 0;
        std::array<pollfd, 2> fds{{{sock.get(), POLLIN, 0}, {wake_fd_, POLLIN, 0}}};
        ::poll(fds.data(), wake_fd_ >= 0 ? 2 : 1, wait_ms);

        bool nothing = false;
        const std::optional<EchoReply> reply = ReceiveReply(sock.get(), socket_kind_, c_.echo_seq, nothing);
        if (nothing) {
            if (MillisBetween(sent_at, SteadyNow()) <= kEchoTimeout) continue;
            ++c_.echo_seq;
            due = true;
            ++c_.lost_count;
            status_text = kPingTimeout;
            LogStatus();
            AddLostBar();
            continue;
        }
        if (!reply) continue;

        // In microseconds: a reply over a direct link or loopback takes well under a millisecond.
        last_us_ = std::chrono::duration_cast<std::chrono::microseconds>(SteadyNow() - sent_at).count();
        // The history keeps whole milliseconds.
        c_.last_ms = static_cast<std::int32_t>(last_us_ / 1000);
        status_text = std::string("Odpověd od [") + dotted + "]: icmp_seq=" + std::to_string(reply->seq) +
                      " TTL=" + std::to_string(reply->ttl) + " čas=" + std::to_string(c_.last_ms) + "ms";
        c_.total_ms += c_.last_ms;
        if (c_.last_ms > c_.max_ms) c_.max_ms = c_.last_ms;
        if (c_.last_ms < c_.min_ms) c_.min_ms = c_.last_ms;
        ++c_.echo_seq;
        LogStatus();
        AddReplyBar();
        WaitFor(kPauseAfterReply);
        due = true;
    }
    c_.armed = false;
}

void PingTest::LogStatus() {
    const bool shown = Synchronize([this] {
        PingStatisticsBlock out = PingLogLines(status_text, settings_.target_ip, c_);
        c_.average_ms = out.average_ms;
        for (const std::string& line : out.lines) view_.AddHistoryLine(line);
    });
    // The window has closed; settings may be going away, so the event line alone.
    if (!shown) EchoToStderr(status_text);
}

void PingTest::AddReplyBar() {
    Synchronize([this] { view_.AddBarMicroseconds(c_.echo_seq, last_us_, std::string()); });
}

void PingTest::AddLostBar() {
    Synchronize([this] { view_.AddBarMicroseconds(c_.echo_seq, 0, kPingLostLabel); });
}

void PingTest::EnablePingButton() {
    Synchronize([this] { view_.EnableButton(); });
}
