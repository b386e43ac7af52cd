// What happened, as types: every line the history log shows is one Event, and
// every sender and save ends with an outcome. Code decides on these; the Czech
// texts are made from them in one place, at the edge (app/event_text.h).
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

enum class EventKind : std::uint8_t {
    // The link, from the receiver.
    kConnectedByPc,
    kConnectedByBoard,
    kDisconnectedByPc,
    kDisconnectedByBoard,
    kQueueFull,         // plain mode: what does not fit is dropped
    kQueueFullHeld,     // reliable mode: DATA is not acknowledged until there is room
    kResendRequested,   // code: the number the board asked for
    kIgnoredSource,     // code: the stranger's IPv4 address, network order
    kOwnDatagrams,      // the target is this PC: its own datagrams come back
    kBoardReconnected,  // a CONNECT while connected, after data: count = payload bytes the old connection queued
    kBoardEchoes,       // reliable mode: the board sends back the PC's own DATA (a board in plain mode with echo)
    // A file transfer, from its sender.
    kNotConnected,
    kInvalidReliablePacketLength,  // count: the refused length
    kInvalidPlainPacketLength,     // count: the refused length
    kCannotOpenFile,
    kSendingFile,  // text: the file's path
    kConnectionClosedDuringTransfer,
    kBoardReconnectedDuringTransfer,
    kBoardShortWrite,  // count: bytes the board reports stored, code: bytes the PC sent of the file
    kReadFailed,
    kSendError,  // code: errno
    kSendFailed,
    kTransferCancelled,
    kFileSent,  // count: bytes, elapsed_ms: the transfer's time
    // Saving the queue, from the saver.
    kCannotCreateFile,
    kSavingTo,  // text: the file's path
    kWriteFailed,
    kSaved,
    // The program.
    kStarted,
    kStartFailed,
    kTextSent,          // text: the target address, code: the port
    kTextNotSent,       // code: errno
    kTextUnencodable,   // count: characters sent as '?'
    kSettingsNotSaved,  // text: the path of config.cfg
    // config.cfg at start, the target and the connection test (window and config.cfg).
    kConfigValueUnreadable,  // code: the field (1 to 9), count: its line, text: the word as read
    kConfigValuesMissing,    // code: the first field the file lacks (1 to 9)
    kConfigPortOutOfRange,   // code: the port in the file, count: the port used
    kUnresolvedTargetDrops,  // text: the target; received datagrams are dropped until it resolves
    kPingUnreachable,        // text: the target, code: errno of the echo request's send
    // A reliable text's end (TextEndEvent): no history line, the application
    // hands it to its listener's OnTextEnded.
    kTextEnded,  // count: the text's TextId, code: its TextEnd
};

struct Event {
    EventKind kind{};
    std::int64_t count = 0;
    std::int64_t code = 0;
    std::int64_t elapsed_ms = 0;
    std::string text{};
    bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Event& e);

// How a file transfer ended.
enum class TransferOutcome : std::uint8_t {
    kSent,
    kCancelled,
    kNotConnected,
    kBadPacketLength,
    kCannotOpen,
    kConnectionClosed,  // the board (or the PC) closed the connection mid-file
    kBoardReconnected,  // a CONNECT restarted the numbering mid-file
    kBoardEchoes,       // the board sent the PC's own DATA back: it is not in the reliable mode
    kBoardShortWrite,   // the board's end report: it did not store every byte of the file
    kReadFailed,
    kSendFailed,  // the socket refused a datagram
};

// Names one typed text sent in reliable mode (Link::SendText); 0 is none.
using TextId = std::uint64_t;

// How a reliable text ended: once its record is acknowledged, or once nothing
// can acknowledge it any more, so a waiter never waits for an ACK that cannot come.
enum class TextEnd : std::uint8_t {
    kAcknowledged,         // an ACK (or an ACK or RESEND naming send_seq) took its record
    kNotConnected,         // sent while no connection was open: only a CONNECT is taken then
    kConnectionClosed,     // a DISCONNECT ended the connection before the ACK
    kConnectionDropped,    // the PC dropped the connection (a cancel) before the ACK
    kConnectionRestarted,  // a CONNECT restarted the numbering before the ACK: the record went
    kBoardEchoes,          // the board sends the PC's own DATA back: its ACKs are not believed
};

// The event that carries a text's end from the link to the application.
inline Event TextEndEvent(TextId id, TextEnd end) {
    return Event{
        .kind = EventKind::kTextEnded, .count = static_cast<std::int64_t>(id), .code = static_cast<std::int64_t>(end)};
}
// The text and its end, when `e` is such an event.
struct TextEndReport {
    TextId id = 0;
    TextEnd end = TextEnd::kAcknowledged;
};
inline std::optional<TextEndReport> TextEndOf(const Event& e) {
    if (e.kind != EventKind::kTextEnded) return std::nullopt;
    return TextEndReport{static_cast<TextId>(e.count), static_cast<TextEnd>(e.code)};
}

// How saving the queue ended.
enum class SaveOutcome : std::uint8_t {
    kSaved,
    kCannotCreate,
    kWriteFailed,
};

const char* OutcomeName(TransferOutcome o);
const char* OutcomeName(SaveOutcome o);
const char* OutcomeName(TextEnd o);
inline std::ostream& operator<<(std::ostream& os, TransferOutcome o) { return os << OutcomeName(o); }
inline std::ostream& operator<<(std::ostream& os, SaveOutcome o) { return os << OutcomeName(o); }
inline std::ostream& operator<<(std::ostream& os, TextEnd o) { return os << OutcomeName(o); }
