// The text tab's hex view: the bytes a text goes out as, "XX " each, in lines
// of a fixed number of bytes. A text edit lays a changed paragraph out whole,
// so one hex paragraph of tens of thousands of bytes would lag typing; the view
// is short lines instead, and an edit of the text rewrites only the lines it
// changed. What to rewrite is decided here, without widgets.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

inline constexpr std::size_t kHexCharsPerByte = 3;  // "41 "

// Lines `first_line` to the last of the hex view of `bytes`, joined by '\n'
// (`bytes_per_line` at least 1).
std::string HexLines(std::string_view bytes, std::size_t bytes_per_line, std::size_t first_line = 0);

// One replacement in the hex view's text.
struct HexViewEdit {
    // The lines [first_line, end_line) of the shown view are rewritten (none
    // when the edit only adds lines at its end)...
    std::size_t first_line = 0;
    std::size_t end_line = 0;
    // ...as the characters [from, to) of the shown text (a line break counts
    // as one), which `text` replaces.
    std::size_t from = 0;
    std::size_t to = 0;
    std::string text;
    bool operator==(const HexViewEdit&) const = default;
};
std::ostream& operator<<(std::ostream& os, const HexViewEdit& edit);

// The edit that turns the view of `shown` into the view of `now`, both with
// `bytes_per_line` bytes a line: from the line of the first changed byte to the
// end when the length changed, to the line of the last changed byte when it
// did not. Nothing when the bytes are the same.
std::optional<HexViewEdit> HexViewEditFor(std::string_view shown, std::string_view now, std::size_t bytes_per_line);
