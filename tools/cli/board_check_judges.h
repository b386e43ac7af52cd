// The judges of check-board, one per rule. Each reads the record of its
// exchange and says PASS, FAIL or N/A, and in Verdict::doubt whether lost
// datagrams could have made a verdict other than a pass. A rule whose
// precondition failed (no CONNECT answer, the first ACK missing) is N/A with
// "needs ...", so that one fault of the board fails one rule.
#pragma once

#include "board_check.h"

namespace boardcheck {

Verdict JudgeConnectAnswered(const Record& r);
Verdict JudgeAcksFlaggedOnly(const Record& r);
Verdict JudgeNoAckPastGap(const Record& r);
Verdict JudgeResendOnGap(const Record& r);
Verdict JudgeRecoversAfterGoBack(const Record& r);
Verdict JudgeIgnoresDuplicate(const Record& r);
// On one exchange; the check combines its verdicts over the exchanges that give
// the board no duplicate to react to.
Verdict JudgeNamesOnlyHeldNumbers(const Record& r);
Verdict JudgeDisconnectAnswered(const Record& r);
// `acked_after_earlier_connect`: the board acknowledged DATA 0 after the CONNECT
// of an earlier exchange, so a DATA 0 it leaves unacknowledged after this
// exchange's CONNECT means it kept counting from the previous connection.
Verdict JudgeReconnect(const Record& r, bool acked_after_earlier_connect);
Verdict JudgeNumbersFromZero(const Record& r);
Verdict JudgeFlagsLastOfBurst(const Record& r);
Verdict JudgeGoesBackOnResend(const Record& r);
Verdict JudgeProbesWhenUnanswered(const Record& r, Millis board_timer);
// The held-back exchange: a second RESEND of the board's own within `board_timer` of its first.
Verdict JudgeRepeatsResend(const Record& r, Millis board_timer);
Verdict JudgeWrap(const Record& r);

// True when the board acknowledged the first DATA 0 after the CONNECT answer.
bool AcknowledgedFirstData(const Record& r);

}  // namespace boardcheck
