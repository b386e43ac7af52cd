// check-board's judges over any record of an exchange: no crash, and every
// verdict other than a pass says what happened and points inside the record.
#include <cstddef>
#include <cstdint>
#include <string>

#include "board_check.h"
#include "board_check_judges.h"
#include "fuzz_input.h"

namespace {

using boardcheck::Record;
using boardcheck::Verdict;

// Holds one verdict to the two promises the judges share. `at` is optional, and when set it must
// be an index below `r.size()`, so on an empty record any index is a violation. A pass may leave
// `detail` empty.
void Check(const Verdict& v, const Record& r, const char* judge) {
    if (v.at && *v.at >= r.size()) fuzz::Violated(std::string(judge) + " points past the record");
    if (v.outcome != boardcheck::Outcome::kPass && v.detail.empty())
        fuzz::Violated(std::string(judge) + " gives a verdict other than a pass without a word");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    Record r;
    boardcheck::Millis at{0};
    while (!in.empty() && r.size() < 400) {
        boardcheck::Event e;
        // Time never runs backwards: about one event in four may jump up to 4999 ms, the others 0
        // to 4 ms, so both bursts and long silences occur.
        at += boardcheck::Millis(in.Below(4) == 0 ? in.Below(5000) : in.Below(5));
        e.at = at;
        const std::uint8_t kind = in.Byte();
        e.from_board = kind & 1;
        if (kind % 16 == 0) {
            e.bytes = in.Bytes(12);
        } else {
            static constexpr std::uint8_t kTypes[] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
            // Mostly numbers below 80, so repeats and gaps are common within 400 events; the rest
            // span all 16 bits and reach the wrap.
            const std::uint16_t seq = in.Byte() < 200 ? static_cast<std::uint16_t>(in.Below(80)) : in.U16();
            // Bit 0 of `kind` gave the direction, so the type comes from the bits above: 0x07 is
            // from the board, and 3 % 5 picks 0xDD. The number goes high byte first.
            e.bytes = {kTypes[(kind >> 1) % 5], static_cast<std::uint8_t>(in.Byte() % 3),
                       static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)};
            // Only this type carries a payload, 0 to 7 filler bytes after the 4-byte header.
            if (e.bytes[0] == 0xCC) e.bytes.resize(4 + in.Below(8), 0x5A);
        }
        r.push_back(std::move(e));
    }
    namespace bc = boardcheck;
    Check(bc::JudgeConnectAnswered(r), r, "JudgeConnectAnswered");
    Check(bc::JudgeAcksFlaggedOnly(r), r, "JudgeAcksFlaggedOnly");
    Check(bc::JudgeNoAckPastGap(r), r, "JudgeNoAckPastGap");
    Check(bc::JudgeResendOnGap(r), r, "JudgeResendOnGap");
    Check(bc::JudgeRecoversAfterGoBack(r), r, "JudgeRecoversAfterGoBack");
    Check(bc::JudgeIgnoresDuplicate(r), r, "JudgeIgnoresDuplicate");
    Check(bc::JudgeNamesOnlyHeldNumbers(r), r, "JudgeNamesOnlyHeldNumbers");
    Check(bc::JudgeDisconnectAnswered(r), r, "JudgeDisconnectAnswered");
    // Reads past the end yield zero, so this flag can be true only when the 400-event cap left
    // bytes over.
    Check(bc::JudgeReconnect(r, in.Byte() & 1), r, "JudgeReconnect");
    Check(bc::JudgeNumbersFromZero(r), r, "JudgeNumbersFromZero");
    Check(bc::JudgeFlagsLastOfBurst(r), r, "JudgeFlagsLastOfBurst");
    Check(bc::JudgeGoesBackOnResend(r), r, "JudgeGoesBackOnResend");
    // The limit lies between 10 and 5009 ms, and is 10 once the input is used up.
    Check(bc::JudgeProbesWhenUnanswered(r, bc::Millis(10 + in.Below(5000))), r, "JudgeProbesWhenUnanswered");
    Check(bc::JudgeRepeatsResend(r, bc::Millis(10 + in.Below(5000))), r, "JudgeRepeatsResend");
    Check(bc::JudgeWrap(r), r, "JudgeWrap");
    // The result is dropped: this call only has to return.
    bc::AcknowledgedFirstData(r);
    return 0;
}
