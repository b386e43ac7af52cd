#include "ui/screenshots.h"

#include <QApplication>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QThread>
#include <QDir>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QTabWidget>

#include "app/history.h"
#include "ui/Unit1.h"
#include "ui/Unit2.h"
#include "ui/ping_tab.h"

namespace {

bool Save(QWidget& widget, const QString& dir, const char* name) {
    QApplication::processEvents();
    const QString path = QDir(dir).filePath(QString::fromLatin1(name) + QStringLiteral(".png"));
    const bool saved = widget.grab().save(path, "PNG");
    EchoToStderr((saved ? "Snímek uložen: " : "Chyba! Snímek nelze uložit: ") + path.toStdString());
    return saved;
}

}  // namespace

bool TakeScreenshots(TForm1& form1, const QString& dir) {
    QDir().mkpath(dir);
    // What a user sees a moment after start: one status refresh, a file clicked, a text typed.
    form1.Timer1Timer();
    if (form1.SelectFile(QStringLiteral("mereni.bin"))) form1.FileListBox1Click();
    if (auto* memo = form1.findChild<QPlainTextEdit*>(QStringLiteral("Memo2")))
        memo->setPlainText(QStringLiteral("Ahoj\nPříliš žluťoučký kůň"));
    // A ping of the target (this machine when photographed), so the chart has its bars.
    if (PingTab* ping = form1.ping_tab()) {
        if (auto* count = ping->findChild<QComboBox*>(QStringLiteral("ComboBox3"))) count->setCurrentText(QStringLiteral("5"));
        ping->Button1Click();
        const QDeadlineTimer deadline(60000);
        while (ping->test_running() && !deadline.hasExpired()) {
            QApplication::processEvents(QEventLoop::AllEvents, 50);
            QThread::msleep(10);
        }
    }
    auto* pages = form1.findChild<QTabWidget*>(QStringLiteral("PageControl1"));
    const char* names[] = {"odeslat-soubor", "odeslat-text", "test-pripojeni"};
    bool ok = true;
    for (int i = 0; i < 3 && pages; ++i) {
        pages->setCurrentIndex(i);
        ok = Save(form1, dir, names[i]) && ok;
    }
    if (pages) pages->setCurrentIndex(0);
    form1.ToolButton7Click();
    if (TForm2* form2 = form1.settings_dialog()) ok = Save(*form2, dir, "nastaveni") && ok;
    form1.close();
    return ok;
}
