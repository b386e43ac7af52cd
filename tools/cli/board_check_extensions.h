// check-board's rows for the extensions a board may announce in its CONNECT
// answer (docs/protocol.md, "Optional: extensions"): one exchange that
// accepts them and tries each, and one judge per row. A board that announces
// nothing gets N/A in every row, and the exchange sends it nothing beyond
// what the other exchanges send.
#pragma once

#include <cstdint>
#include <optional>

#include "bk_ext.h"
#include "board_check.h"
#include "board_check_scripts.h"

namespace boardcheck {

// The check's own tags in the blocks: its connection's, and one no connection has.
inline constexpr std::uint32_t kCheckTag = 0x43484B31;
inline constexpr std::uint32_t kStaleTag = 0x43484B30;

// A CONNECT or DISCONNECT with the check's block (it announces 9000 bytes, keeps nothing).
Bytes WithBlock(std::uint8_t type, std::uint8_t flag, std::uint16_t seq, std::uint8_t role, std::uint32_t tag,
                std::uint32_t peer_tag);
// The block a datagram carries.
std::optional<bk_ext_block> BlockOf(const Event& e);

// CONNECT and the board's answer; if it announced the extensions, the accept,
// then: DATA 0, a copy of the CONNECT, DATA 1 (the copy changed nothing),
// DATA 3 and 4 with 2 missing (the list of what it keeps), DATA 2 (the hole
// filled), DATA 3 again (a duplicate answered), DATA 5 with flag 3 (the end
// report), a RESEND of the board's own first DATA when it sent any (its
// DATA again, marked), a DISCONNECT of another connection (ignored), DATA 6,
// and the connection's own DISCONNECT.
void ScriptExtensions(Exchange& x, const Timing& timing);
Millis ExtensionsBound(const Timing& timing);

Verdict JudgeExtAnnounced(const Record& r);
Verdict JudgeExtCopyKept(const Record& r);
Verdict JudgeExtSelectiveList(const Record& r);
Verdict JudgeExtHoleFilled(const Record& r);
Verdict JudgeExtDuplicateAnswered(const Record& r);
Verdict JudgeExtEndReport(const Record& r);
Verdict JudgeExtDisconnectTags(const Record& r);
Verdict JudgeExtDataMarked(const Record& r);

}  // namespace boardcheck
