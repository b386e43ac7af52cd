// The program entry: the Czech Qt dialogs, the main window with its start-up,
// the settings dialog, the event loop, and one box for an escaping exception.
#include <QApplication>
#include <QLibraryInfo>
#include <QTimer>
#include <QTranslator>
#include <exception>

#include "ui/main_window.h"
#include "ui/message_box.h"
#include "ui/screenshots.h"
#include "ui/settings_dialog.h"
#include "ui/termination_signals.h"

namespace {

// An exception that leaves an event handler is shown and the program goes on.
class GuardedApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return QApplication::notify(receiver, event);
        } catch (const std::exception& e) {
            ShowMessage(nullptr, QString::fromUtf8(e.what()));
        } catch (...) {
            ShowMessage(nullptr, QString());
        }
        return false;
    }
};

}  // namespace

int main(int argc, char* argv[]) {
    GuardedApplication app(argc, argv);
    try {
        QApplication::setApplicationName(QStringLiteral("fpga-komunikace"));
        QApplication::setApplicationDisplayName(QStringLiteral("FPGA komunikace"));
        QTranslator czech;
        if (czech.load(QStringLiteral("qtbase_cs"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
            QApplication::installTranslator(&czech);
        TerminationSignals termination_signals;
        // Only scripts/screenshots sets this: it documents the windows and ends the program.
        const QString screenshot_dir = qEnvironmentVariable("FK_SCREENSHOT_DIR");
        // Unattended: a message box (a port in use) must not stop the pictures; its text still goes to stderr.
        if (!screenshot_dir.isEmpty()) SetMessageBoxHook([](QWidget*, const QString&) {});

        MainWindow main_window;
        auto* settings_dialog = new SettingsDialog(main_window.application(), &main_window);
        main_window.SetSettingsDialog(settings_dialog);
        main_window.show();
        termination_signals.SetWindow(&main_window);

        if (!screenshot_dir.isEmpty())
            QTimer::singleShot(500, &main_window,
                               [&main_window, screenshot_dir] { TakeScreenshots(main_window, screenshot_dir); });
        QApplication::exec();
    } catch (const std::exception& e) {
        ShowMessage(nullptr, QString::fromUtf8(e.what()));
    } catch (...) {
        ShowMessage(nullptr, QString());
    }
    return 0;
}
