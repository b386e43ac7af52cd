#include "ui/hex_view_edit.h"

#include <algorithm>

std::string HexLines(std::string_view bytes, std::size_t bytes_per_line, std::size_t first_line) {
    static constexpr char kHexDigits[] = "0123456789ABCDEF";
    const std::size_t per_line = std::max<std::size_t>(1, bytes_per_line);
    const std::size_t from = std::min(bytes.size(), first_line * per_line);
    std::string text;
    text.reserve((bytes.size() - from) * (kHexCharsPerByte + 1));
    for (std::size_t i = from; i < bytes.size(); ++i) {
        if (i != from && i % per_line == 0) text += '\n';
        const auto byte = static_cast<unsigned char>(bytes[i]);
        text += kHexDigits[byte >> 4];
        text += kHexDigits[byte & 0x0F];
        text += ' ';
    }
    return text;
}

std::ostream& operator<<(std::ostream& os, const HexViewEdit& edit) {
    return os << "lines [" << edit.first_line << ", " << edit.end_line << "), characters [" << edit.from << ", "
              << edit.to << ") -> \"" << edit.text << '"';
}

std::optional<HexViewEdit> HexViewEditFor(std::string_view shown, std::string_view now, std::size_t bytes_per_line) {
    const std::size_t per_line = std::max<std::size_t>(1, bytes_per_line);
    const std::size_t line_chars = per_line * kHexCharsPerByte + 1;  // with its line break
    const auto lines_of = [per_line](std::size_t bytes) { return (bytes + per_line - 1) / per_line; };
    // Where line `line` of a view of `bytes` ends: after its last "XX ".
    const auto line_end = [per_line, line_chars](std::size_t line, std::size_t bytes) {
        return line * line_chars + (std::min(bytes, (line + 1) * per_line) - line * per_line) * kHexCharsPerByte;
    };

    std::size_t head = 0;
    while (head < shown.size() && head < now.size() && shown[head] == now[head]) ++head;
    if (head == shown.size() && head == now.size()) return std::nullopt;

    HexViewEdit edit;
    edit.first_line = head / per_line;
    if (shown.size() == now.size()) {
        // Same length: the bytes after the last change keep their places, and so do their lines.
        std::size_t tail = 0;
        while (tail < shown.size() - head && shown[shown.size() - 1 - tail] == now[now.size() - 1 - tail]) ++tail;
        const std::size_t last_line = (now.size() - tail - 1) / per_line;
        edit.end_line = last_line + 1;
        edit.from = edit.first_line * line_chars;
        edit.to = line_end(last_line, shown.size());
        edit.text = HexLines(now.substr(0, std::min(now.size(), edit.end_line * per_line)), per_line, edit.first_line);
        return edit;
    }
    const std::size_t shown_lines = lines_of(shown.size());
    const std::size_t now_lines = lines_of(now.size());
    edit.end_line = shown_lines;
    edit.to = shown_lines == 0 ? 0 : line_end(shown_lines - 1, shown.size());
    edit.text = HexLines(now, per_line, edit.first_line);
    if (edit.first_line < shown_lines && edit.first_line < now_lines) {
        edit.from = edit.first_line * line_chars;
    } else if (edit.first_line > 0) {
        // One of the views ends just before this line (the other goes on): the line
        // break that ends the line before goes or comes with it.
        edit.from = edit.first_line * line_chars - 1;
        if (edit.first_line < now_lines) edit.text.insert(0, 1, '\n');
    }
    return edit;
}
