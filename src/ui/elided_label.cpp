/*
 * Reports its width from the design width and the reserved texts instead of from its own text, so
 * a long path set later does not widen the window. Painting shortens the text to the space the
 * layout gave and leaves text() whole.
 */
#include "ui/elided_label.h"

#include <QPainter>
#include <QStyle>
#include <algorithm>

ElidedLabel::ElidedLabel(const QString& text, int design_width_px, QWidget* parent)
    : QLabel(text, parent), design_width_px_(design_width_px) {
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void ElidedLabel::ReserveRoomFor(const QStringList& texts) {
    reserved_texts_ = texts;
    updateGeometry();
}

int ElidedLabel::ReservedWidth() const {
    if (reserved_texts_.isEmpty()) return 0;
    int text_px = 0;
    for (const QString& text : reserved_texts_) text_px = std::max(text_px, fontMetrics().horizontalAdvance(text));
    // A few pixels more than frame and margins: a style may draw the text a little inside them.
    constexpr int kSlackPx = 4;
    // With a design width of 80, a widest text of 90 and no frame or margin this gives 94; a
    // widest text of 60 gives 80.
    return std::max(design_width_px_, text_px + 2 * frameWidth() + 2 * margin() + kSlackPx);
}

QSize ElidedLabel::sizeHint() const {
    QSize s = QLabel::sizeHint();
    s.setWidth(std::max(design_width_px_, ReservedWidth()));
    return s;
}

QSize ElidedLabel::minimumSizeHint() const {
    QSize s = QLabel::minimumSizeHint();
    // Without reserved texts this is 0, so a layout may shrink the label.
    s.setWidth(ReservedWidth());
    return s;
}

bool ElidedLabel::IsElided() const {
    return fontMetrics().horizontalAdvance(text()) > contentsRect().width() - 2 * margin();
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    drawFrame(&painter);
    const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideMiddle, area.width());
    // An empty tool tip removes the one left from a longer text or a narrower width.
    setToolTip(shown == text() ? QString() : text());
    style()->drawItemText(&painter, area, QStyle::visualAlignment(layoutDirection(), alignment()), palette(),
                          isEnabled(), shown, foregroundRole());
}
