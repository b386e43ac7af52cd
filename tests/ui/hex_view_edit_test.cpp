// The hex view's edits, without a window: which lines an edit of the text
// rewrites, and that the rewritten view always reads as the whole view of the
// new bytes would.
#include <QByteArray>
#include <QRandomGenerator>
#include <QTest>
#include <sstream>
#include <string>

#include "ui/hex_view_edit.h"

namespace {

// Copies by length, so zero bytes inside the data are kept.
std::string Str(const QByteArray& bytes) { return bytes.toStdString(); }

// The shown text with the edit done, as the view's cursor does it.
std::string Applied(const std::string& shown_text, const HexViewEdit& edit) {
    // The edit covers the characters from `from` up to but not including `to`. With both equal it
    // is a pure insertion, and with empty text a pure deletion.
    return shown_text.substr(0, edit.from) + edit.text + shown_text.substr(edit.to);
}

// Empty when `edit` turns the view of `shown` into the view of `now` and leaves
// every line before its first one as it was; otherwise what is wrong.
QString EditFault(const std::string& shown, const std::string& now, std::size_t per_line, const HexViewEdit& edit) {
    const std::string shown_text = HexLines(shown, per_line);
    std::ostringstream what;
    what << edit;
    // Must come before the call of Applied, whose substr throws when given a position beyond the
    // end.
    if (edit.from > edit.to || edit.to > shown_text.size())
        return QStringLiteral("range outside the shown text: ") + QString::fromStdString(what.str());
    // Characters of a full line with its line break: at 4 bytes a line, "61 62 63 64 " is 12, plus
    // 1 makes 13.
    const std::size_t line_chars = per_line * kHexCharsPerByte + 1;
    // The edit may take the line break that ends the line before its first line, no more.
    if (edit.from + 1 < edit.first_line * line_chars)
        return QStringLiteral("rewrites lines before its first one: ") + QString::fromStdString(what.str());
    // The full rendering by HexLines is the yardstick for every edit, which is why HexLines has
    // its own test against literal texts.
    if (Applied(shown_text, edit) != HexLines(now, per_line))
        return QStringLiteral("the view does not read as the new bytes: \"%1\" after %2")
            .arg(QString::fromStdString(Applied(shown_text, edit)), QString::fromStdString(what.str()));
    return {};
}

}  // namespace

