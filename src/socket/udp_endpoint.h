// The one UDP socket of the program: bound to the any-address on the settings'
// port, sending every datagram to the target address on the same port.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>

#include "common/settings.h"

// How opening the socket ended; `error` is errno of the step that failed.
enum class OpenOutcome : std::uint8_t { kOpened, kCannotCreate, kCannotBind };
struct OpenResult {
    OpenOutcome outcome = OpenOutcome::kOpened;
    int error = 0;
    bool ok() const { return outcome == OpenOutcome::kOpened; }
};

// Asked for the socket's receive buffer; without privileges the kernel caps it
// at net.core.rmem_max.
inline constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;

// One datagram of a batch handed to the socket in one call.
struct OutgoingDatagram {
    const void* data = nullptr;
    std::size_t len = 0;
};

// The retry loop around sendmmsg, apart from the socket so it can be tested:
// sends msgs in order through `send_some` (sendmmsg's contract: how many
// leading messages went out, or -1 with errno). A short count goes on with the
// rest; EINTR retries; EAGAIN waits in `wait_writable` (false gives up).
// Returns how many leading messages went out; fewer than msgs.size() means the
// next one failed, with errno set by that failure.
std::size_t SendAllInOrder(std::span<mmsghdr> msgs, const std::function<int(mmsghdr*, unsigned)>& send_some,
                           const std::function<bool()>& wait_writable);

// Segments per segmented message: the limit of every kernel that has UDP_SEGMENT
// (newer ones allow more, none allows fewer).
inline constexpr std::size_t kMaxSegmentsPerMessage = 64;
// The largest payload of one IPv4 UDP datagram (65535 - 20 IP - 8 UDP).
inline constexpr std::int32_t kMaxUdpPayloadBytes = 65507;
// A segmented message as a whole is one datagram to the kernel: it must not exceed that.
inline constexpr std::size_t kMaxSegmentedMessageBytes = kMaxUdpPayloadBytes;

// What one socket has learnt about UDP segmentation offload (the kernel cutting
// one large send into equal datagrams). Off when forced off, when the socket
// cannot do it, or when the kernel refused it; a refusal with EINVAL or
// EMSGSIZE may be the route's MTU, so it turns it off only for that segment
// size and larger ones.
class SegmentOffload {
public:
    bool Allows(std::size_t segment_len) const {
        return !forced_off_.load() && usable_.load() && segment_len < refused_from_.load();
    }
    // Any segment size allowed at all: worth gathering large batches for.
    bool Enabled() const { return !forced_off_.load() && usable_.load(); }
    // For tests and comparisons: never offload while forced off.
    void ForceOff(bool off) { forced_off_ = off; }
    // A new socket: what the last one learnt no longer holds.
    void Reset(bool usable) {
        usable_ = usable;
        refused_from_ = SIZE_MAX;
    }
    // True when `error`, from a segmented send of `segment_len` bytes each,
    // says the kernel or the device will not segment (rather than that the
    // datagrams themselves cannot go); from then on Allows(segment_len) is false.
    bool Refused(std::size_t segment_len, int error);

private:
    std::atomic<bool> forced_off_{false};
    std::atomic<bool> usable_{true};
    std::atomic<std::size_t> refused_from_{SIZE_MAX};
};

// The datagrams cut from `bytes`, `segment_len` each (the last may be shorter),
// sent in order to `to` through `send_some` (sendmmsg's contract) and the retry
// loop above: as segmented messages of up to kMaxSegmentsPerMessage datagrams
// while `offload` allows it and at least two fit, else one datagram per
// message. A message the kernel refuses to segment goes again, datagram by
// datagram, so a refusal neither loses nor repeats a datagram. Returns how many
// leading datagrams went out; fewer than all means the next one failed (errno).
std::size_t SendSegmentsInOrder(std::span<const std::uint8_t> bytes, std::size_t segment_len, const sockaddr_in* to,
                                SegmentOffload& offload, const std::function<int(mmsghdr*, unsigned)>& send_some,
                                const std::function<bool()>& wait_writable);

class UdpEndpoint {
public:
    UdpEndpoint() = default;
    ~UdpEndpoint();
    UdpEndpoint(const UdpEndpoint&) = delete;
    UdpEndpoint& operator=(const UdpEndpoint&) = delete;

    // Opens the endpoint: resolves settings.target_ip (peer_ip() stays 0 when it
    // does not resolve), then binds a new UDP socket on the low 16 bits of
    // settings.port: on 0.0.0.0, or on 127.0.0.1 when the target is another
    // loopback address, so that a board emulator bound to that address on the
    // same port can share the machine. The application's thread only; call
    // CloseAll() first when reopening.
    OpenResult Open(const Settings& settings);

