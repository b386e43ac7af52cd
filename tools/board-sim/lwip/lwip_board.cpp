// lwip-board: board-sim's job on a real embedded TCP/IP stack. lwIP (Debian's
// liblwip, driven from one thread as bare-metal firmware drives it: lwip_init,
// sys_check_timeouts, no tcpip thread) runs over a TAP device, and the board
// kit's library talks through its lwIP adapter (board-kit/adapters/lwip), so
// the datagrams come from lwIP's UDP, IP, ARP and ICMP, not from the kernel's.
//
// The faults of board-sim's options are applied here to the Ethernet frames
// between lwIP and the TAP device (this machine's kernel has no netem), to
// every IPv4 datagram of the board's UDP port, both ways, with all of its
// fragments together. ARP and ICMP pass untouched. The command line is board-sim's, with --bind as lwIP's
// own address and two more options:
//   --tap NAME            the TAP device to open (it must exist)
//   --prefix-length N     of --bind's network (default 24)
// The summary line starts "lwip-board:" and has board-sim's fields.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bk_lwip.h"
#include "board_job.h"
#include "lwip/etharp.h"
#include "lwip/init.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/timeouts.h"
#include "netif/ethernet.h"
#include "options.h"

namespace {

using boardsim::Datagram;
using boardsim::Millis;
using Clock = std::chrono::steady_clock;

constexpr const char* kProgram = "lwip-board";
// Where the reliable header starts in an Ethernet frame of an IPv4 datagram
// without options (what lwIP and the PC's kernel send): 14 + 20 + 8.
constexpr std::size_t kWireOffset = 42;
constexpr std::size_t kFrameBytes = 2048;
// Frames read per wake-up before timers get their turn again.
constexpr int kReadBatchFrames = 256;

int UsageError(const std::string& message) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for the options.\n", kProgram, message.c_str(), kProgram);
    return boardsim::kExitUsage;
}

// An IPv4 packet in an Ethernet frame, as far as the faults care.
struct IpFrame {
    bool ipv4 = false;
    bool first = false;       // the packet that starts a datagram (fragment offset 0)
    bool more = false;        // more fragments follow
    std::uint16_t id = 0;     // the datagram's identification
    bool board_port = false;  // a first fragment of UDP to or from the board's port
};

IpFrame ReadIpFrame(const Datagram& f, std::uint16_t port) {
    IpFrame r;
    // IPv4 without options, which is all lwIP and the PC's kernel send here.
    if (f.size() < 34 || f[12] != 0x08 || f[13] != 0x00 || f[14] != 0x45) return r;
    const std::uint8_t* ip = f.data() + 14;
    r.ipv4 = true;
    r.id = static_cast<std::uint16_t>((ip[4] << 8) | ip[5]);
    r.more = (ip[6] & 0x20) != 0;
    r.first = ((ip[6] & 0x1F) << 8 | ip[7]) == 0;
    if (r.first && ip[9] == 17 && f.size() >= kWireOffset) {
        const std::uint8_t* udp = ip + 20;
        r.board_port = ((udp[0] << 8) | udp[1]) == port || ((udp[2] << 8) | udp[3]) == port;
    }
    return r;
}

// Gathers the frames of one IP datagram of the board's port, so that a fault
// meets the whole datagram: a fragment lost alone would leave the rest to
// fill the receiver's reassembly memory. The frames are kept one after the
// other in one buffer; each one's length is in its IP header.
class DatagramFrames {
public:
    // Takes one frame; returns true when it belongs to a datagram of the
    // board's port, which `ready` then receives once complete.
    template <typename Ready>
    bool Take(const Datagram& frame, std::uint16_t port, Ready ready) {
        const IpFrame f = ReadIpFrame(frame, port);
        if (!f.ipv4) return false;
        if (f.first) {
            Flush(ready);
            if (!f.board_port) return false;
            frames_ = frame;
            id_ = f.id;
            if (!f.more) Flush(ready);
            return true;
        }
        if (frames_.empty() || f.id != id_) return false;
        frames_.insert(frames_.end(), frame.begin(), frame.end());
        if (!f.more) Flush(ready);
        return true;
    }

    // Hands on a datagram still being gathered, complete or not.
    template <typename Ready>
    void Flush(Ready ready) {
        if (frames_.empty()) return;
        ready(std::move(frames_));
        frames_.clear();
    }

    // Cuts what Take gathered back into its frames.
    template <typename Each>
    static void Split(const Datagram& frames, Each each) {
        std::size_t at = 0;
        while (frames.size() - at >= 34) {
            const std::size_t ip_length = (frames[at + 16] << 8) | frames[at + 17];
            const std::size_t length = std::min(frames.size() - at, 14 + ip_length);
            each(Datagram(frames.begin() + static_cast<std::ptrdiff_t>(at),
                          frames.begin() + static_cast<std::ptrdiff_t>(at + length)));
            at += length;
        }
    }

private:
    Datagram frames_;
    std::uint16_t id_ = 0;
};

