/*
 * Builds labels and buttons that start without a parent, so the caller must place each one in a
 * widget's layout, which gives it an owner.
 */
#include "ui/controls.h"

#include <QLabel>
#include <QToolButton>
#include <QWidget>

QIcon ThemeIcon(const QWidget* widget, const char* theme_name, QStyle::StandardPixmap fallback) {
    return QIcon::fromTheme(QString::fromLatin1(theme_name), widget->style()->standardIcon(fallback));
}

QLabel* BoldLabel(const QString& text, const char* name) {
    auto* label = new QLabel(text);
    label->setObjectName(QString::fromLatin1(name));
    // font() gives no writable reference, so a copy is changed and set back.
    QFont f = label->font();
    f.setBold(true);
    label->setFont(f);
    return label;
}

QLabel* ItalicCaption(const QString& text) {
    auto* label = new QLabel(text);
    QFont f = label->font();
    f.setItalic(true);
    label->setFont(f);
    return label;
}

QToolButton* PictureButton(const char* name, const QString& hint, const QIcon& icon, int size_px) {
    auto* b = new QToolButton;
    b->setObjectName(QString::fromLatin1(name));
    b->setToolTip(hint);
    b->setIcon(icon);
    b->setIconSize(QSize(kToolIconPx, kToolIconPx));
    // With kTransferButtonPx the 24-pixel icon has 4 pixels left on each side.
    b->setFixedSize(size_px, size_px);
    b->setAutoRaise(true);
    return b;
}
