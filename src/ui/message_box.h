// Every message box of the windows goes through here, so that each text also
// reaches standard error and tests can take the text instead of a modal box.
#pragma once

#include <QString>
#include <functional>

class QWidget;

using MessageBoxHook = std::function<void(QWidget* parent, const QString& text)>;

// Replaces the modal box by `hook` (tests record the text); an empty hook restores the box.
void SetMessageBoxHook(MessageBoxHook hook);

// GUI thread: writes `text` to standard error, then shows it in a modal box with
// an OK button (or hands it to the hook). Returns when the user has confirmed it.
void ShowMessage(QWidget* parent, const QString& text);

// The refusal of a text that is not an integer, in the window's language:
// "'<text>' není platné celé číslo."
QString NotAnIntegerMessage(const QString& text);
