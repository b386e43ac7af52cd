// What the window tests share: a start directory of their own with a config.cfg
// whose target is 127.0.0.1, free UDP ports, message boxes caught as texts.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QWidget>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "ui/message_box.h"

namespace uitest {

// The nine settings a test starts with: the defaults, but the target is this
// machine and the port one the test picked. Never the built-in target.
struct Config {
    int secure_mode = 0;
    QString target_ip = QStringLiteral("127.0.0.1");
    std::int32_t port = 0;
    std::int32_t packet_delay = 0;
    std::int32_t packet_length = 850;
    std::int32_t buffer_size = 10;
    std::int32_t block_size = 5;
    std::int32_t queue_size = 10000;
    int save_as_text = 0;
};

inline void WriteFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) qFatal("cannot write %s", qPrintable(path));
    f.write(bytes);
}

inline QByteArray ReadFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline QByteArray ConfigText(const Config& c) {
    QByteArray text;
    for (const QString& v :
         {QString::number(c.secure_mode), c.target_ip, QString::number(c.port), QString::number(c.packet_delay),
          QString::number(c.packet_length), QString::number(c.buffer_size), QString::number(c.block_size),
          QString::number(c.queue_size), QString::number(c.save_as_text)})
        text += v.toUtf8() + "\r\n";
    return text;
}

// A temporary directory that is the current directory while the object lives:
// the window reads and writes its config.cfg there.
class StartDir {
public:
    StartDir() : old_(QDir::currentPath()) {
        if (!dir_.isValid() || !QDir::setCurrent(dir_.path())) qFatal("no temporary start directory");
    }
    ~StartDir() { QDir::setCurrent(old_); }
    QString path() const { return QDir(dir_.path()).canonicalPath(); }
    QString file(const QString& name) const { return QDir(path()).filePath(name); }
    void WriteConfig(const Config& c) const { WriteFile(file(QStringLiteral("config.cfg")), ConfigText(c)); }
    void WriteConfig(const QByteArray& text) const { WriteFile(file(QStringLiteral("config.cfg")), text); }
    QByteArray ReadConfig() const { return ReadFile(file(QStringLiteral("config.cfg"))); }

private:
    QString old_;
    QTemporaryDir dir_;
};

// A UDP socket bound to 0.0.0.0:port, as another program holding the port would be.
class HeldPort {
public:
    explicit HeldPort(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (bound_) {
            socklen_t len = sizeof a;
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
            port_ = ntohs(a.sin_port);
        }
    }
    ~HeldPort() { Release(); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    bool bound() const { return bound_; }
    std::uint16_t port() const { return port_; }
    void Release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        bound_ = false;
    }

private:
    int fd_ = -1;
    bool bound_ = false;
    std::uint16_t port_ = 0;
};

// True when nothing holds UDP `port` on any local address right now.
inline bool PortFree(std::uint16_t port) { return HeldPort(port).bound(); }

// A port the system just handed out as free; the test's own window binds it next.
inline std::uint16_t FreeUdpPort() {
    HeldPort probe(0);
    if (!probe.bound()) qFatal("no free UDP port");
    return probe.port();
}

// Takes every message box text while it lives instead of showing a modal box.
class MessageCapture {
public:
    MessageCapture() {
        SetMessageBoxHook([this](QWidget*, const QString& text) { texts << text; });
    }
    ~MessageCapture() { SetMessageBoxHook({}); }
    QStringList texts;
};

// The lines of a window's history log.
inline QStringList LogLines(const QWidget& window) {
    auto* memo = window.findChild<QPlainTextEdit*>(QStringLiteral("history_log"));
    if (!memo || memo->toPlainText().isEmpty()) return {};
    return memo->toPlainText().split(QLatin1Char('\n'));
}

// The text after "<time stamp>> " of a history line; the bare line when it has no stamp.
inline QString LogText(const QString& line) {
    const int at = line.indexOf(QStringLiteral("> "));
    return at < 0 ? line : line.mid(at + 2);
}

inline sockaddr_in Address(std::uint32_t ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(ip);
    return a;
}

// One datagram to the window's `port` from 127.0.0.1 (the window's target in
// most tests) at another port: the target's, not the window's own.
inline void SendFromTarget(std::uint16_t port, const char* text) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = Address(INADDR_LOOPBACK, port);
    ::sendto(fd, text, std::strlen(text), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ::close(fd);
}

// The board's end of the link: a socket on 127.0.0.x at the window's port.
// With such a target the window binds 127.0.0.1, so both share the machine;
// a window aimed at 127.0.0.1 itself would only hear its own datagrams, which
// it ignores.
class LoopbackBoard {
public:
    static constexpr std::uint32_t kIp = 0x7F000002;  // 127.0.0.2

    explicit LoopbackBoard(std::uint16_t port, std::uint32_t ip = kIp) : port_(port) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = Address(ip, port);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
            qFatal("no board socket at port %u", unsigned{port});
    }
    ~LoopbackBoard() { ::close(fd_); }
    LoopbackBoard(const LoopbackBoard&) = delete;
    LoopbackBoard& operator=(const LoopbackBoard&) = delete;

    // The next datagram the window sent, or nothing within `timeout_ms`. The window's
    // events are served meanwhile: a sender waits for its history line before it sends.
    std::optional<QByteArray> Receive(int timeout_ms = 30000) const {
        const QDeadlineTimer deadline(timeout_ms);
        pollfd p{fd_, POLLIN, 0};
        constexpr int kSliceMs = 10;
        while (::poll(&p, 1, 0) != 1) {
            if (deadline.hasExpired()) return std::nullopt;
            QCoreApplication::processEvents(QEventLoop::AllEvents, kSliceMs);
            ::poll(&p, 1, kSliceMs);
        }
        std::array<char, 65536> buffer{};
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n < 0) return std::nullopt;
        return QByteArray(buffer.data(), n);
    }
    // A datagram from the board to the window.
    void SendToWindow(const QByteArray& data) const {
        const sockaddr_in to = Address(INADDR_LOOPBACK, port_);
        ::sendto(fd_, data.constData(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    // Plays a board of the reliable mode until `done` holds (false after
    // `timeout_ms`): answers CONNECT and DISCONNECT, acknowledges DATA that asks
    // for it. `received` gets the payload of every DATA.
    bool ServeUntil(const std::function<bool()>& done, std::vector<QByteArray>* received = nullptr,
                    int timeout_ms = 30000) const {
        const QDeadlineTimer deadline(timeout_ms);
        while (!done()) {
            if (deadline.hasExpired()) return false;
            const std::optional<QByteArray> d = Receive(20);
            if (!d || d->size() < 4) continue;
            const auto type = static_cast<std::uint8_t>((*d)[0]);
            if (type == 0xAA || type == 0xDD) SendToWindow(QByteArray(1, char(type)) + QByteArray(3, '\0'));
            if (type == 0xCC) {
                if (received) received->push_back(d->mid(4));
                if ((*d)[1] == 1) SendToWindow(QByteArray(1, char(0xBB)) + QByteArray(1, '\0') + d->mid(2, 2));
            }
        }
        return true;
    }

private:
    int fd_ = -1;
    std::uint16_t port_;
};

}  // namespace uitest
