// The scripted exchanges of check-board. Each starts from a known state (a
// DISCONNECT, then a CONNECT), sends what its script says, records everything
// either way, and never waits past its own bound.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "board_check.h"

namespace boardcheck {

// One run of an exchange: the record, and what the path reported if it cut the run short.
class Exchange {
public:
    Exchange(BoardLink& link, Millis bound);

    // Sends one datagram of the reliable mode; a DATA carries `payload_bytes` bytes.
    void Send(std::uint8_t type, std::uint8_t flag, std::uint16_t seq, std::size_t payload_bytes = 0);
    // Sends these bytes as one datagram.
    void SendBytes(const Bytes& datagram);

    // Records the board's datagrams until `until` (clipped to the bound), or
    // until `stop` holds for one; returns whether `stop` ended it.
    using StopWhen = std::function<bool(const Event&)>;
    bool ListenUntil(Millis until, const StopWhen& stop = {});
    bool Listen(Millis wait, const StopWhen& stop = {});
    // Waits up to `wait` for the board's datagram of `type` (and `seq`, if given).
    bool Await(Millis wait, std::uint8_t type, std::optional<std::uint16_t> seq = std::nullopt);
    // Records until the board has sent nothing for `quiet`, at most for `most`.
    void ListenQuiet(Millis quiet, Millis most);

    Millis Now() { return link_.Now(); }
    const Record& record() const { return record_; }
    // What the path reported; after an error the exchange sends and waits no more.
    PathError path_error() const { return path_error_; }
    Record Take() { return std::move(record_); }

private:
    BoardLink& link_;
    Millis deadline_;
    Record record_;
    PathError path_error_ = PathError::kNone;
};

// The exchanges, in the order the check runs them.
enum class ExchangeKind {
    kContact,     // CONNECT, then a DATA far ahead: is anybody there, and does it speak the reliable mode?
    kBoardData,   // the board's own DATA: numbering, flags, going back, probing
    kAck,         // flagged and unflagged DATA
    kGap,         // a gap, its RESEND and the PC's go-back
    kDuplicate,   // a duplicate DATA
    kDisconnect,  // the PC's DISCONNECT
    kReconnect,   // a second CONNECT while connected
    kHeldBack,    // a DATA held back, and the go-back its RESEND asks for: the board must ask again
    kExtensions,  // the extensions the board announced, if it did (board_check_extensions.h)
};

// Runs one exchange of `kind` on `x`.
void RunScript(ExchangeKind kind, Exchange& x, const Timing& timing);
// How long one run of it takes at most.
Millis ScriptBound(ExchangeKind kind, const Timing& timing);
// How long a run of the contact exchange takes at most when its CONNECT gets no answer.
Millis UnansweredContactBound(const Timing& timing);

// The PC's receiver for a long run: acknowledges flagged in-order DATA, asks for
// RESEND on a gap, until the board's numbers have gone past 65,535 or it stops.
void ScriptWrap(Exchange& x, const Timing& timing);
Millis WrapBound(const Timing& timing);

// Leaves the board disconnected, as the PC does when it closes.
void ScriptGoodbye(Exchange& x, const Timing& timing);
Millis GoodbyeBound(const Timing& timing);

// The number of the contact exchange's DATA: far ahead of anything sent, so a
// board in the reliable mode keeps nothing of it (it asks for RESEND 0).
inline constexpr std::uint16_t kContactProbeSeq = 0x4000;

}  // namespace boardcheck
