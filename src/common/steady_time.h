// The program's one time type: instants of the steady clock and spans in
// milliseconds. Only the wire and the board kit's C interface count time in
// plain integers; they convert where they meet this.
#pragma once

#include <chrono>
#include <functional>

using Millis = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

// Where a part reads the time: SteadyNow in the program, a scripted clock in
// tests that must not wait for real time to pass.
using ClockFn = std::function<SteadyTime()>;

inline SteadyTime SteadyNow() { return SteadyClock::now(); }

// Whole milliseconds from `from` to `to`, rounded down.
inline Millis MillisBetween(SteadyTime from, SteadyTime to) { return std::chrono::duration_cast<Millis>(to - from); }
