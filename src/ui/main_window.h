// The main window: the menu, the toolbar, the file, text and connection-test
// tabs, the history log, the receive-queue panel and the status bar, and the
// glue between them and the Application it drives (which owns the UDP
// endpoint, the link and every worker). The tabs and the queue panel are
// widgets of their own; the window answers what they ask and fills in what
// they show at each refresh.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/application.h"
#include "common/settings.h"
#include "common/steady_time.h"
#include "common/worker.h"
#include "ui/settings_dialog.h"

class QAction;
class QPlainTextEdit;
class QTabWidget;
class QTimer;
class QToolBar;
class QToolButton;
class ElidedLabel;
class FileTab;
class PingTab;
class QueuePanel;
class TextTab;

// The design size of the client area (below the menu); the window grows beyond
// it only as far as the texts of this platform's fonts need.
inline constexpr int kMainWindowDesignWidthPx = 646;
inline constexpr int kMainWindowDesignHeightPx = 471;
inline constexpr int kRefreshIntervalMs = 5000;

class MainWindow : public QMainWindow, private ApplicationListener {
    Q_OBJECT

public:
    // Builds the window, then runs StartUp: config.cfg of the current directory
    // is read, the endpoint opened, the receiver started. The window is not shown.
    explicit MainWindow(QWidget* parent = nullptr);
    // Runs ShutDown if closing the window has not run it already.
    ~MainWindow() override;

    // The window's settings and the application it drives, for the settings dialog and tests.
    Settings& settings() { return settings_; }
    Application& application() { return *app_; }
    UdpEndpoint& endpoint() { return app_->endpoint(); }
    Link& link() { return app_->link(); }
    // <start directory>/config.cfg, fixed when the window was created.
    const std::filesystem::path& config_path() const { return config_path_; }
    // What the window's workers get: its GUI caller and its history log.
    WorkerEnv worker_env() { return app_->worker_env(); }

    // Call once after creating the settings dialog; onSettingsClicked shows it.
    void SetSettingsDialog(SettingsDialog* settings_dialog);
    // The dialog set by SetSettingsDialog (null before), and the ping tab.
    SettingsDialog* settings_dialog() const { return settings_dialog_; }
    PingTab* ping_tab() const { return ping_tab_; }

    // Starts a worker the window does not keep a handle for (a save); it is
    // released when it ends, and shutdown waits for it without cancelling it.
    void StartWorker(std::unique_ptr<Worker> worker) { app_->StartWorker(std::move(worker)); }

    // The file list's selection as a full path; empty when nothing is selected.
    QString SelectedFile() const;
    // Selects the file `name` of the listed directory, as a click on it does (the
    // size label follows). False while the list does not show it.
    bool SelectFile(const QString& name);
    // Moves the directory list to `path`, makes it the current directory and
    // lists its files (what a click in the directory list does).
    void ChangeDirectory(const QString& path);

    // The tabs and the queue panel.
    FileTab* file_tab() const { return file_tab_; }
    TextTab* text_tab() const { return text_tab_; }
    QueuePanel* queue_panel() const { return queue_panel_; }

    // The millisecond tick counter the status refresh measures the queue with
    // (a tick since system start; tests set their own).
    ClockFn clock;

public slots:
    // Start-up, run by the constructor: settings, then the application's start-up
    // (endpoint, the start-up line, the receiver).
    void StartUp();
    // Shutdown, run once from closeEvent or the destructor: the application's
    // shutdown (disconnect, stop and join every worker, close the socket, empty
    // the queue), then config.cfg is written.
    void ShutDown();
    // GUI thread: one history line, "<time>> <text>", also on standard error.
    void AddHistoryLine(const QString& text);

    // Menu "Exit": closes the window, which ends the program.
    void onExitTriggered();
    // The file list's selection changed (mouse or keyboard): file_size_label shows the file's
    // size; "?" and a message when it cannot be read or is not a regular file.
    void onFileClicked();
    // "Odeslat soubor": starts the sender of the current mode on the selected file.
    void onSendFileClicked();
    // "Zrušit odesílání": asks a running transfer to stop (reliable: drops the connection too).
    void onCancelSendClicked();
    // "Uložit do souboru...": asks for a file name, then SaveQueueTo.
    void onSaveQueueClicked();
    // "Vyprázdnit frontu": empties the receive queue and the gauge.
    void onClearQueueClicked();
    // "Nastavení": shows the settings dialog, non-modal.
    void onSettingsClicked();
    // "Připojit": asks the board for a connection.
    void onConnectClicked();
    // "Odpojit": asks the board to close the connection.
    void onDisconnectClicked();
    // The 5 s status refresh: queue, progress, transfer state and the connect buttons
    // as they are; the bare fill rate once each time the queue becomes full.
    void onRefreshTimer();
    // Status panels 0, 1 and 3 (mode, target, transfer state) as they are now: at
    // start and when the settings are applied, so they are right before the first refresh.
    void ShowLinkState();
    // text_edit changed: updates the hex view (only the lines that changed) and the byte count.
    void onTextChanged();
    // "Odeslat text": sends text_edit as one datagram (reliable: one DATA packet); the
    // history says it went out (and how many characters went as "?") or why not.
    void onSendTextClicked();
    // What onSaveQueueClicked does once the user has chosen `path`: starts a save of the queue.
    void SaveQueueTo(const QString& path);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void BuildMenu();
    void BuildToolBar();
    void BuildStatusBar();
    void FixWindowSize();
    // Appends a line to history_log as it stands (the bare rate number has no stamp).
    void AppendLogLine(const QString& line);
    // ApplicationListener: a history line, then the connect controls as they now are.
    void OnEvent(const Event& event) override;
    void SetConnectButtons(bool connect_enabled, bool disconnect_enabled);
    // The connect and disconnect controls for the current mode and link state.
    void SyncConnectButtons();
    void SetAccessibleNames();

    const std::filesystem::path config_path_;
    Settings settings_;
    std::unique_ptr<Application> app_;

    SteadyTime queue_empty_since_{};
    // Set when the fill rate of a full queue has been written, cleared once it has room again.
    bool queue_full_reported_ = false;
    bool destroyed_ = false;
    QPointer<SettingsDialog> settings_dialog_;

    // Controls named as in the design.
    QAction* save_queue_action_ = nullptr;
    QAction* exit_action_ = nullptr;
    QAction* connect_action_ = nullptr;
    QAction* disconnect_action_ = nullptr;
    QAction* settings_action_ = nullptr;
    QToolBar* tool_bar_ = nullptr;
    QToolButton* connect_button_ = nullptr;
    QToolButton* disconnect_button_ = nullptr;
    QToolButton* save_queue_button_ = nullptr;
    QToolButton* clear_queue_button_ = nullptr;
    QToolButton* settings_button_ = nullptr;
    QTabWidget* main_tabs_ = nullptr;
    FileTab* file_tab_ = nullptr;
    TextTab* text_tab_ = nullptr;
    PingTab* ping_tab_ = nullptr;
    QPlainTextEdit* history_log_ = nullptr;
    QueuePanel* queue_panel_ = nullptr;
    ElidedLabel* status_panels_[4] = {};
    QTimer* refresh_timer_ = nullptr;
};
