/*
 * Writes a text to standard error, then passes it to the installed hook or, without one, to a
 * modal warning box.
 */
#include "ui/message_box.h"

#include <QApplication>
#include <QMessageBox>

#include "common/history_line.h"

namespace {
MessageBoxHook& Hook() {
    // Created on the first call, so a hook may be set even during static initialisation.
    static MessageBoxHook hook;
    return hook;
}
}  // namespace

void SetMessageBoxHook(MessageBoxHook hook) { Hook() = std::move(hook); }

void ShowMessage(QWidget* parent, const QString& text) {
    EchoToStderr(text.toStdString());
    if (Hook()) {
        Hook()(parent, text);
        return;
    }
    QMessageBox box(QMessageBox::Warning, QApplication::applicationDisplayName(), text, QMessageBox::Ok, parent);
    box.exec();
}

QString NotAnIntegerMessage(const QString& text) { return QStringLiteral("'%1' není platné celé číslo.").arg(text); }
