// SIGTERM, SIGINT and SIGHUP close the main window the way its Exit item does,
// so shutdown runs and config.cfg is saved (a desktop logout sends SIGTERM).
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

class QSocketNotifier;

class TerminationSignals : public QObject {
public:
    // Call once, after the application object exists and before the main window
    // is created: from then on the three signals are caught, never lost.
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

    // Call once the main window is shown; a signal that came before closes it at once.
    void SetWindow(QWidget* window);

private:
    void OnSignal();

    QSocketNotifier* notifier_ = nullptr;
    QPointer<QWidget> window_;
    bool pending_ = false;
};
