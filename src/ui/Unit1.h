// The main window Form1: file, text and connection-test tabs, the history log,
// the receive-queue gauge and the status bar. It owns the settings, the UDP
// endpoint, the link state and every worker thread it starts.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "app/endpoint.h"
#include "app/datagram_sink.h"
#include "app/history.h"
#include "app/settings.h"
#include "app/worker.h"
#include "link/link_state.h"
#include "ui/Unit2.h"

class QAction;
class QComboBox;
class QFileSystemModel;
class RegularFileListModel;
class QGroupBox;
class QLabel;
class QListView;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QTabWidget;
class QTimer;
class QToolBar;
class QToolButton;
class QTreeView;
class ElidedLabel;
class PingTab;
class recvapp;
class sendapp;
class sendudp;

// The design size of the client area (below the menu); the window grows beyond
// it only as far as the texts of this platform's fonts need.
inline constexpr int kForm1DesignWidthPx = 646;
inline constexpr int kForm1DesignHeightPx = 471;
inline constexpr int kTimer1IntervalMs = 5000;
// The largest text each mode can send: a DATA packet's payload, a UDP datagram's payload.
inline constexpr std::size_t kMaxReliableTextBytes = 1496;
inline constexpr std::size_t kMaxPlainTextBytes = 65507;

class TForm1 : public QMainWindow {
    Q_OBJECT

public:
    // Builds the window, then runs FormCreate: config.cfg of the current directory
    // is read, the endpoint opened, the receiver started. The window is not shown.
    explicit TForm1(QWidget* parent = nullptr);
    // Runs FormDestroy if closing the window has not run it already.
    ~TForm1() override;

    // The window's settings, endpoint and link state, for the settings dialog and tests.
    Settings& settings() { return settings_; }
    UdpEndpoint& endpoint() { return endpoint_; }
    LinkState& link() { return link_; }
    // <start directory>/config.cfg, fixed when the window was created.
    const std::filesystem::path& config_path() const { return config_path_; }
    // What the window's workers get: its GUI caller and its history log.
    WorkerEnv worker_env();

    // Call once after creating the settings dialog; ToolButton7Click shows it.
    void SetSettingsDialog(TForm2* form2);
    // The dialog set by SetSettingsDialog (null before), and the ping tab.
    TForm2* settings_dialog() const { return form2_; }
    PingTab* ping_tab() const { return ping_tab_; }

    // Starts a worker the window does not keep a handle for (a save); it is
    // released when it ends, and shutdown waits for it without cancelling it.
    void StartWorker(std::unique_ptr<Worker> worker);

    // The file list's selection as a full path; empty when nothing is selected.
    QString SelectedFile() const;
    // Selects the file `name` of the listed directory, as a click on it does (the
    // size label follows). False while the list does not show it.
    bool SelectFile(const QString& name);
    // Moves the directory list to `path`, makes it the current directory and
    // lists its files (what a click in the directory list does).
    void ChangeDirectory(const QString& path);

    // The millisecond tick counter the status refresh measures the queue with
    // (a tick since system start; tests set their own).
    std::function<std::uint32_t()> tick_ms;

public slots:
    // Start-up, run by the constructor: settings, endpoint, the start-up line, the receiver.
    void FormCreate();
    // Shutdown, run once from closeEvent or the destructor: disconnect, stop and join
    // every worker, close the socket, write config.cfg, empty the queue.
    void FormDestroy();
    // GUI thread: one history line, "<time>> <text>", also on standard error.
    void AddHistoryLine(const QString& text);