class HexViewEditTest : public QObject {
    Q_OBJECT

private slots:
    void HexLinesOfBytes_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("per_line");
        QTest::addColumn<int>("first_line");
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("nothing") << QByteArray() << 4 << 0 << QByteArray();
        QTest::newRow("every value's digits, upper case")
            << QByteArray::fromHex("00ff0aa0") << 16 << 0 << QByteArray("00 FF 0A A0 ");
        QTest::newRow("full lines and a short one")
            << QByteArray("abcde") << 2 << 0 << QByteArray("61 62 \n63 64 \n65 ");
        QTest::newRow("from the second line") << QByteArray("abcde") << 2 << 1 << QByteArray("63 64 \n65 ");
        QTest::newRow("from beyond the last line") << QByteArray("abcd") << 2 << 2 << QByteArray();
    }

    void HexLinesOfBytes() {
        QFETCH(QByteArray, bytes);
        QFETCH(int, per_line);
        QFETCH(int, first_line);
        QFETCH(QByteArray, text);
        QCOMPARE(QByteArray::fromStdString(HexLines(Str(bytes), per_line, first_line)), text);
    }

    void EditRewritesOnlyTheLinesThatChanged_data() {
        // Four bytes a line: "abcd" is the line "61 62 63 64 ".
        QTest::addColumn<QByteArray>("shown");
        QTest::addColumn<QByteArray>("now");
        QTest::addColumn<int>("first_line");
        // Lines count from 0 in the shown view, and end_line is the first line not rewritten, so
        // first_line equal to end_line means no existing line is touched.
        QTest::addColumn<int>("end_line");
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("typing at the end")
            << QByteArray("abcde") << QByteArray("abcdef") << 1 << 2 << QByteArray("65 66 ");
        QTest::newRow("typing at the end of a full line: a new line, none rewritten")
            << QByteArray("abcd") << QByteArray("abcde") << 1 << 1 << QByteArray("\n65 ");
        QTest::newRow("typing into an empty view") << QByteArray() << QByteArray("a") << 0 << 0 << QByteArray("61 ");
        QTest::newRow("deleting at the end")
            << QByteArray("abcdef") << QByteArray("abcde") << 1 << 2 << QByteArray("65 ");
        QTest::newRow("deleting the only byte of the last line: the line goes")
            << QByteArray("abcde") << QByteArray("abcd") << 1 << 2 << QByteArray();
        QTest::newRow("a change in the middle, same length: that line only")
            << QByteArray("abcdefghij") << QByteArray("abcdXfghij") << 1 << 2 << QByteArray("58 66 67 68 ");
        QTest::newRow("changes on two lines, same length: those two")
            << QByteArray("abcdefghij") << QByteArray("abcXeYghij") << 0 << 2
            << QByteArray("61 62 63 58 \n65 59 67 68 ");
        QTest::newRow("a change in the short last line, same length")
            << QByteArray("abcdefghij") << QByteArray("abcdefghiX") << 2 << 3 << QByteArray("69 58 ");
        // Every byte after the insertion moves by one place, so all lines from there to the end (1
        // and 2) are rewritten.
        QTest::newRow("an insertion in the middle: from its line to the end")
            << QByteArray("abcdefghij") << QByteArray("abcdeXfghij") << 1 << 3 << QByteArray("65 58 66 67 \n68 69 6A ");
        QTest::newRow("a deletion in the middle that shortens the view by a line")
            << QByteArray("abcdefghi") << QByteArray("abcdfghi") << 1 << 3 << QByteArray("66 67 68 69 ");
        QTest::newRow("clearing") << QByteArray("abcdef") << QByteArray() << 0 << 2 << QByteArray();
        QTest::newRow("replacing all by a longer text")
            << QByteArray("ab") << QByteArray("xyzuv") << 0 << 1 << QByteArray("78 79 7A 75 \n76 ");
    }

    void EditRewritesOnlyTheLinesThatChanged() {
        QFETCH(QByteArray, shown);
        QFETCH(QByteArray, now);
        QFETCH(int, first_line);
        QFETCH(int, end_line);
        QFETCH(QByteArray, text);
        constexpr std::size_t kPerLine = 4;
        const std::optional<HexViewEdit> edit = HexViewEditFor(Str(shown), Str(now), kPerLine);
        QVERIFY(edit.has_value());
        QCOMPARE(edit->first_line, std::size_t(first_line));
        QCOMPARE(edit->end_line, std::size_t(end_line));
        QCOMPARE(QByteArray::fromStdString(edit->text), text);
        // The line numbers and the text alone do not prove that from and to are right; applying
        // the edit does.
        const QString fault = EditFault(Str(shown), Str(now), kPerLine, *edit);
        QVERIFY2(fault.isEmpty(), qPrintable(fault));
    }

    void NoChangeNoEdit_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("a short line") << QByteArray("abc");
        QTest::newRow("full lines") << QByteArray("abcdefgh");
    }

    void NoChangeNoEdit() {
        QFETCH(QByteArray, bytes);
        QVERIFY(!HexViewEditFor(Str(bytes), Str(bytes), 4).has_value());
    }

    void AnyEditKeepsTheViewTrue() {
        // Random typing, deleting, overwriting and pasting at random places, at several
        // line lengths (one byte a line included): after every edit the view reads as
        // the whole view of the new bytes. Seeded, so a failure repeats.
        QRandomGenerator random(20240611);
        for (const std::size_t per_line : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{16}}) {
            std::string bytes;
            for (int step = 0; step < 2000; ++step) {
                std::string next = bytes;
                // bounded excludes its upper limit, so `at` runs from 0 to the size inclusive. It
                // never passes the end, where insert, erase and replace would throw.
                const std::size_t at = next.empty() ? 0 : random.bounded(static_cast<quint32>(next.size() + 1));
                // From 1 to 2 * per_line + 1 bytes: at 4 a line up to 9, enough to reach across
                // more than two lines.
                const std::size_t length = random.bounded(1u, 2u * static_cast<quint32>(per_line) + 2u);
                std::string piece;
                // Only three letters, so equal neighbours are common and an edit often changes
                // fewer bytes than it touches, or none.
                for (std::size_t i = 0; i < length; ++i) piece += static_cast<char>('a' + random.bounded(3));
                switch (random.bounded(4)) {
                    case 0:  // typed or pasted
                        next.insert(at, piece);
                        break;
                    case 1:  // deleted
                        next.erase(at, length);
                        break;
                    case 2:  // overwritten, same length
                        // Both counts are cut to what is left after `at`: with 3 bytes, at 2 and
                        // length 5, one byte is replaced by one. At the very end nothing changes.
                        next.replace(at, std::min(length, next.size() - at), piece.substr(0, next.size() - at));
                        break;
                    default:  // a selection replaced by text of another length
                        // The new text has half the length, rounded down, so a length of 1 makes
                        // this a deletion.
                        next.replace(at, length, piece.substr(0, length / 2));
                        break;
                }
                // Steps 499, 999, 1499 and 1999 clear everything, which tests emptying a grown
                // view and then starting again from nothing.
                if (step % 500 == 499) next.clear();
                const std::optional<HexViewEdit> edit = HexViewEditFor(bytes, next, per_line);
                // Having no edit is right only when the bytes are the same.
                if (!edit) {
                    QCOMPARE(QByteArray::fromStdString(next), QByteArray::fromStdString(bytes));
                    continue;
                }
                const QString fault = EditFault(bytes, next, per_line, *edit);
                QVERIFY2(fault.isEmpty(),
                         qPrintable(QStringLiteral("%1 bytes a line, \"%2\" -> \"%3\": %4")
                                        .arg(per_line)
                                        .arg(QString::fromStdString(bytes), QString::fromStdString(next), fault)));
                // The next step edits this result, so the views grow and shrink over many edits
                // instead of each starting afresh.
                bytes = next;
            }
        }
    }
};

QTEST_MAIN(HexViewEditTest)
#include "hex_view_edit_test.moc"
