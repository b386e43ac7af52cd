/*
 * Drives the live main window through its own slots to fill it with sample content, then grabs the
 * tabs and the settings dialog into PNG files and closes the window. It runs on the GUI thread and
 * processes events itself while the ping is under way.
 */
#include "ui/screenshots.h"

#include <QApplication>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QThread>

#include "common/history_line.h"
#include "ui/main_window.h"
#include "ui/ping_tab.h"
#include "ui/settings_dialog.h"

namespace {

bool Save(QWidget& widget, const QString& dir, const char* name) {
    // Lets pending events, such as those of a tab just switched, take effect before the picture is
    // taken.
    QApplication::processEvents();
    const QString path = QDir(dir).filePath(QString::fromLatin1(name) + QStringLiteral(".png"));
    const bool saved = widget.grab().save(path, "PNG");
    EchoToStderr((saved ? "Snímek uložen: " : "Chyba! Snímek nelze uložit: ") + path.toStdString());
    return saved;
}

}  // namespace

bool TakeScreenshots(MainWindow& main_window, const QString& dir) {
    QDir().mkpath(dir);
    // What a user sees a moment after start: one status refresh, a file clicked, a text typed.
    main_window.onRefreshTimer();
    if (main_window.SelectFile(QStringLiteral("mereni.bin"))) main_window.onFileClicked();
    if (auto* memo = main_window.findChild<QPlainTextEdit*>(QStringLiteral("text_edit")))
        memo->setPlainText(QStringLiteral("Ahoj\nPříliš žluťoučký kůň"));
    // A ping of the target (this machine when photographed), so the chart has its bars.
    if (PingTab* ping = main_window.ping_tab()) {
        if (auto* count = ping->findChild<QComboBox*>(QStringLiteral("echo_count_combo")))
            count->setCurrentText(QStringLiteral("5"));
        ping->onPingClicked();
        // The test's reports and its queued release need this thread's event loop, so a plain
        // sleep would never see test_running() turn false. After 60 seconds the pictures are taken
        // with whatever bars have arrived.
        const QDeadlineTimer deadline(60000);
        while (ping->test_running() && !deadline.hasExpired()) {
            QApplication::processEvents(QEventLoop::AllEvents, 50);
            QThread::msleep(10);
        }
    }
    auto* pages = main_window.findChild<QTabWidget*>(QStringLiteral("main_tabs"));
    const char* names[] = {"odeslat-soubor", "odeslat-text", "test-pripojeni"};
    bool ok = true;
    for (int i = 0; i < 3 && pages; ++i) {
        pages->setCurrentIndex(i);
        // Save stands before `&& ok`, so one failed picture does not keep the later ones from
        // being written.
        ok = Save(main_window, dir, names[i]) && ok;
    }
    if (pages) pages->setCurrentIndex(0);
    main_window.onSettingsClicked();
    if (SettingsDialog* settings_dialog = main_window.settings_dialog())
        ok = Save(*settings_dialog, dir, "nastaveni") && ok;
    main_window.close();
    return ok;
}
