#include "wire_queue.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "reliable/pending_datagrams.h"

namespace boardsim {

namespace {

bool SocketFull(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS; }

// The PC's run splitting (PendingDatagrams) hands its runs and single
// datagrams to this sink. Once the socket is full it takes nothing more, so
// the splitting passes over the rest without a system call, and `handled`
// tells the queue how far it got: every datagram sent or passed over.
class SocketSink final : public DatagramSink {
public:
    SocketSink(const sockaddr_in& to, SegmentOffload& offload, const WireQueue::SendFn& send_some,
               WireQueue::FlushResult& result)
        : to_(to), offload_(offload), send_some_(send_some), result_(result) {}

    ssize_t Send(const void* data, std::size_t len) override {
        const OutgoingDatagram d{data, len};
        return SendBatch(std::span(&d, 1)) == 1 ? static_cast<ssize_t>(len) : -1;
    }

    std::size_t SendBatch(std::span<const OutgoingDatagram> batch) override {
        if (result_.full) return Refuse();
        constexpr std::size_t kPerCall = 64;
        std::array<mmsghdr, kPerCall> msgs;
        std::array<iovec, kPerCall> iov;
        std::size_t sent = 0;
        while (sent < batch.size()) {
            const std::size_t n = std::min(kPerCall, batch.size() - sent);
            for (std::size_t i = 0; i < n; ++i) {
                const OutgoingDatagram& d = batch[sent + i];
                iov[i] = iovec{const_cast<void*>(d.data), d.len};
                msgs[i] = mmsghdr{};
                msgs[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to_);
                msgs[i].msg_hdr.msg_namelen = sizeof to_;
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            const std::size_t done = SendAllInOrder(std::span(msgs.data(), n), send_some_, NoWait);
            sent += done;
            if (done < n) return Went(sent, errno);
        }
        return Went(sent, 0);
    }

    std::size_t SendSegments(const std::uint8_t* data, std::size_t len, std::size_t segment_len) override {
        if (result_.full) return Refuse();
        const std::size_t count = segment_len == 0 ? 0 : (len + segment_len - 1) / segment_len;
        const std::size_t sent =
            SendSegmentsInOrder(std::span(data, len), segment_len, &to_, offload_, send_some_, NoWait);
        return Went(sent, sent < count ? errno : 0);
    }

    bool SendsSegmentsAtOnce() const override { return offload_.Enabled(); }

    std::size_t handled() const { return handled_; }

private:
    // A full socket is never waited for here: the loop polls it with the PC's input.
    static bool NoWait() { return false; }

    std::size_t Refuse() {
        errno = EAGAIN;
        return 0;
    }

    // `sent` leading datagrams went; a non-zero `error` stopped the next one.
    std::size_t Went(std::size_t sent, int error) {
        handled_ += sent;
        result_.sent += sent;
        if (error != 0) {
            if (SocketFull(error)) {
                result_.full = true;
            } else {
                result_.errors.push_back(error);
                ++handled_;  // the run splitting passes over the one that failed
            }
            errno = error;
        }
        return sent;
    }

    const sockaddr_in& to_;
    SegmentOffload& offload_;
    const WireQueue::SendFn& send_some_;
    WireQueue::FlushResult& result_;
    std::size_t handled_ = 0;
};

// Datagrams handed to the run splitting at once: a socket found full makes it
// walk the rest of its batch one refusal at a time, so the batch stays small
// (16 segmented messages of 64 are what one sendmmsg carries anyway).
constexpr std::size_t kDatagramsPerPass = 1024;

}  // namespace

void WireQueue::Push(std::span<const std::uint8_t> datagram) {
    bytes_.insert(bytes_.end(), datagram.begin(), datagram.end());
    ends_.push_back(bytes_.size());
}

WireQueue::FlushResult WireQueue::Flush(const sockaddr_in& to, SegmentOffload& offload, const SendFn& send_some) {
    FlushResult result;
    std::vector<OutgoingDatagram> batch;
    while (!empty() && !result.full) {
        batch.clear();
        for (std::size_t i = head_; i < ends_.size() && batch.size() < kDatagramsPerPass; ++i) {
            const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
            batch.push_back(OutgoingDatagram{bytes_.data() + begin, ends_[i] - begin});
        }
        SocketSink sink(to, offload, send_some, result);
        if (sink.SendsSegmentsAtOnce())
            PendingDatagrams::SendSegmentedRuns(sink, batch);
        else
            PendingDatagrams::SendPassingOverFailures(sink, batch);
        if (sink.handled() == 0 && !result.full) break;  // cannot happen: each is sent or passed over
        PopFront(sink.handled());
    }
    return result;
}

void WireQueue::PopFront(std::size_t count) {
    if (count == 0) return;
    head_ += count;
    if (empty()) {
        bytes_.clear();
        ends_.clear();
        head_ = 0;
        return;
    }
    // What waits moves to the front, so the buffer does not grow with every turn.
    const std::size_t offset = ends_[head_ - 1];
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
    ends_.erase(ends_.begin(), ends_.begin() + static_cast<std::ptrdiff_t>(head_));
    for (std::size_t& end : ends_) end -= offset;
    head_ = 0;
}

}  // namespace boardsim
