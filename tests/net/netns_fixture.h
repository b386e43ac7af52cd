// Hosts for tests that send real datagrams: network namespaces joined by veth
// links, with addresses that exist only between them, so nothing a test sends
// can reach a real network. Also the programs the tests run inside them.
//
//   <name>pc  fkpc 10.203.x.1/P  <-->  fkboard 10.203.x.2/P  <name>bd
// With a foreign host, fkboard and the third host's link are ports of a bridge
// in the board namespace that carries .2; the third host <name>fh is .3.
// With a board on a TAP device (an embedded stack in a program, lwip-board),
// fkboard and the TAP device fktap are ports of that bridge, which carries no
// address: .2 is the program's own, and the board namespace's kernel answers
// nothing, not even ARP or ping.
//
// Everything is removed when the Topology goes, when the test process is
// interrupted (SIGINT, SIGTERM, SIGHUP), and, for a process that was killed,
// by the next Topology that finds namespaces of a process no longer alive.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace netns {

using Clock = std::chrono::steady_clock;

// What a shell command left behind: its exit status and its standard error.
struct ShResult {
    int status = -1;  // 128 + signal for a killed one, -1 when it could not be run
    std::string err;
    bool ok() const { return status == 0; }
};

// Runs `command` through the shell with its standard output discarded and its
// standard error kept, so that a failing step can say why it failed.
inline ShResult Sh(const std::string& command) {
    ShResult result;
    FILE* pipe = ::popen(("{ " + command + " ; } 2>&1 >/dev/null").c_str(), "r");
    if (pipe == nullptr) {
        result.err = std::string("popen: ") + std::strerror(errno);
        return result;
    }
    char buf[4096];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, pipe)) > 0) result.err.append(buf, got);
    const int status = ::pclose(pipe);
    result.status = status < 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    while (!result.err.empty() && (result.err.back() == '\n' || result.err.back() == ' ')) result.err.pop_back();
    return result;
}

// `command` and what it said, for a failure message.
inline std::string Describe(const std::string& command, const ShResult& r) {
    return command + " (exit status " + std::to_string(r.status) + ")" + (r.err.empty() ? "" : ": " + r.err);
}

// What an interrupt must undo: namespaces to delete and children to kill. Fixed
// arrays, because the signal handler may only use async-signal-safe calls.
namespace cleanup {

inline constexpr int kSlots = 16;
inline constexpr int kNameBytes = 64;
inline char names[kSlots][kNameBytes];
inline std::atomic<bool> name_used[kSlots];
inline std::atomic<pid_t> children[kSlots];

// Signal-safe `ip netns del NAME`: fork, exec, wait.
inline void DeleteNamespace(const char* name) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const char* argv[] = {"ip", "netns", "del", name, nullptr};
        ::execvp("ip", const_cast<char* const*>(argv));
        ::_exit(127);
    }
    if (pid > 0) ::waitpid(pid, nullptr, 0);
}

// The handler: kills the children, deletes the namespaces, then dies of `sig` as it would have.
inline void OnSignal(int sig) {
    for (auto& c : children) {
        const pid_t pid = c.exchange(0);
        if (pid > 0) ::kill(pid, SIGKILL);
    }
    for (int i = 0; i < kSlots; ++i)
        if (name_used[i].exchange(false)) DeleteNamespace(names[i]);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Call before creating anything; installs the handler once per process.
inline void InstallHandlers() {
    static const bool installed = [] {
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, OnSignal);
        return true;
    }();
    (void)installed;
}

// Records a namespace to delete on interrupt; its slot, or -1 when all are taken.
inline int AddName(const std::string& name) {
    for (int i = 0; i < kSlots; ++i) {
        bool expected = false;
        if (name_used[i].load() || name.size() >= kNameBytes) continue;
        std::snprintf(names[i], kNameBytes, "%s", name.c_str());
        if (name_used[i].compare_exchange_strong(expected, true)) return i;
    }
    return -1;
}

// Records a started child to kill on interrupt.
inline void AddChild(pid_t pid) {
    for (auto& c : children) {
        pid_t expected = 0;
        if (c.compare_exchange_strong(expected, pid)) return;
    }
}

// Forgets a child once it has been reaped.
inline void RemoveChild(pid_t pid) {
    for (auto& c : children) {
        pid_t expected = pid;
        if (c.compare_exchange_strong(expected, 0)) return;
    }
}

}  // namespace cleanup

