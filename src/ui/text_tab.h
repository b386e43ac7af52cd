// The tab "Odeslat text": the text as typed, beside it the bytes it goes out as
// in hexadecimal, its size and the send button. It asks the window to send; the
// window takes the bytes from Payload().
#pragma once

#include <QWidget>
#include <cstddef>
#include <string>

class QLabel;
class QPlainTextEdit;
class QToolButton;

class TextTab : public QWidget {
    Q_OBJECT

public:
    explicit TextTab(QWidget* parent = nullptr);

    // The text as it is sent: line breaks as CR LF, Windows-1250 bytes. `unencodable`,
    // when given, gets how many characters the code page lacks (they go out as '?').
    std::string Payload(std::size_t* unencodable = nullptr) const;

signals:
    // "Odeslat text", or Ctrl+Enter in the text.
    void sendTextRequested();

public slots:
    // text_edit changed: updates the hex view (only the lines that changed) and the byte count.
    void onTextChanged();

protected:
    // hex_view's width decides how many bytes a hex line holds.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The bytes a line of the hex view holds at its present width (at least one).
    int HexBytesPerLine() const;

    // The bytes the hex view shows now, so an edit redraws only what it changed.
    std::string hex_view_bytes_;
    int hex_bytes_per_line_ = 16;  // HexBytesPerLine() while hidden

    QPlainTextEdit* text_edit_ = nullptr;
    QPlainTextEdit* hex_view_ = nullptr;
    QLabel* text_size_label_ = nullptr;
    QToolButton* send_text_button_ = nullptr;
};
