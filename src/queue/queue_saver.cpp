/*
 * Drains the queue into a file in batches and hands back the datagrams that a failed write left
 * behind. Execute gathers bytes in out_ and the datagrams they came from in unwritten_; Flush
 * clears both together, and only after a complete write. After the loop the last partial buffer is
 * flushed and the file closed, and the outcome is set before the final report.
 */
#include "queue/queue_saver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

// Copies whole runs between line feeds, found with memchr. A CR already there is kept, so 0D 0A
// becomes 0D 0D 0A.
void AppendWithCrLf(std::vector<std::uint8_t>& out, const std::uint8_t* data, std::size_t len) {
    const std::uint8_t* p = data;
    const std::uint8_t* const end = data + len;
    while (p != end) {
        const auto* lf = static_cast<const std::uint8_t*>(std::memchr(p, 0x0A, static_cast<std::size_t>(end - p)));
        if (!lf) {
            out.insert(out.end(), p, end);
            return;
        }
        out.insert(out.end(), p, lf);
        out.push_back(0x0D);
        out.push_back(0x0A);
        p = lf + 1;
    }
}

QueueSaver::QueueSaver(WorkerEnv env, QueueSource& queue, std::string path, bool as_text)
    : Worker(std::move(env), "queue-saver"), queue_(queue), path_(std::move(path)), as_text_(as_text) {}

// Joins here because the thread uses members of this class, which are gone once the base
// destructor runs.
QueueSaver::~QueueSaver() {
    Terminate();
    Join();
}

bool QueueSaver::Flush(int fd) {
    std::size_t done = 0;
    while (done < out_.size()) {
        // write may take only part of the bytes, so the loop goes on from `done`.
        const ssize_t n = ::write(fd, out_.data() + done, out_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    out_.clear();
    unwritten_.clear();
    return true;
}

void QueueSaver::Execute() {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        outcome_ = SaveOutcome::kCannotCreate;
        Report({.kind = EventKind::kCannotCreateFile});
        return;
    }
    Report({.kind = EventKind::kSavingTo, .text = path_});

    // The size is tested after a datagram is added, so the buffer can pass kSaveFlushBytes; the
    // extra quarter leaves room for some overshoot.
    out_.reserve(kSaveFlushBytes + kSaveFlushBytes / 4);
    std::vector<QueuedDatagram> batch;
    batch.reserve(kSaveBatchDatagrams);
    std::vector<QueuedDatagram> never_written;  // taken in the last batch, left when the save stopped
    bool write_failed = false;

    while (!write_failed && !Terminated()) {
        queue_.TakeQueued(batch, kSaveBatchDatagrams);
        if (batch.empty()) break;

        std::size_t used = 0;
        for (; used < batch.size(); ++used) {
            // A stop request ends the save after the current datagram.
            if (used != 0 && Terminated()) break;
            QueuedDatagram& p = batch[used];
            if (as_text_)
                AppendWithCrLf(out_, p.data.data(), p.data.size());
            else
                out_.insert(out_.end(), p.data.begin(), p.data.end());
            // Must come before Flush, so that a failed write hands this datagram back too.
            unwritten_.push_back(std::move(p));
            if (out_.size() >= kSaveFlushBytes && !Flush(fd)) {
                write_failed = true;
                // This datagram is already in unwritten_; counting it as used keeps it out of
                // never_written, or it would be put back twice.
                ++used;
                break;
            }
        }
        never_written.assign(std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(used)),
                             std::make_move_iterator(batch.end()));
        // TakeQueued adds to the end of the vector, so the batch has to be empty before the next
        // round.
        batch.clear();
    }

    if (!write_failed && !Flush(fd)) write_failed = true;
    // close() can report a write that failed late (e.g. on a network file system);
    // the datagrams written before it are gone then, but the user is told.
    if (::close(fd) != 0) write_failed = true;

    // Older first: the bytes that did not reach the file, then the untouched rest.
    unwritten_.insert(unwritten_.end(), std::make_move_iterator(never_written.begin()),
                      std::make_move_iterator(never_written.end()));
    if (!unwritten_.empty()) queue_.PutBackQueued(std::move(unwritten_));
    out_.clear();
    unwritten_.clear();

    outcome_ = write_failed ? SaveOutcome::kWriteFailed : SaveOutcome::kSaved;
    Report({.kind = write_failed ? EventKind::kWriteFailed : EventKind::kSaved});
}
