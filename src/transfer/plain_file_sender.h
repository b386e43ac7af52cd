// The plain-mode file sender: the file's bytes as bare datagrams of
// packet_length bytes, with an optional pause after each.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/events.h"
#include "common/settings.h"
#include "common/worker.h"
#include "socket/datagram_sink.h"

// True for a packet_length the plain sender accepts (1 to kMaxUdpPayloadBytes).
inline bool PlainPacketLengthValid(std::int32_t packet_length_bytes) {
    return packet_length_bytes >= 1 && packet_length_bytes <= kMaxUdpPayloadBytes;
}

// One object sends one file. Create it with the file's full path, then Start();
// Terminate() cancels after the datagram being sent (a pause in progress ends at once).
class PlainFileSender : public Worker {
public:
    // Reads settings.packet_length and packet_delay before every datagram and
    // hands each datagram to `sink`; both must outlive the thread.
    PlainFileSender(WorkerEnv env, const Settings& settings, DatagramSink& sink, std::string path);
    // Cancels and joins, so the thread never outlives the members it uses.
    ~PlainFileSender() override;

    // Any thread: whole percent of the file sent so far (truncated), 0 until
    // the file's size is known or for an empty file.
    std::int32_t GetProgress() const;
    // How the transfer ended; read after Finished().
    TransferOutcome outcome() const { return outcome_; }

protected:
    void Execute() override;

private:
    const Settings& settings_;
    DatagramSink& sink_;
    const std::string path_;

    // Written by the sending thread, read by the status timer.
    std::atomic<std::int64_t> bytes_sent_{0};
    std::atomic<std::int64_t> file_size_{0};
    TransferOutcome outcome_ = TransferOutcome::kSent;
};