// Why namespace tests cannot run here, or empty when they can. Tried once per
// Why namespace tests cannot run here, or empty when they can. Tried once per
// process: a namespace is created and entered, as every test will do. Creating
// needs root; entering needs a root directory that is a mount point (`ip netns
// exec` makes / a slave mount), which a plain chroot or some containers lack.
inline std::string SkipReason() {
    static const std::string reason = []() -> std::string {
        if (::geteuid() != 0) return "creating network namespaces needs root";
        cleanup::InstallHandlers();
        const std::string probe = "fkprobe" + std::to_string(::getpid());
        const int slot = cleanup::AddName(probe);
        std::string why;
        const std::string add = "ip netns add " + probe;
        const std::string enter = "ip netns exec " + probe + " ip link set lo up";
        if (const auto r = Sh(add); !r.ok())
            why = "cannot create a network namespace: " + Describe(add, r);
        else if (const auto e = Sh(enter); !e.ok())
            why = "cannot enter a network namespace: " + Describe(enter, e);
        Sh("ip netns del " + probe);
        if (slot >= 0) cleanup::name_used[slot] = false;
        return why;
    }();
    return reason;
}

struct TopologyOptions {
    int prefix_len = 30;        // 29 leaves room for a third host or an unused address
    bool foreign_host = false;  // a third namespace on the same link (needs prefix 29)
    bool board_tap = false;     // the board is a program on the TAP device fktap, not the namespace's kernel
    std::string tag = "fke2e";  // the start of every namespace name
};

class Topology {
public:
    explicit Topology(TopologyOptions options = {}) : options_(std::move(options)) {
        if (options_.foreign_host) options_.prefix_len = 29;
        static std::atomic<int> serial{0};
        const std::string base = options_.tag + std::to_string(::getpid()) + "n" + std::to_string(serial++);
        pc_ = base + "pc";
        board_ = base + "bd";
        if (options_.foreign_host) foreign_ = base + "fh";
        // Addresses differ by process only for the reader of a capture: each
        // topology's subnet exists in its own namespaces and collides with nothing.
        const std::string net = "10.203." + std::to_string(::getpid() % 250 + 1) + ".";
        pc_ip_ = net + "1";
        board_ip_ = net + "2";
        if (options_.foreign_host) foreign_ip_ = net + "3";
    }
    ~Topology() { Remove(); }
    Topology(const Topology&) = delete;
    Topology& operator=(const Topology&) = delete;

    // Builds the hosts; the failing step, or empty when all is up.
    std::string Create() {
        cleanup::InstallHandlers();
        RemoveStale();
        const std::string mask = "/" + std::to_string(options_.prefix_len);
        std::vector<std::string> steps;
        for (const std::string* ns : {&pc_, &board_, &foreign_}) {
            if (ns->empty()) continue;
            if (cleanup::AddName(*ns) < 0) return "no cleanup slot left for " + *ns;
            steps.push_back("ip netns add " + *ns);
            steps.push_back("ip -n " + *ns + " link set lo up");
        }
        steps.push_back("ip -n " + pc_ + " link add fkpc type veth peer name fkboard netns " + board_);
        steps.push_back("ip -n " + pc_ + " addr add " + pc_ip_ + mask + " dev fkpc");
        steps.push_back("ip -n " + pc_ + " link set fkpc up");
        // A veth passes a segmentation-offload batch to its peer as one frame, so
        // a capture there would show one large datagram where the wire of a real
        // card carries many. Without the offload on the PC's side the kernel cuts
        // the batch before the link, as for a card that cannot do it.
        steps.push_back("ip netns exec " + pc_ + " ethtool -K fkpc tx-udp-segmentation off");
        if (options_.foreign_host || options_.board_tap) {
            std::vector<std::string> ports = {"fkboard"};
            if (options_.foreign_host) {
                steps.push_back("ip -n " + foreign_ + " link add fkfh type veth peer name fkfhport netns " + board_);
                steps.push_back("ip -n " + foreign_ + " addr add " + foreign_ip_ + mask + " dev fkfh");
                steps.push_back("ip -n " + foreign_ + " link set fkfh up");
                ports.push_back("fkfhport");
            }
            if (options_.board_tap) {
                // Persistent, so it is there before the program attaches; it goes with the namespace.
                steps.push_back("ip -n " + board_ + " tuntap add dev fktap mode tap");
                ports.push_back("fktap");
            }
            steps.push_back("ip -n " + board_ + " link add fkbr type bridge");
            for (const std::string& port : ports) {
                steps.push_back("ip -n " + board_ + " link set " + port + " master fkbr");
                steps.push_back("ip -n " + board_ + " link set " + port + " up");
            }
            if (!options_.board_tap) steps.push_back("ip -n " + board_ + " addr add " + board_ip_ + mask + " dev fkbr");
            steps.push_back("ip -n " + board_ + " link set fkbr up");
        } else {
            steps.push_back("ip -n " + board_ + " addr add " + board_ip_ + mask + " dev fkboard");
            steps.push_back("ip -n " + board_ + " link set fkboard up");
        }
        for (const auto& step : steps)
            if (const auto r = Sh(step); !r.ok()) return Describe(step, r);
        created_ = true;
        return {};
    }