    // Menu "Exit": closes the window, which ends the program.
    void Exit1Click();
    // The file list's selection changed (mouse or keyboard): Label10 shows the file's
    // size; "?" and a message when it cannot be read or is not a regular file.
    void FileListBox1Click();
    // "Odeslat soubor": starts the sender of the current mode on the selected file.
    void SpeedButton1Click();
    // "Zrušit odesílání": asks a running transfer to stop (reliable: drops the connection too).
    void SpeedButton2Click();
    // "Uložit do souboru...": asks for a file name, then SaveQueueTo.
    void ToolButton3Click();
    // "Vyprázdnit frontu": empties the receive queue and the gauge.
    void ToolButton5Click();
    // "Nastavení": shows the settings dialog, non-modal.
    void ToolButton7Click();
    // "Připojit": asks the board for a connection.
    void ToolButton14Click();
    // "Odpojit": asks the board to close the connection.
    void ToolButton15Click();
    // The 5 s status refresh: queue, progress, transfer state and the connect buttons
    // as they are; the bare fill rate once each time the queue becomes full.
    void Timer1Timer();
    // Memo2 changed: updates the hex view (only the bytes that changed) and the byte count.
    void Memo2Change();
    // "Odeslat text": sends Memo2 as one datagram (reliable: one DATA packet) and logs it.
    void SpeedButton3Click();
    // What ToolButton3Click does once the user has chosen `path`: starts a save of the queue.
    void SaveQueueTo(const QString& path);

protected:
    void closeEvent(QCloseEvent* event) override;
    // Memo3's width decides how many bytes a hex line holds.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildMenu();
    void BuildToolBar();
    QWidget* BuildSendingTab();
    QWidget* BuildTextTab();
    QWidget* BuildQueueGroup();
    void BuildStatusBar();
    void FixWindowSize();
    void SelectDrive(const QString& root_path);
    // Expands the directory list down to `dir`, selects and reveals it; no directory change.
    void ShowDirectoryInTree(const QString& dir);
    // The text of Memo2 as it is sent: line breaks as CR LF, Windows-1250 bytes.
    std::string TextPayload() const;
    // The bytes a line of the hex view holds at its present width (at least one).
    int HexBytesPerLine() const;
    // Lines `first_line` to the last of the hex view of `bytes`, joined by line breaks.
    QString HexLines(const std::string& bytes, std::size_t first_line) const;
    // Appends a line to Memo1 as it stands (the bare rate number has no stamp).
    void AppendLogLine(const QString& line);
    void OnWorkerFinished(Worker* worker);
    void SetConnectButtons(bool connect_enabled, bool disconnect_enabled);
    // The connect and disconnect controls for the current mode and link state.
    void SyncConnectButtons();
    void SetAccessibleNames();

    const std::filesystem::path config_path_;
    Settings settings_;
    UdpEndpoint endpoint_;
    EndpointSink endpoint_sink_{endpoint_};
    LinkState link_;
    GuiCaller gui_;
    TimeFormat time_format_;

    std::unique_ptr<recvapp> recvapp_;
    // Every worker started here except the receiver; each is released in
    // OnWorkerFinished, never earlier, so no handle can outlive its object.
    std::list<std::unique_ptr<Worker>> workers_;
    // The sender handles: the latest of each kind, cleared when it ends.
    sendapp* sendapp_ = nullptr;
    sendudp* sendudp_ = nullptr;
    QString queue_save_path_;
    std::uint32_t queue_empty_since_ = 0;
    // Set when the fill rate of a full queue has been written, cleared once it has room again.
    bool queue_full_reported_ = false;
    // The bytes the hex view shows now, so an edit redraws only what it changed.
    std::string hex_view_bytes_;
    int hex_bytes_per_line_ = 16;  // HexBytesPerLine() while hidden
    bool destroyed_ = false;
    QPointer<TForm2> form2_;

    // Controls named as in the design.
    QAction* savetofile_ = nullptr;
    QAction* Exit1_ = nullptr;
    QAction* ConnecttoChip1_ = nullptr;
    QAction* Disconnect1_ = nullptr;
    QAction* Settings2_ = nullptr;
    QToolBar* ToolBar1_ = nullptr;
    QToolButton* ToolButton14_ = nullptr;
    QToolButton* ToolButton15_ = nullptr;
    QToolButton* ToolButton3_ = nullptr;
    QToolButton* ToolButton5_ = nullptr;
    QToolButton* ToolButton7_ = nullptr;
    QTabWidget* PageControl1_ = nullptr;
    QComboBox* DriveComboBox1_ = nullptr;
    QTreeView* DirectoryListBox1_ = nullptr;
    QListView* FileListBox1_ = nullptr;
    QFileSystemModel* dir_model_ = nullptr;
    RegularFileListModel* file_model_ = nullptr;
    ElidedLabel* Label9_ = nullptr;
    ElidedLabel* Label21_ = nullptr;
    QLabel* Label10_ = nullptr;
    QLabel* Label24_ = nullptr;
    QLabel* Label2_ = nullptr;
    QProgressBar* ProgressBar1_ = nullptr;
    QToolButton* SpeedButton1_ = nullptr;
    QToolButton* SpeedButton2_ = nullptr;
    QPlainTextEdit* Memo2_ = nullptr;
    QPlainTextEdit* Memo3_ = nullptr;
    QLabel* Label1_ = nullptr;
    QToolButton* SpeedButton3_ = nullptr;
    PingTab* ping_tab_ = nullptr;
    QPlainTextEdit* Memo1_ = nullptr;
    QProgressBar* ProgressBar2_ = nullptr;
    QLabel* Label5_ = nullptr;
    QLabel* Label6_ = nullptr;
    QLabel* Label7_ = nullptr;
    ElidedLabel* StatusPanel_[4] = {};
    QTimer* Timer1_ = nullptr;
    bool changing_directory_ = false;
    bool reveal_directory_pending_ = false;
};
