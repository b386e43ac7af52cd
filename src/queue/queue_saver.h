// The saver: writes the receive queue, oldest datagram first, into a file and
// removes from the queue every datagram it writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/events.h"
#include "common/worker.h"
#include "queue/queue_source.h"
#include "queue/receive_queue.h"

// Datagrams taken from the queue in one hold of link_lock: enough to keep lock
// traffic low, few enough that concurrent saves and the receiver interleave.
inline constexpr std::size_t kSaveBatchDatagrams = 64;
// Bytes gathered before one write(2) to the file.
inline constexpr std::size_t kSaveFlushBytes = std::size_t{1} << 20;

// Call for each datagram of a text-form save: appends `data` to `out` with every
// 0x0A written as 0x0D 0x0A and every other byte unchanged.
void AppendWithCrLf(std::vector<std::uint8_t>& out, const std::uint8_t* data, std::size_t len);

// One object per save. Create it with the path the user chose and the form
// (`as_text`: LF written as CR LF), then Start(). It ends when it finds the queue
// empty, or after the current datagram once Terminate() is called.
class QueueSaver : public Worker {
public:
    // `queue` must outlive the thread; the path is copied, so the caller may reuse its own.
    QueueSaver(WorkerEnv env, QueueSource& queue, std::string path, bool as_text);
    // Asks the save to stop and joins it.
    ~QueueSaver() override;

    // How the save ended; read after Finished().
    SaveOutcome outcome() const { return outcome_; }

protected:
    void Execute() override;

private:
    // Writes the gathered bytes; true when all of them reached the file.
    bool Flush(int fd);

    QueueSource& queue_;
    const std::string path_;
    const bool as_text_;

    std::vector<std::uint8_t> out_;
    // The datagrams whose bytes are in out_ and not yet in the file: they go back
    // to the queue if the write fails, so a failed save loses nothing.
    std::vector<QueuedDatagram> unwritten_;
    SaveOutcome outcome_ = SaveOutcome::kSaved;
};
