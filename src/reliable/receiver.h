// The receiver thread: the only reader of the UDP socket. A thin loop around
// the link: receive what the socket holds, let the link decide on the whole
// batch in one hold and send the answers, then report what happened.
#pragma once

#include "common/ignored_sources.h"
#include "common/settings.h"
#include "common/worker.h"
#include "reliable/link.h"
#include "socket/datagram_sink.h"
#include "socket/udp_endpoint.h"

class Receiver : public Worker {
public:
    // Receives on `endpoint` and answers through `sink` (the endpoint's, or a
    // test's recorder). Call Start() to run it.
    Receiver(WorkerEnv env, const Settings& settings, UdpEndpoint& endpoint, DatagramSink& sink, Link& link);
    ~Receiver() override;

    // At shutdown, before the socket closes: asks the thread to stop, wakes it
    // from its receive call and joins it. Close the GuiCaller first (or keep
    // running its calls): a receiver waiting to report would otherwise never return.
    void Stop();

    // Before Start(): take one datagram per system call and per hold of the
    // link, as the receiver did before it took batches (benchmarks compare the two).
    void ReceiveOneAtATime(bool one_at_a_time) { one_at_a_time_ = one_at_a_time; }

protected:
    void Execute() override;

private:
    const Settings& settings_;
    UdpEndpoint& endpoint_;
    DatagramSink& sink_;
    Link& link_;
    IgnoredSourceNotices ignored_sources_;
    bool own_reported_ = false;         // the user has been told once that the target is this PC
    bool unresolved_reported_ = false;  // told that datagrams are dropped while the target is unresolved
    bool one_at_a_time_ = false;
};