    // Deletes the namespaces (their links and addresses go with them); safe to repeat.
    void Remove() {
        for (const std::string* ns : {&pc_, &board_, &foreign_}) {
            if (ns->empty()) continue;
            Sh("ip netns del " + *ns);
            std::error_code ignored;
            std::filesystem::remove_all("/etc/netns/" + *ns, ignored);
            for (int i = 0; i < cleanup::kSlots; ++i)
                if (cleanup::name_used[i] && *ns == cleanup::names[i]) cleanup::name_used[i] = false;
        }
        std::error_code ignored;
        std::filesystem::remove("/etc/netns", ignored);  // only when nothing else is in it
        created_ = false;
    }

    // The prefix that runs a command inside namespace `ns`.
    static std::string Exec(const std::string& ns) { return "ip netns exec " + ns + " "; }

    // Namespace names and addresses; foreign() and foreign_ip() are empty without a third host.
    const std::string& pc() const { return pc_; }
    const std::string& board() const { return board_; }
    const std::string& foreign() const { return foreign_; }
    const std::string& pc_ip() const { return pc_ip_; }
    const std::string& board_ip() const { return board_ip_; }
    const std::string& foreign_ip() const { return foreign_ip_; }
    // The board side's interface that sees all of its traffic (the bridge, when
    // it carries the board's address; frames it only forwards pass fkboard).
    std::string board_if() const { return options_.foreign_host && !options_.board_tap ? "fkbr" : "fkboard"; }
    int prefix_len() const { return options_.prefix_len; }

private:
    // Namespaces left by a test process that was killed (no handler runs then).
    void RemoveStale() const {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/var/run/netns", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(options_.tag, 0) != 0) continue;
            const pid_t owner = std::atoi(name.c_str() + options_.tag.size());
            if (owner > 0 && ::kill(owner, 0) != 0 && errno == ESRCH) Sh("ip netns del " + name);
        }
    }

    TopologyOptions options_;
    std::string pc_, board_, foreign_;
    std::string pc_ip_, board_ip_, foreign_ip_;
    bool created_ = false;
};

// A UDP socket that lives in namespace `ns`, bound to `port` there (0: any
// port). Made on a thread of its own, which alone enters the namespace.
inline int UdpSocketIn(const std::string& ns, std::uint16_t port = 0) {
    int fd = -1;
    std::thread([&] {
        const int nsfd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsfd < 0) return;
        if (::setns(nsfd, CLONE_NEWNET) == 0) {
            fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(fd);
                fd = -1;
            }
        }
        ::close(nsfd);
    }).join();
    return fd;
}

// Sends `bytes` as one datagram from `fd` to ip:port; true when all went out.
inline bool SendTo(int fd, const std::string& ip, std::uint16_t port, const std::vector<std::uint8_t>& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
    return ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(bytes.size());
}

