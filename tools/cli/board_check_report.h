// check-board's report: the text for a person, and the same as one JSON
// object for CI. Both are made from the outcomes of the check, in one place.
#pragma once

#include <string>

#include "board_check.h"

namespace boardcheck {

std::string TextReport(const CheckResult& result, const std::string& target, int port, Millis elapsed);
// One line of JSON; text that is not UTF-8 (a target's bytes) comes out with U+FFFD in its place.
std::string JsonReport(const CheckResult& result, const std::string& target, int port, Millis elapsed);

}  // namespace boardcheck