class LwipBoard {
public:
    LwipBoard(const boardsim::Options& options, std::string tap, int prefix_length)
        : options_(options),
          job_(options, boardsim::ChooseSeed(options), kProgram),
          tap_name_(std::move(tap)),
          prefix_length_(prefix_length) {}
    int Run();

private:
    Millis Now() const { return std::chrono::duration_cast<Millis>(Clock::now() - start_); }
    bool OpenTap();
    bool StartLwip();
    void ResolvePc();
    void ReadTap();
    void Inject(const Datagram& frame);
    void WriteFrame(const Datagram& frame);
    int Finish(const std::string& result);

    static err_t NetifInit(netif* n);
    static err_t LinkOutput(netif* n, pbuf* p);
    static void Input(void* self, std::uint32_t now_ms, const std::uint8_t* datagram, std::size_t len);

    const boardsim::Options& options_;
    boardsim::BoardJob job_;
    std::string tap_name_;
    int prefix_length_;
    Clock::time_point start_ = Clock::now();
    int tap_fd_ = -1;
    int signal_fd_ = -1;
    netif netif_{};
    bk_lwip adapter_{};
    std::vector<std::uint8_t> bounce_ = std::vector<std::uint8_t>(1500);
    DatagramFrames outgoing_, incoming_;
    boardsim::Outbox unused_;  // the engines send through the adapter, not into an outbox
    std::uint64_t errors_ = 0;
    std::string setup_error_;
};

// Waits until the TAP device passes frames: its carrier is up once we are
// attached, and a bridge port forwards only a moment later. Firmware waits
// for its PHY's link the same way before it talks.
bool WaitForLink(const std::string& name) {
    const std::string sys = "/sys/class/net/" + name + "/";
    for (int i = 0; i < 500; ++i) {
        std::ifstream port(sys + "brport/state");
        int state = -1;
        if (port >> state) {
            if (state == 3) return true;  // BR_STATE_FORWARDING
        } else {
            std::string operstate;
            std::ifstream(sys + "operstate") >> operstate;
            if (operstate == "up" || operstate == "unknown") return true;
        }
        usleep(10000);
    }
    return false;
}

bool LwipBoard::OpenTap() {
    tap_fd_ = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (tap_fd_ < 0) {
        setup_error_ = std::string("cannot open /dev/net/tun: ") + std::strerror(errno);
        return false;
    }
    ifreq request{};
    std::snprintf(request.ifr_name, IFNAMSIZ, "%s", tap_name_.c_str());
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    if (ioctl(tap_fd_, TUNSETIFF, &request) != 0) {
        setup_error_ = "cannot attach to the TAP device '" + tap_name_ + "': " + std::strerror(errno);
        return false;
    }
    if (!WaitForLink(tap_name_)) {
        setup_error_ = "the TAP device '" + tap_name_ + "' did not come up within 5 s";
        return false;
    }
    return true;
}

err_t LwipBoard::NetifInit(netif* n) {
    n->name[0] = 'b';
    n->name[1] = 'k';
    n->output = etharp_output;
    n->linkoutput = &LwipBoard::LinkOutput;
    n->mtu = 1500;
    n->hwaddr_len = 6;
    // A locally administered address of its own, "BK".
    const std::uint8_t mac[6] = {0x02, 0x42, 0x4B, 0x00, 0x00, 0x02};
    std::memcpy(n->hwaddr, mac, sizeof mac);
    n->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_ETHERNET;
    return ERR_OK;
}

err_t LwipBoard::LinkOutput(netif* n, pbuf* p) {
    auto* self = static_cast<LwipBoard*>(n->state);
    Datagram frame(p->tot_len);
    pbuf_copy_partial(p, frame.data(), p->tot_len, 0);
    // lwIP hands over all fragments of a datagram in one go, so a datagram is complete within a send.
    const bool board_datagram = self->outgoing_.Take(frame, self->options_.port, [self](Datagram frames) {
        self->job_.out_faults().Submit(self->Now(), std::move(frames));
    });
    if (!board_datagram) self->WriteFrame(frame);
    return ERR_OK;
}

void LwipBoard::WriteFrame(const Datagram& frame) {
    if (write(tap_fd_, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
        ++errors_;
        job_.Log(Now(), std::string("TAP write failed: ") + std::strerror(errno));
    }
}

void LwipBoard::Inject(const Datagram& frame) {
    // PBUF_RAM, not lwIP's pool: Debian's liblwip sizes its pool elements
    // (memp) for a smaller PBUF_POOL_BUFSIZE than its pbuf code assumes, and a
    // full-size frame in a pool pbuf overruns it.
    pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(frame.size()), PBUF_RAM);
    if (p == nullptr) {
        ++errors_;
        return;
    }
    pbuf_take(p, frame.data(), static_cast<u16_t>(frame.size()));
    if (netif_.input(p, &netif_) != ERR_OK) pbuf_free(p);
}