    // Resolves `target_ip` (dotted address or host name) as the destination of
    // every datagram. False when it does not resolve (the old destination stays).
    bool ResolveTarget(const std::string& target_ip);

    // Closes the socket. A receiver blocked in Receive() is woken first, so the
    // descriptor is never closed under it. GUI thread only.
    void CloseAll();

    // Sends `len` bytes as one datagram to the destination. Returns the bytes sent,
    // or -1 (no socket, destination not resolved, send error). While the target is
    // unresolved nothing goes to the any-address: Linux would deliver it to us.
    ssize_t SendRawDatagram(const void* data, std::size_t len);

    // Sends the datagrams to the destination in this order, up to 64 per system
    // call (sendmmsg). Returns how many leading ones went out; fewer than
    // batch.size() means the next one failed (errno set; no socket or no
    // destination: nothing goes out).
    std::size_t SendRawDatagrams(std::span<const OutgoingDatagram> batch);

    // Sends `len` bytes from `data` as consecutive datagrams of `segment_len`
    // bytes (the last may be shorter) to the destination, in order: the same
    // datagrams as SendRawDatagrams would send, but with UDP segmentation
    // offload where the kernel has it, so a system call carries several
    // messages of up to 64 datagrams each. Returns how many leading datagrams
    // went out, as SendRawDatagrams does.
    std::size_t SendRawSegments(const void* data, std::size_t len, std::size_t segment_len);

    // Segmentation offload on (the default, where the socket has it) or forced
    // off for good, including for sockets opened later.
    void set_segment_offload(bool on) { offload_.ForceOff(!on); }
    // True while segmented sends are tried at all.
    bool segment_offload() const { return offload_.Enabled(); }
    // True while segmented sends of `segment_len` bytes each are tried.
    bool segment_offload(std::size_t segment_len) const { return offload_.Allows(segment_len); }

    enum class RecvStatus { Datagram, TooLong, Failed, Stopped };
    struct RecvResult {
        RecvStatus status = RecvStatus::Failed;
        std::size_t length = 0;         // bytes in the buffer for Datagram
        std::uint32_t source_ip = 0;    // network byte order
        std::uint16_t source_port = 0;  // host order
    };
    // Receiver thread only. Blocks until a datagram arrives, the socket is closed
    // or replaced (Failed: call again, it waits for the new socket), or `stop` is
    // requested (Stopped). A datagram longer than buf.size() is skipped whole (TooLong).
    RecvResult Receive(std::span<std::uint8_t> buf, const std::stop_token& stop);

    // Receiver thread only. As Receive, but after the first datagram takes
    // whatever else the socket already holds without waiting (recvmmsg), up to
    // results.size() datagrams; datagram i goes to storage[i * slot_bytes] with
    // at most slot_bytes bytes and its outcome to results[i] (Datagram, TooLong
    // for one that did not fit, Failed for an empty one). Returns Stopped,
    // Failed (call again) or Datagram with `count` slots filled.
    struct BatchResult {
        RecvStatus status = RecvStatus::Failed;
        std::size_t count = 0;
    };
    BatchResult ReceiveBatch(std::span<std::uint8_t> storage, std::size_t slot_bytes, std::span<RecvResult> results,
                             const std::stop_token& stop);

    // Wakes a receiver blocked in Receive() so it can notice its stop request;
    // the socket stays open for sending.
    void WakeReceiver();

    // The destination address in network byte order; 0 while unresolved.
    std::uint32_t peer_ip() const { return peer_ip_.load(); }
    // The target as the last Open() was given it (any thread).
    std::string target_name() const;
    // True for a datagram that this socket sent to itself (a target that is
    // this machine): it comes from one of this machine's addresses and from
    // our port, which no other socket can hold there.
    bool IsOwnDatagram(std::uint32_t source_ip, std::uint16_t source_port) const;
    // The bound and destination port in host byte order.
    std::uint16_t port() const { return port_.load(); }
    bool is_open() const;

private:
    // The descriptor to send on, locked against closing by `io`, with the
    // destination in `to`; -1 (errno ENOTCONN) without socket or destination.
    int LockForSending(sockaddr_in& to, std::shared_lock<std::shared_mutex>& io);

    mutable std::mutex state_m_;
    std::condition_variable_any state_cv_;
    int fd_ = -1;              // guarded by state_m_
    bool closing_ = false;     // guarded by state_m_
    std::string target_name_;  // guarded by state_m_
    // Held shared around every socket call, exclusively around close().
    std::shared_mutex io_m_;
    std::atomic<std::uint32_t> peer_ip_{0};
    std::atomic<std::uint16_t> port_{0};
    // The address bound (network order; 0 for any), and whether the target is
    // an address of this machine, for IsOwnDatagram.
    std::atomic<std::uint32_t> bound_ip_{0};
    std::atomic<bool> target_is_local_{false};
    SegmentOffload offload_;
};
