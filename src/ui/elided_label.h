// A label for texts of any length (paths, file names, host names) in a window
// of fixed size: it keeps the whole text, draws what fits with "…" in the
// middle, and shows the whole text as a tool tip when it had to shorten it.
#pragma once

#include <QLabel>

class ElidedLabel : public QLabel {
public:
    // `design_width_px` is the width the label asks for; longer texts are shortened, never the window widened.
    explicit ElidedLabel(const QString& text, int design_width_px = 0, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // True when the current width cannot show the whole text.
    bool IsElided() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int design_width_px_;
};
