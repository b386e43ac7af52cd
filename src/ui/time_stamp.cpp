#include "ui/time_stamp.h"

#include <string>
#include <vector>

namespace {

// The length of the run of `letter` at `at`, at most `longest`.
std::size_t Run(std::string_view p, std::size_t at, char letter, std::size_t longest) {
    std::size_t n = 0;
    while (at + n < p.size() && p[at + n] == letter && n < longest) ++n;
    return n;
}

// Calls `literal(text)` for each piece of plain text and `field(letters)` for each
// field (a run of one pattern letter, or a designator "a"/"ap"), in order.
template <class Literal, class Field>
void Scan(std::string_view p, Literal literal, Field field) {
    std::size_t i = 0;
    while (i < p.size()) {
        const char c = p[i];
        if (c == '\'') {
            // '' is a quote; otherwise everything up to the closing quote is text.
            if (i + 1 < p.size() && p[i + 1] == '\'') {
                literal(std::string_view("'"));
                i += 2;
                continue;
            }
            std::size_t end = i + 1;
            std::string text;
            while (end < p.size()) {
                if (p[end] == '\'') {
                    if (end + 1 < p.size() && p[end + 1] == '\'') {
                        text += '\'';
                        end += 2;
                        continue;
                    }
                    break;
                }
                text += p[end++];
            }
            literal(std::string_view(text));
            i = end < p.size() ? end + 1 : end;
            continue;
        }
        std::size_t n = 0;
        switch (c) {
            case 'h':
            case 'H':
            case 'm':
            case 's':
                n = Run(p, i, c, 2);
                break;
            case 'z':
                n = Run(p, i, c, 3);
                break;
            case 't':
                n = Run(p, i, c, 4);
                break;
            case 'a':
            case 'A':
                n = i + 1 < p.size() && (p[i + 1] == 'p' || p[i + 1] == 'P') ? 2 : 1;
                break;
            default:
                break;
        }
        if (n == 0) {
            literal(p.substr(i, 1));
            i += 1;
        } else {
            field(p.substr(i, n));
            i += n;
        }
    }
}

}  // namespace

std::string TimeOfDayPattern(std::string_view p) {
    // Rebuilt piece by piece; quoted text is quoted again, so it stays text.
    std::vector<std::string> pieces;
    std::vector<bool> blank;
    bool zone_pending_blank = false;  // a zone was dropped: drop the blank after it too
    Scan(
        p,
        [&](std::string_view text) {
            std::string quoted = "'";
            for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
            quoted += "'";
            const bool is_blank = text == " ";
            if (is_blank && zone_pending_blank) {
                zone_pending_blank = false;
                return;
            }
            zone_pending_blank = false;
            pieces.push_back(text.find('\'') == std::string_view::npos &&
                                     text.find_first_of("hHmszapAPt") == std::string_view::npos
                                 ? std::string(text)
                                 : quoted);
            blank.push_back(is_blank);
        },
        [&](std::string_view letters) {
            if (letters[0] == 't') {
                // "H:mm:ss t" loses " t", "t HH:mm:ss" loses "t ".
                if (!pieces.empty() && blank.back()) {
                    pieces.pop_back();
                    blank.pop_back();
                } else {
                    zone_pending_blank = pieces.empty();
                }
                return;
            }
            zone_pending_blank = false;
            pieces.emplace_back(letters);
            blank.push_back(false);
        });
    std::string out;
    for (const std::string& piece : pieces) out += piece;
    return out;
}

QString HistoryTimeStamp(const QLocale& locale, const QTime& time) {
    const std::string pattern = TimeOfDayPattern(locale.timeFormat(QLocale::LongFormat).toStdString());
    return locale.toString(time, QString::fromStdString(pattern));
}
