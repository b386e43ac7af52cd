/*
 * Keeps a hex view and a byte count in step with the text being typed. Each edit is converted by
 * Payload to the bytes that would be sent; these are compared with the bytes the view already
 * shows, and only the difference is written into it. hex_view_bytes_ and hex_bytes_per_line_ must
 * describe what the view holds, because the positions of the next edit are worked out from them. A
 * change of width that alters the bytes per line rebuilds the whole view.
 */
#include "ui/text_tab.h"

#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPlainTextEdit>
#include <QShortcut>
#include <QTextCursor>
#include <QToolButton>
#include <algorithm>
#include <optional>

#include "common/cp1250.h"
#include "ui/controls.h"
#include "ui/hex_view_edit.h"

TextTab::TextTab(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("text_page"));
    auto* grid = new QGridLayout(this);
    text_edit_ = new QPlainTextEdit;
    text_edit_->setObjectName(QStringLiteral("text_edit"));
    {
        QFont f = text_edit_->font();
        f.setPointSize(10);
        text_edit_->setFont(f);
    }
    text_edit_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    hex_view_ = new QPlainTextEdit;
    hex_view_->setObjectName(QStringLiteral("hex_view"));
    hex_view_->setReadOnly(true);
    // Edited piece by piece by the program: nothing to undo, and no undo history to grow.
    hex_view_->setUndoRedoEnabled(false);
    hex_view_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    hex_view_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    hex_view_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // A scroll area's resize events for its visible region arrive at the viewport, so the filter
    // sits there and not on the editor.
    hex_view_->viewport()->installEventFilter(this);
    {
        QPalette p = hex_view_->palette();
        p.setColor(QPalette::Text, Qt::red);
        p.setColor(QPalette::Base, QColor(0xFF, 0xFF, 0xE1));
        hex_view_->setPalette(p);
    }
    grid->addWidget(ItalicCaption(QStringLiteral("ASCII")), 0, 0);
    grid->addWidget(ItalicCaption(QStringLiteral("HEXADECIMÁNĚ")), 0, 1);
    grid->addWidget(text_edit_, 1, 0);
    grid->addWidget(hex_view_, 1, 1);
    auto* bottom = new QHBoxLayout;
    auto* size_caption = new QLabel(QStringLiteral("Velikost:"));
    size_caption->setObjectName(QStringLiteral("text_size_caption"));
    bottom->addWidget(size_caption);
    text_size_label_ = BoldLabel(QStringLiteral(" 0B"), "text_size_label");
    bottom->addWidget(text_size_label_);
    bottom->addStretch(1);
    send_text_button_ = PictureButton("send_text_button", QStringLiteral("Odeslat text"),
                                      ThemeIcon(this, "mail-send", QStyle::SP_ArrowRight), kTransferButtonPx);
    bottom->addWidget(send_text_button_);
    grid->addLayout(bottom, 2, 0, 1, 2);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(1, 1);

    // Read by a screen reader by the captions above them and the button's hint.
    send_text_button_->setAccessibleName(send_text_button_->toolTip());
    text_edit_->setAccessibleName(QStringLiteral("ASCII"));
    hex_view_->setAccessibleName(QStringLiteral("HEXADECIMÁNĚ"));

    connect(text_edit_, &QPlainTextEdit::textChanged, this, &TextTab::onTextChanged);
    // Ctrl+Enter sends the text being written, as in a mail or chat window.
    for (const QKeySequence& keys : {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)}) {
        auto* send = new QShortcut(keys, text_edit_, this, &TextTab::sendTextRequested);
        // Active only while the text editor itself has the focus.
        send->setContext(Qt::WidgetShortcut);
    }
    connect(send_text_button_, &QToolButton::clicked, this, &TextTab::sendTextRequested);
}

std::string TextTab::Payload(std::size_t* unencodable) const {
    // A typed line break is CR LF on the wire; the editor keeps paragraphs apart by U+2029.
    QString text = text_edit_->document()->toRawText();
    text.replace(QChar(QChar::ParagraphSeparator), QStringLiteral("\r\n"));
    // A soft break (Shift+Enter) stays inside its paragraph as U+2028 and is sent as CR LF too.
    // "a", a break and "b" give 61 0D 0A 62, shown as 4B.
    text.replace(QChar(QChar::LineSeparator), QStringLiteral("\r\n"));
    return cp1250::FromUtf8(text.toStdString(), unencodable);
}

int TextTab::HexBytesPerLine() const {
    // Until it is shown the view has no width of its own yet.
    constexpr int kHiddenBytesPerLine = 16;
    if (!hex_view_->viewport()->isVisible()) return kHiddenBytesPerLine;
    const QFontMetrics fm(hex_view_->font());
    int digit_px = 0;
    // The widest digit counts, so a line also fits in a font whose digits differ in width.
    for (const QChar c : QStringLiteral("0123456789ABCDEF")) digit_px = std::max(digit_px, fm.horizontalAdvance(c));
    // A byte takes two digits and a space. With digits of 8 px, a space of 4 px, a viewport of 332
    // px and a margin of 4 px, a byte needs 20 px, the room is 320 px and the result is 16.
    const int byte_px = 2 * digit_px + fm.horizontalAdvance(QLatin1Char(' '));
    const int room_px =
        hex_view_->viewport()->width() - 2 * static_cast<int>(hex_view_->document()->documentMargin()) - 4;
    // The inner limit prevents a division by zero; the outer one still gives one byte when the
    // room is too narrow or negative.
    return std::max(1, room_px / std::max(1, byte_px));
}

bool TextTab::eventFilter(QObject* watched, QEvent* event) {
    // Show counts as well as Resize, because the hidden view used the fixed count and not its real
    // width.
    if (hex_view_ && watched == hex_view_->viewport() &&
        (event->type() == QEvent::Resize || event->type() == QEvent::Show)) {
        const int per_line = HexBytesPerLine();
        if (per_line != hex_bytes_per_line_) {
            hex_bytes_per_line_ = per_line;
            // Another count moves the line breaks throughout the text, so a partial edit would not
            // do.
            hex_view_->setPlainText(QString::fromStdString(HexLines(hex_view_bytes_, hex_bytes_per_line_)));
        }
    }
    // The event is passed on, so the viewport still handles its own resize.
    return QWidget::eventFilter(watched, event);
}

void TextTab::onTextChanged() {
    const std::string payload = Payload();
    // Without an edit, the view and its remembered bytes stay as they are.
    if (const std::optional<HexViewEdit> edit = HexViewEditFor(hex_view_bytes_, payload, hex_bytes_per_line_)) {
        // The view's text is the hex text, a line break being one position.
        QTextCursor cursor(hex_view_->document());
        cursor.beginEditBlock();
        cursor.setPosition(static_cast<int>(edit->from));
        // Keeping the anchor selects the range from `from` to `to`, which insertText then
        // replaces; equal ends make it a plain insertion.
        cursor.setPosition(static_cast<int>(edit->to), QTextCursor::KeepAnchor);
        cursor.insertText(QString::fromLatin1(edit->text.data(), static_cast<qsizetype>(edit->text.size())));
        cursor.endEditBlock();
        // Updated only after the view, since the old bytes were the basis for the edit's
        // positions.
        hex_view_bytes_ = payload;
    }
    // Counts encoded bytes, not characters, so a line break adds two.
    text_size_label_->setText(QString::number(payload.size()) + QStringLiteral("B"));
}
