// Small builders of the controls the window and its tabs share the look of:
// bold value labels, italic captions and icon-only buttons.
#pragma once

#include <QIcon>
#include <QString>
#include <QStyle>

class QLabel;
class QToolButton;
class QWidget;

inline constexpr int kToolIconPx = 24;
inline constexpr int kTransferButtonPx = 32;  // the send and cancel buttons of the tabs

// The desktop theme's icon `theme_name`, or the style's own when the theme has none.
QIcon ThemeIcon(const QWidget* widget, const char* theme_name, QStyle::StandardPixmap fallback);
// A label whose text is a value the window fills in, in bold; `name` is its object name.
QLabel* BoldLabel(const QString& text, const char* name);
QLabel* ItalicCaption(const QString& text);
// An icon-only button of `size_px` square; `hint` is its tool tip.
QToolButton* PictureButton(const char* name, const QString& hint, const QIcon& icon, int size_px);
