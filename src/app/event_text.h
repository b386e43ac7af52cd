// The Czech texts the user sees, made from what happened: the one place where
// they are written. Front-ends call these at the edge, where a line is shown;
// nothing decides anything by reading a text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/events.h"
#include "socket/udp_endpoint.h"

// `n` and the noun in the form Czech gives that number: 1 znak, 2 znaky, 5 znaků.
std::string CzechCount(std::int64_t n, const char* one, const char* two_to_four, const char* five_or_more);

// The history line of `event` (without the time stamp); empty for the one
// event that is no line, a text's end (kTextEnded).
std::string EventText(const Event& event);

// The message box of a socket that could not be opened.
std::string OpenFailureText(OpenOutcome outcome);

// The message box of a file send refused because one is running, and of a text
// refused for the same reason in reliable mode.
std::string TransferRunningText();

// The message box of a port typed outside 1 to 65535.
std::string PortOutOfRangeText(std::int64_t port);

// The message box of settings that would cut a running transfer off (a new
// port, target or mode): the board's datagrams would no longer reach it.
std::string SettingsBlockedByTransferText();

// The message box of a text longer than its mode allows.
std::string TextTooLongText(std::size_t bytes, std::size_t limit);

// The report line of a finished transfer: "Soubor odeslán za <s>s. Průměrná
// rychlost <rate>kB/s.". An elapsed time of 0 ms counts as 1 ms; rate is bytes
// per millisecond (= kB/s with 1 kB = 1000 bytes), both truncated toward zero.
std::string TransferReport(std::int64_t file_size, std::int64_t elapsed_ms);
