// The verdicts a judge gives, made alike for every rule (board_check_judges
// and board_check_extensions).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "board_check.h"
#include "board_check_record.h"

namespace boardcheck {

inline std::string Num(long long n) { return std::to_string(n); }

inline Verdict Pass() { return {}; }

// `at`: the record index the verdict is about; none or kNone for none.
inline Verdict Fail(std::string detail, std::string expected, std::optional<std::size_t> at,
                    Doubt doubt = Doubt::kNone) {
    Verdict v;
    v.outcome = Outcome::kFail;
    v.doubt = doubt;
    v.detail = std::move(detail);
    v.expected = std::move(expected);
    if (at && *at != kNone) v.at = at;
    return v;
}

inline Verdict NotApplicable(std::string detail, Doubt doubt = Doubt::kNone, std::size_t at = kNone) {
    Verdict v;
    v.outcome = Outcome::kNotApplicable;
    v.doubt = doubt;
    v.detail = std::move(detail);
    if (at != kNone) v.at = at;
    return v;
}

}  // namespace boardcheck
