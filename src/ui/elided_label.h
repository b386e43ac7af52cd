// A label for texts of any length (paths, file names, host names) in a window
// of fixed size: it keeps the whole text, draws what fits with "…" in the
// middle, and shows the whole text as a tool tip when it had to shorten it.
#pragma once

#include <QLabel>
#include <QStringList>

class ElidedLabel : public QLabel {
public:
    // `design_width_px` is the width the label asks for; longer texts are shortened, never the window widened.
    explicit ElidedLabel(const QString& text, int design_width_px = 0, QWidget* parent = nullptr);

    // Texts the label always has room for (a status panel's longest ones): it is then
    // never narrower than the widest of them nor than its design width. Measured in
    // the font it is drawn with whenever asked, so a font the desktop gives it later counts.
    void ReserveRoomFor(const QStringList& texts);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // True when the current width cannot show the whole text.
    bool IsElided() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // The width the reserved texts need, frame and margins included; 0 without any.
    int ReservedWidth() const;

    int design_width_px_;
    QStringList reserved_texts_;
};
