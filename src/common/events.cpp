/*
 * Gives event kinds and outcomes short English names, so they can be written to any output stream.
 * KindName serves the Event operator<<, which adds the fields that are set, while the OutcomeName
 * overloads serve the inline stream operators in events.h. The names are string literals: they
 * stay valid for the whole run and the caller frees nothing. A value outside its enum prints as
 * "?".
 */
#include "common/events.h"

namespace {

// Each name is the enumerator without its leading k, kept in step by hand. A new EventKind needs a
// case here and another in EventText, or it prints as "?" here and as an empty line there.
const char* KindName(EventKind k) {
    switch (k) {
        case EventKind::kConnectedByPc:
            return "ConnectedByPc";
        case EventKind::kConnectedByBoard:
            return "ConnectedByBoard";
        case EventKind::kDisconnectedByPc:
            return "DisconnectedByPc";
        case EventKind::kDisconnectedByBoard:
            return "DisconnectedByBoard";
        case EventKind::kQueueFull:
            return "QueueFull";
        case EventKind::kQueueFullHeld:
            return "QueueFullHeld";
        case EventKind::kResendRequested:
            return "ResendRequested";
        case EventKind::kIgnoredSource:
            return "IgnoredSource";
        case EventKind::kOwnDatagrams:
            return "OwnDatagrams";
        case EventKind::kBoardReconnected:
            return "BoardReconnected";
        case EventKind::kBoardEchoes:
            return "BoardEchoes";
        case EventKind::kNotConnected:
            return "NotConnected";
        case EventKind::kInvalidReliablePacketLength:
            return "InvalidReliablePacketLength";
        case EventKind::kInvalidPlainPacketLength:
            return "InvalidPlainPacketLength";
        case EventKind::kCannotOpenFile:
            return "CannotOpenFile";
        case EventKind::kSendingFile:
            return "SendingFile";
        case EventKind::kConnectionClosedDuringTransfer:
            return "ConnectionClosedDuringTransfer";
        case EventKind::kBoardReconnectedDuringTransfer:
            return "BoardReconnectedDuringTransfer";
        case EventKind::kBoardShortWrite:
            return "BoardShortWrite";
        case EventKind::kReadFailed:
            return "ReadFailed";
        case EventKind::kSendError:
            return "SendError";
        case EventKind::kSendFailed:
            return "SendFailed";
        case EventKind::kTransferCancelled:
            return "TransferCancelled";
        case EventKind::kFileSent:
            return "FileSent";
        case EventKind::kCannotCreateFile:
            return "CannotCreateFile";
        case EventKind::kSavingTo:
            return "SavingTo";
        case EventKind::kWriteFailed:
            return "WriteFailed";
        case EventKind::kSaved:
            return "Saved";
        case EventKind::kStarted:
            return "Started";
        case EventKind::kStartFailed:
            return "StartFailed";
        case EventKind::kTextSent:
            return "TextSent";
        case EventKind::kTextNotSent:
            return "TextNotSent";
        case EventKind::kTextUnencodable:
            return "TextUnencodable";
        case EventKind::kSettingsNotSaved:
            return "SettingsNotSaved";
        case EventKind::kConfigValueUnreadable:
            return "ConfigValueUnreadable";
        case EventKind::kConfigValuesMissing:
            return "ConfigValuesMissing";
        case EventKind::kConfigPortOutOfRange:
            return "ConfigPortOutOfRange";
        case EventKind::kUnresolvedTargetDrops:
            return "UnresolvedTargetDrops";
        case EventKind::kPingUnreachable:
            return "PingUnreachable";
        case EventKind::kTextEnded:
            return "TextEnded";
    }
    // Stands after the switch rather than in a default, so a compiler can still warn about an
    // enumerator that has no case.
    return "?";
}

}  // namespace

// A field equal to 0 or empty is left out, so a real zero looks the same as an unset field.
// TextEndEvent(5, TextEnd::kAcknowledged) prints "TextEnded count=5", because that end has the
// value 0; with kNotConnected it prints "TextEnded count=5 code=1".
std::ostream& operator<<(std::ostream& os, const Event& e) {
    os << KindName(e.kind);
    if (e.count != 0) os << " count=" << e.count;
    if (e.code != 0) os << " code=" << e.code;
    if (e.elapsed_ms != 0) os << " elapsed_ms=" << e.elapsed_ms;
    // The text goes last and without quotes: it may be a path with spaces, and here everything
    // after "text=" belongs to it.
    if (!e.text.empty()) os << " text=" << e.text;
    return os;
}

// These words are not derived from the enumerators: kCannotOpen reads "cannot-open-file" and
// kBadPacketLength "bad-packet-length". Anything that compares the printed words depends on the
// exact spelling here.
const char* OutcomeName(TransferOutcome o) {
    switch (o) {
        case TransferOutcome::kSent:
            return "sent";
        case TransferOutcome::kCancelled:
            return "cancelled";
        case TransferOutcome::kNotConnected:
            return "not-connected";
        case TransferOutcome::kBadPacketLength:
            return "bad-packet-length";
        case TransferOutcome::kCannotOpen:
            return "cannot-open-file";
        // The printed name mentions only the board, yet this outcome also covers a connection
        // closed by the PC, so it does not tell which side ended it.
        case TransferOutcome::kConnectionClosed:
            return "board-disconnected";
        case TransferOutcome::kBoardReconnected:
            return "board-reconnected";
        case TransferOutcome::kBoardEchoes:
            return "board-echoes";
        case TransferOutcome::kBoardShortWrite:
            return "board-short-write";
        case TransferOutcome::kReadFailed:
            return "read-failed";
        case TransferOutcome::kSendFailed:
            return "send-failed";
    }
    return "?";
}

// The argument's type selects the overload, so an outcome must keep its enum type: converted to a
// plain number, it would match none of them.
const char* OutcomeName(SaveOutcome o) {
    switch (o) {
        case SaveOutcome::kSaved:
            return "saved";
        case SaveOutcome::kCannotCreate:
            return "cannot-create-file";
        case SaveOutcome::kWriteFailed:
            return "write-failed";
    }
    return "?";
}

// Some words are shared with TransferOutcome, such as "not-connected" and "board-echoes", so the
// word alone does not show whether a text or a file ended. An end carried inside an Event is
// printed as its number; take it out with TextEndOf first to get the name.
const char* OutcomeName(TextEnd o) {
    switch (o) {
        case TextEnd::kAcknowledged:
            return "acknowledged";
        case TextEnd::kNotConnected:
            return "not-connected";
        // The same enumerator name in TransferOutcome prints "board-disconnected"; the two types
        // do not share their wording.
        case TextEnd::kConnectionClosed:
            return "connection-closed";
        case TextEnd::kConnectionDropped:
            return "connection-dropped";
        case TextEnd::kConnectionRestarted:
            return "connection-restarted";
        case TextEnd::kBoardEchoes:
            return "board-echoes";
    }
    return "?";
}