// A program started with its standard output and error read by a thread of
// its own while it runs (so a talkative child never blocks on a full pipe)
// and, when asked, its standard input a pipe the test can close.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (reader_.joinable()) {
            Signal(SIGKILL);
            reader_.join();
        }
        CloseStdin();
    }

    // The process id while it runs (-1 before Start).
    pid_t pid() const { return pid_; }

    // Starts `argv` (argv[0] looked up in PATH). False when it could not be started.
    bool Start(const std::vector<std::string>& argv, bool stdin_pipe = false) {
        for (const auto& a : argv) command_ += (command_.empty() ? "" : " ") + a;
        int out[2], err[2], in[2] = {-1, -1};
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return false;
        if (stdin_pipe && ::pipe2(in, O_CLOEXEC) != 0) return false;
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid < 0) return false;
        if (pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            if (stdin_pipe) {
                ::dup2(in[0], STDIN_FILENO);
            } else {
                const int null = ::open("/dev/null", O_RDONLY);
                ::dup2(null, STDIN_FILENO);
            }
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        cleanup::AddChild(pid);
        pid_ = pid;
        ::close(out[1]);
        ::close(err[1]);
        if (stdin_pipe) {
            ::close(in[0]);
            in_ = in[1];
        }
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        reader_ = std::thread([this, pid, pidfd, out = out[0], err = err[0]] { Read(pid, pidfd, out, err); });
        return pidfd >= 0;
    }

    // The next whole line of standard output; nullopt at its end or at `deadline`.
    std::optional<std::string> ReadLine(Clock::time_point deadline) {
        std::unique_lock lock(m_);
        std::size_t nl = std::string::npos;
        cv_.wait_until(lock, deadline, [&] {
            nl = out_text_.find('\n', line_pos_);
            return nl != std::string::npos || out_closed_;
        });
        if (nl == std::string::npos) return std::nullopt;
        std::string line = out_text_.substr(line_pos_, nl - line_pos_);
        line_pos_ = nl + 1;
        return line;
    }

    // True once standard error contains `text`; false when the child ended or
    // `deadline` came first.
    bool WaitForError(const std::string& text, Clock::time_point deadline) {
        std::unique_lock lock(m_);
        cv_.wait_until(lock, deadline, [&] { return err_text_.find(text) != std::string::npos || ended_; });
        return err_text_.find(text) != std::string::npos;
    }

    // Waits for the end and all its output; the exit status (128 + signal for a
    // killed one), or nullopt when `deadline` came first.
    std::optional<int> Wait(Clock::time_point deadline) {
        std::unique_lock lock(m_);
        if (!cv_.wait_until(lock, deadline, [&] { return ended_; })) return std::nullopt;
        return status_;
    }

    // Sends `sig` unless the child has been reaped already.
    void Signal(int sig) {
        std::lock_guard lock(m_);
        if (!reaped_ && pid_ > 0) ::kill(pid_, sig);
    }
    // Ends the child's standard input (a --hold of pc-driver returns).
    void CloseStdin() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }

    // Everything read so far from standard output and error, and the command line.
    std::string out() const {
        std::lock_guard lock(m_);
        return out_text_;
    }
    std::string err() const {
        std::lock_guard lock(m_);
        return err_text_;
    }
    const std::string& command() const { return command_; }

private:
    void Read(pid_t pid, int pidfd, int out, int err) {
        char buf[65536];
        bool exited = false;
        while (out >= 0 || err >= 0 || !exited) {
            if (pidfd < 0 && out < 0 && err < 0) {
                int status = 0;
                ::waitpid(pid, &status, 0);
                cleanup::RemoveChild(pid);
                std::lock_guard lock(m_);
                reaped_ = true;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            pollfd fds[3] = {{out, POLLIN, 0}, {err, POLLIN, 0}, {exited ? -1 : pidfd, POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0 && errno != EINTR) break;
            for (int i = 0; i < 2; ++i) {
                int& fd = i == 0 ? out : err;
                if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t got = ::read(fd, buf, sizeof buf);
                std::lock_guard lock(m_);
                if (got > 0) {
                    (i == 0 ? out_text_ : err_text_).append(buf, static_cast<std::size_t>(got));
                } else {
                    ::close(fd);
                    fd = -1;
                    if (i == 0) out_closed_ = true;
                }
                cv_.notify_all();
            }
            if (!exited && (fds[2].revents & POLLIN)) {
                int status = 0;
                ::waitpid(pid, &status, 0);
                cleanup::RemoveChild(pid);
                std::lock_guard lock(m_);
                reaped_ = true;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                exited = true;
            }
        }
        if (pidfd >= 0) ::close(pidfd);
        std::lock_guard lock(m_);
        out_closed_ = true;
        ended_ = true;
        cv_.notify_all();
    }

    std::string command_;
    pid_t pid_ = -1;
    int in_ = -1;
    std::thread reader_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::string out_text_, err_text_;  // guarded by m_, as are the flags below
    std::size_t line_pos_ = 0;
    bool out_closed_ = false, reaped_ = false, ended_ = false;
    int status_ = -1;
};

}  // namespace netns