void LwipBoard::Input(void* self, std::uint32_t, const std::uint8_t* datagram, std::size_t len) {
    auto* board = static_cast<LwipBoard*>(self);
    board->job_.engine().OnDatagram(board->Now(), std::span<const std::uint8_t>(datagram, len), board->unused_);
}

bool LwipBoard::StartLwip() {
    ip4_addr_t address, mask, gateway;
    if (!ip4addr_aton(options_.bind_address.c_str(), &address) || address.addr == 0) {
        setup_error_ = "--bind must give lwIP's own address on the TAP link";
        return false;
    }
    const std::uint32_t bits = prefix_length_ == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix_length_);
    ip4_addr_set_u32(&mask, lwip_htonl(bits));
    ip4_addr_set_zero(&gateway);
    lwip_init();
    if (netif_add(&netif_, &address, &mask, &gateway, this, &LwipBoard::NetifInit, ethernet_input) == nullptr) {
        setup_error_ = "lwIP did not take the network interface";
        return false;
    }
    netif_set_default(&netif_);
    netif_set_up(&netif_);
    netif_set_link_up(&netif_);

    ip_addr_t pc;
    ipaddr_aton(options_.pc_address.c_str(), &pc);
    const err_t opened = bk_lwip_open(&adapter_, options_.port, &pc, &LwipBoard::Input, this, bounce_.data(),
                                      static_cast<u16_t>(bounce_.size()));
    if (opened != ERR_OK) {
        setup_error_ =
            "lwIP could not bind UDP port " + std::to_string(options_.port) + " (error " + std::to_string(opened) + ")";
        return false;
    }
    // The engines send through the adapter as firmware does: bk_lwip_output as the output callback.
    if (auto* reliable = job_.reliable()) {
        reliable->SetSink([this](std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) {
            bk_lwip_output(&adapter_, head.data(), head.size(), body.data(), body.size());
        });
    }
    if (auto* plain = job_.plain()) {
        plain->SetSink([this](std::span<const std::uint8_t> datagram) {
            bk_lwip_output(&adapter_, nullptr, 0, datagram.data(), datagram.size());
        });
    }
    return true;
}

void LwipBoard::ReadTap() {
    std::vector<std::uint8_t> frame(kFrameBytes);
    for (int i = 0; i < kReadBatchFrames; ++i) {
        const ssize_t n = read(tap_fd_, frame.data(), frame.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                ++errors_;
                job_.Log(Now(), std::string("TAP read failed: ") + std::strerror(errno));
            }
            break;
        }
        const Datagram f(frame.begin(), frame.begin() + n);
        const bool board_datagram = incoming_.Take(
            f, options_.port, [this](Datagram frames) { job_.in_faults().Submit(Now(), std::move(frames)); });
        if (!board_datagram) Inject(f);
    }
    // The PC's kernel sends a datagram's fragments back to back; one cut off here goes on as it is.
    incoming_.Flush([this](Datagram frames) { job_.in_faults().Submit(Now(), std::move(frames)); });
}

// Asks for the PC's Ethernet address until it answers (at most 5 s) before the
// job starts. A link that has just come up may lose the first frames (the
// kernel's side of a fresh virtual link does), and lwIP keeps only 10
// datagrams while it resolves an address and asks again once a second: plain
// mode, which has no recovery, would lose the rest.
void LwipBoard::ResolvePc() {
    ip4_addr_t pc;
    ip4addr_aton(options_.pc_address.c_str(), &pc);
    const Millis until = Now() + Millis(5000);
    while (Now() < until) {
        eth_addr* mac = nullptr;
        const ip4_addr_t* entry = nullptr;
        if (etharp_find_addr(&netif_, &pc, &mac, &entry) >= 0) return;
        etharp_request(&netif_, &pc);
        pollfd fd{tap_fd_, POLLIN, 0};
        poll(&fd, 1, 100);
        if (fd.revents & POLLIN) ReadTap();
    }
    job_.Log(Now(), "the PC did not answer ARP; starting anyway");
}

int LwipBoard::Finish(const std::string& result) {
    const int status = job_.Finish(result, errors_ + adapter_.send_errors + adapter_.dropped);
    bk_lwip_close(&adapter_);
    if (tap_fd_ >= 0) close(tap_fd_);
    if (signal_fd_ >= 0) close(signal_fd_);
    return status;
}

int LwipBoard::Run() {
    if (prefix_length_ < 0 || prefix_length_ > 32) return UsageError("--prefix-length must be 0 to 32");
    if (!job_.Prepare()) return UsageError(job_.error());
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    signal_fd_ = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);

    job_.Start(kWireOffset);
    boardsim::Engine& engine = job_.engine();
    if (!OpenTap() || !StartLwip()) {
        std::fprintf(stderr, "%s: %s\n", kProgram, setup_error_.c_str());
        return Finish("error");
    }
    ResolvePc();
    job_.Log(Now(), "listening on " + options_.bind_address + ":" + std::to_string(options_.port) + " (lwIP on TAP " +
                        tap_name_ + "), PC at " + options_.pc_address + ", seed " + std::to_string(job_.seed()));

    std::optional<Millis> deadline;
    if (options_.timeout_seconds > 0)
        deadline = Millis(static_cast<long long>(std::ceil(options_.timeout_seconds * 1000.0)));

    engine.OnTimer(Now(), unused_);
    while (true) {
        Millis now = Now();
        boardsim::Outbox frames;
        job_.in_faults().Release(now, frames);
        for (const auto& group : frames) DatagramFrames::Split(group, [this](const Datagram& f) { Inject(f); });
        const auto due = engine.NextTimer();
        if (due && *due <= now) engine.OnTimer(now, unused_);
        sys_check_timeouts();
        frames.clear();
        job_.out_faults().Release(now, frames);
        for (const auto& group : frames) DatagramFrames::Split(group, [this](const Datagram& f) { WriteFrame(f); });

        const bool finished = engine.Finished(now);
        if (finished && job_.out_faults().Empty()) return Finish("ok");
        if (deadline && now >= *deadline) {
            if (engine.HasJob()) return Finish(engine.JobComplete() ? "ok" : "timeout");
            return Finish(engine.Failed() ? "failed" : "ok");
        }

        std::optional<Millis> wake = deadline;
        auto consider = [&wake](std::optional<Millis> t) {
            if (t && (!wake || *t < *wake)) wake = t;
        };
        if (!finished) consider(engine.NextTimer());
        consider(job_.out_faults().NextRelease());
        consider(job_.in_faults().NextRelease());
        const u32_t lwip_wait = sys_timeouts_sleeptime();
        if (lwip_wait != SYS_TIMEOUTS_SLEEPTIME_INFINITE) consider(now + Millis(lwip_wait));
        int timeout_ms = -1;
        if (wake) timeout_ms = static_cast<int>(std::max<long long>(0, (*wake - now).count()));

        pollfd fds[2] = {{tap_fd_, POLLIN, 0}, {signal_fd_, POLLIN, 0}};
        if (poll(fds, 2, timeout_ms) < 0 && errno != EINTR) {
            std::fprintf(stderr, "%s: poll failed: %s\n", kProgram, std::strerror(errno));
            return Finish("error");
        }
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info{};
            if (read(signal_fd_, &info, sizeof info) > 0) job_.Log(Now(), "signal " + std::to_string(info.ssi_signo));
            if (engine.JobComplete()) return Finish("ok");
            if (!engine.HasJob()) return Finish(engine.Failed() ? "failed" : "ok");
            return Finish("interrupted");
        }
        if (fds[0].revents & POLLIN) ReadTap();
    }
}

}  // namespace

int main(int argc, char** argv) {
    // --tap and --prefix-length are lwip-board's own; everything else is board-sim's.
    std::vector<std::string> args{argv[0]};
    std::string tap;
    int prefix_length = 24;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if ((word == "--tap" || word == "--prefix-length") && i + 1 < argc) {
            const std::string value = argv[++i];
            if (word == "--tap") {
                tap = value;
            } else {
                char* end = nullptr;
                prefix_length = static_cast<int>(std::strtol(value.c_str(), &end, 10));
                if (value.empty() || *end != '\0') prefix_length = -1;
            }
            continue;
        }
        args.push_back(word);
    }
    const boardsim::ParseResult parsed = boardsim::ParseOptions(args);
    switch (parsed.action) {
        case boardsim::ParseResult::Action::kHelp:
            std::fputs(boardsim::HelpText(kProgram).c_str(), stdout);
            std::fputs(
                "\nlwip-board's own options:\n  --tap NAME             the TAP device lwIP sends and receives on "
                "(required)\n"
                "  --prefix-length N      of the network of --bind, lwIP's own address (default 24)\n",
                stdout);
            return boardsim::kExitOk;
        case boardsim::ParseResult::Action::kError:
            return UsageError(parsed.error);
        case boardsim::ParseResult::Action::kRun:
            break;
    }
    if (tap.empty()) return UsageError("missing required option --tap NAME");
    // Its receive path (the adapter's bounce buffer, an Ethernet MTU of 1500) holds no longer datagram.
    boardsim::Options options = parsed.options;
    options.receive_bytes = 1500;
    LwipBoard board(options, tap, prefix_length);
    return board.Run();
}
