#include "ui/main_window.h"

#include <QAbstractAxis>
#include <QAccessible>
#include <QAction>
#include <QChart>
#include <QChartView>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGraphicsLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLayout>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QStatusBar>
#include <QStyle>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "app/event_text.h"
#include "common/history_line.h"
#include "common/status_format.h"
#include "common/steady_time.h"
#include "ui/controls.h"
#include "ui/elided_label.h"
#include "ui/file_list_model.h"
#include "ui/file_tab.h"
#include "ui/message_box.h"
#include "ui/ping_tab.h"
#include "ui/queue_panel.h"
#include "ui/settings_dialog.h"
#include "ui/text_tab.h"
#include "ui/time_stamp.h"

namespace {

// The design widths of the four status bar panels; the last takes the rest.
constexpr int kPanelDesignWidthPx[4] = {120, 210, 150, 50};

}  // namespace

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent),
      clock(SteadyNow),
      config_path_(std::filesystem::absolute(std::filesystem::current_path() / "config.cfg")),
      app_(std::make_unique<Application>(settings_, static_cast<ApplicationListener&>(*this), [this] {
          QMetaObject::invokeMethod(
              this, [this] { app_->RunPending(); }, Qt::QueuedConnection);
      })) {
    setObjectName(QStringLiteral("MainWindow"));
    setWindowTitle(QStringLiteral("FPGA komunikace"));
    // A fixed border: system menu, minimise and close, no maximise.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);

    BuildMenu();
    BuildToolBar();

    auto* central = new QWidget;
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(2, 2, 2, 0);
    column->setSpacing(3);
    main_tabs_ = new QTabWidget;
    main_tabs_->setObjectName(QStringLiteral("main_tabs"));
    main_tabs_->setElideMode(Qt::ElideNone);
    main_tabs_->setUsesScrollButtons(false);
    file_tab_ = new FileTab;
    main_tabs_->addTab(file_tab_, QStringLiteral("Odeslat soubor"));
    text_tab_ = new TextTab;
    main_tabs_->addTab(text_tab_, QStringLiteral("Odeslat text"));
    auto* ping_page = new QWidget;
    ping_page->setObjectName(QStringLiteral("ping_page"));
    main_tabs_->addTab(ping_page, QStringLiteral("Test připojení"));
    main_tabs_->setCurrentIndex(0);
    column->addWidget(main_tabs_, 247);

    auto* bottom = new QHBoxLayout;
    auto* history = new QGroupBox(QStringLiteral("Historie"));
    history->setObjectName(QStringLiteral("history_group"));
    auto* history_layout = new QVBoxLayout(history);
    history_log_ = new QPlainTextEdit;
    history_log_->setObjectName(QStringLiteral("history_log"));
    history_log_->setReadOnly(true);
    history_log_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    {
        QPalette p = history_log_->palette();
        p.setColor(QPalette::Base, p.color(QPalette::Button));
        p.setColor(QPalette::Text, Qt::black);
        history_log_->setPalette(p);
    }
    history_layout->addWidget(history_log_);
    bottom->addWidget(history, 537);
    queue_panel_ = new QueuePanel;
    bottom->addWidget(queue_panel_, 95);
    column->addLayout(bottom, 166);
    setCentralWidget(central);

    BuildStatusBar();

    connect(file_tab_, &FileTab::sendFileRequested, this, &MainWindow::onSendFileClicked);
    connect(file_tab_, &FileTab::cancelSendRequested, this, &MainWindow::onCancelSendClicked);
    connect(text_tab_, &TextTab::sendTextRequested, this, &MainWindow::onSendTextClicked);

    refresh_timer_ = new QTimer(this);
    refresh_timer_->setObjectName(QStringLiteral("refresh_timer"));
    refresh_timer_->setInterval(kRefreshIntervalMs);
    connect(refresh_timer_, &QTimer::timeout, this, &MainWindow::onRefreshTimer);

    StartUp();

    // The ping tab logs through this window, so it comes after the log exists and the settings are loaded.
    ping_tab_ = new PingTab(settings_, app_->gui(), [this](const QString& text) { AddHistoryLine(text); });
    auto* ping_layout = new QVBoxLayout(ping_page);
    ping_layout->setContentsMargins(0, 0, 0, 0);
    ping_layout->addWidget(ping_tab_);
    SetAccessibleNames();
    FixWindowSize();
    refresh_timer_->start();
}

void MainWindow::SetAccessibleNames() {
    // A screen reader announces an icon-only button by its hint, and the log by
    // the caption a sighted user reads above it (the tabs and the queue panel name their own).
    for (QToolButton* b :
         {connect_button_, disconnect_button_, save_queue_button_, clear_queue_button_, settings_button_})
        b->setAccessibleName(b->toolTip());
    history_log_->setAccessibleName(QStringLiteral("Historie"));
}

MainWindow::~MainWindow() {
    ShutDown();
    // The tab uses the caller and the settings, which go before the child widgets do.
    delete ping_tab_;
    ping_tab_ = nullptr;
}

void MainWindow::SetSettingsDialog(SettingsDialog* settings_dialog) {
    settings_dialog_ = settings_dialog;
    // The mode and the target on the bar are the applied ones at once, not five seconds later.
    if (settings_dialog_) connect(settings_dialog_, &SettingsDialog::settingsApplied, this, &MainWindow::ShowLinkState);
}

// --- layout -----------------------------------------------------------------

void MainWindow::BuildMenu() {
    QMenuBar* bar = menuBar();
    bar->setObjectName(QStringLiteral("menu_bar"));
    QMenu* file = bar->addMenu(QStringLiteral("Soubor"));
    file->setObjectName(QStringLiteral("file_menu"));
    save_queue_action_ = file->addAction(QStringLiteral("Uložit frontu"), this, &MainWindow::onSaveQueueClicked);
    save_queue_action_->setObjectName(QStringLiteral("save_queue_action"));
    save_queue_action_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    exit_action_ = file->addAction(QStringLiteral("Exit"), this, &MainWindow::onExitTriggered);
    exit_action_->setObjectName(QStringLiteral("exit_action"));
    exit_action_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    QMenu* link = bar->addMenu(QStringLiteral("Připojení"));
    link->setObjectName(QStringLiteral("connection_menu"));
    // The same as the toolbar buttons, enabled and disabled with them.
    connect_action_ = link->addAction(QStringLiteral("Připojit"), this, &MainWindow::onConnectClicked);
    connect_action_->setObjectName(QStringLiteral("connect_action"));
    connect_action_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_K));
    disconnect_action_ = link->addAction(QStringLiteral("Odpojit"), this, &MainWindow::onDisconnectClicked);
    disconnect_action_->setObjectName(QStringLiteral("disconnect_action"));
    disconnect_action_->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_K));
    settings_action_ = bar->addAction(QStringLiteral("Nastavení"));
    settings_action_->setObjectName(QStringLiteral("settings_action"));
    // A menu bar item shows no shortcut, but the window still takes it.
    settings_action_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    settings_action_->setShortcutContext(Qt::WindowShortcut);
    addAction(settings_action_);
    connect(settings_action_, &QAction::triggered, this, &MainWindow::onSettingsClicked);
}

void MainWindow::BuildToolBar() {
    tool_bar_ = addToolBar(QStringLiteral("ToolBar1"));
    tool_bar_->setObjectName(QStringLiteral("tool_bar"));
    tool_bar_->setMovable(false);
    tool_bar_->setFloatable(false);
    tool_bar_->setIconSize(QSize(kToolIconPx, kToolIconPx));
    auto add = [this](QToolButton* b) {
        b->setFixedSize(31, 30);
        tool_bar_->addWidget(b);
    };
    tool_bar_->addSeparator();
    connect_button_ = PictureButton("connect_button", QStringLiteral("Připojit"),
                                    ThemeIcon(this, "network-connect", QStyle::SP_DialogYesButton), 30);
    disconnect_button_ = PictureButton("disconnect_button", QStringLiteral("Odpojit"),
                                       ThemeIcon(this, "network-disconnect", QStyle::SP_DialogNoButton), 30);
    disconnect_button_->setEnabled(false);
    add(connect_button_);
    add(disconnect_button_);
    tool_bar_->addSeparator();
    save_queue_button_ = PictureButton("save_queue_button", QStringLiteral("Uložit do souboru..."),
                                       ThemeIcon(this, "document-save", QStyle::SP_DialogSaveButton), 30);
    save_queue_button_->setCheckable(true);  // only its look toggles; the handler ignores the state
    clear_queue_button_ = PictureButton("clear_queue_button", QStringLiteral("Vyprázdnit frontu"),
                                        ThemeIcon(this, "edit-clear", QStyle::SP_TrashIcon), 30);
    add(save_queue_button_);
    add(clear_queue_button_);
    tool_bar_->addSeparator();
    settings_button_ = PictureButton("settings_button", QStringLiteral("Nastavení"),
                                     ThemeIcon(this, "preferences-system", QStyle::SP_FileDialogDetailedView), 30);
    add(settings_button_);
    tool_bar_->addSeparator();

    connect(connect_button_, &QToolButton::clicked, this, &MainWindow::onConnectClicked);
    connect(disconnect_button_, &QToolButton::clicked, this, &MainWindow::onDisconnectClicked);
    connect(save_queue_button_, &QToolButton::clicked, this, &MainWindow::onSaveQueueClicked);
    connect(clear_queue_button_, &QToolButton::clicked, this, &MainWindow::onClearQueueClicked);
    connect(settings_button_, &QToolButton::clicked, this, &MainWindow::onSettingsClicked);
}

void MainWindow::BuildStatusBar() {
    QStatusBar* bar = statusBar();
    bar->setObjectName(QStringLiteral("status_bar"));
    bar->setSizeGripEnabled(false);
    const char* initial[4] = {"UDP přenos", "Cílová adresa:", "Fronta je prázdná", "Připraveno k odeslání"};
    // The longest text each panel shows in normal use; a panel is at least as wide
    // as its design width and as that text in the font the bar draws it with.
    const char* longest[4][3] = {{"Zabezpečený přenos", "UDP přenos", ""},
                                 {"Cílová adresa: 192.168.10.10:32222", "", ""},
                                 {"Ve frontě jsou data.", "Fronta je prázdna.", "Fronta je prázdná"},
                                 {"Připraveno k odeslání", "Odesílám soubor ...", "Odpojeno"}};
    for (int i = 0; i < 4; ++i) {
        auto* panel = new ElidedLabel(QString::fromUtf8(initial[i]), kPanelDesignWidthPx[i]);
        panel->setObjectName(QStringLiteral("status_panel_%1").arg(i));
        panel->setFrameShape(QFrame::Panel);
        panel->setFrameShadow(QFrame::Sunken);
        panel->setMargin(1);
        QStringList texts;
        for (const char* text : longest[i]) texts << QString::fromUtf8(text);
        panel->ReserveRoomFor(texts);
        if (i < 3) {
            panel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
            bar->addWidget(panel, 0);
        } else {
            // The last one takes the rest of the bar.
            bar->addWidget(panel, 1);
        }
        status_panels_[i] = panel;
    }
}

void MainWindow::FixWindowSize() {
    // Measured in the fonts the window is drawn with: a desktop may give the status
    // bar (or any other kind of control) a font of its own, and it does so at polish.
    // Polishing the window does not reach children added after its own polish.
    ensurePolished();
    for (QWidget* child : findChildren<QWidget*>()) child->ensurePolished();
    // The chart writes its value axis title along the plot, so the plot must be at least as
    // tall as that title is long; measure what the chart keeps around its plot at a trial size.
    if (auto* view = findChild<QChartView*>(QStringLiteral("ping_chart"))) {
        QChart* chart = view->chart();
        int title_px = 0;
        for (QAbstractAxis* axis : chart->axes(Qt::Vertical)) {
            // The chart shortens a title that comes closer than about a line to either end of the plot.
            const QFontMetrics fm(axis->titleFont());
            title_px = std::max(title_px, fm.horizontalAdvance(axis->titleText()) + 2 * fm.height());
        }
        constexpr int kTrialHeightPx = 400;
        chart->resize(kTrialHeightPx, kTrialHeightPx);
        if (QGraphicsLayout* l = chart->layout()) l->activate();
        const int around_plot_px = kTrialHeightPx - static_cast<int>(chart->plotArea().height());
        view->setMinimumHeight(std::max(view->minimumHeight(), title_px + around_plot_px + 2 * view->frameWidth()));
    }
    // The design size, or what this platform's fonts need if that is more; never resizable.
    // Summed from the parts: the main window's own hint leaves the bars out and may be stale.
    for (QLayout* layout : {centralWidget()->layout(), statusBar()->layout()}) {
        // Activating recomputes the nested layouts too, whose hints still have the old fonts.
        layout->invalidate();
        layout->activate();
    }
    const QSize central = centralWidget()->minimumSizeHint();
    const int menu_height = menuBar()->sizeHint().height();
    const int width = std::max({kMainWindowDesignWidthPx, central.width(), statusBar()->minimumSizeHint().width(),
                                menuBar()->minimumSizeHint().width(), tool_bar_->minimumSizeHint().width()});
    const int height =
        std::max(kMainWindowDesignHeightPx + menu_height,
                 menu_height + tool_bar_->sizeHint().height() + central.height() + statusBar()->sizeHint().height());
    setFixedSize(width, height);
}

void MainWindow::ChangeDirectory(const QString& path) { file_tab_->ChangeDirectory(path); }

bool MainWindow::SelectFile(const QString& name) { return file_tab_->SelectFile(name); }

QString MainWindow::SelectedFile() const { return file_tab_->SelectedFile(); }

// --- life of the window -------------------------------------------------------

void MainWindow::StartUp() {
    // A value the file could not give is said before anything runs on the defaults that replace it.
    for (const Event& e : SettingsFileEvents(ReadSettingsFile(settings_, config_path_))) OnEvent(e);
    const OpenResult opened = app_->StartUp();
    if (!opened.ok()) ShowMessage(this, QString::fromStdString(OpenFailureText(opened.outcome)));
    SyncConnectButtons();
    ShowLinkState();
}

void MainWindow::ShowLinkState() {
    const bool secure = settings_.secure_mode;
    status_panels_[0]->setText(secure ? QStringLiteral("Zabezpečený přenos") : QStringLiteral("UDP přenos"));
    status_panels_[1]->setText(QStringLiteral("Cílová adresa: ") + QString::fromStdString(settings_.target_ip) +
                               QStringLiteral(":") + QString::number(settings_.port.load()));
    if (app_->sending())
        status_panels_[3]->setText(QStringLiteral("Odesílám soubor ..."));
    else
        status_panels_[3]->setText(!secure || app_->connected() ? QStringLiteral("Připraveno k odeslání")
                                                                : QStringLiteral("Odpojeno"));
}

void MainWindow::ShutDown() {
    if (destroyed_) return;
    destroyed_ = true;
    refresh_timer_->stop();
    if (settings_dialog_) settings_dialog_->hide();
    // From the application's shutdown on, no line reaches the log; the workers'
    // last words go to standard error only. The ping tab's test reports through
    // the same caller, so it stops in the same step.
    app_->ShutDown([this] { ping_tab_->Shutdown(); });
    if (!SaveSettings(settings_, config_path_))
        EchoToStderr(EventText({.kind = EventKind::kSettingsNotSaved, .text = config_path_.string()}));
}

void MainWindow::closeEvent(QCloseEvent* event) {
    ShutDown();
    event->accept();
}

void MainWindow::onExitTriggered() { close(); }

void MainWindow::AddHistoryLine(const QString& text) {
    const QString line = HistoryTimeStamp(QLocale::system(), QTime::currentTime()) + QStringLiteral("> ") + text;
    AppendLogLine(line);
    EchoToStderr(line.toStdString());
}

void MainWindow::OnEvent(const Event& event) {
    // A path in an event is the file's own bytes: a name from another code page
    // reads as the file list shows it.
    Event shown = event;
    shown.text = DisplayPath(QByteArray::fromStdString(event.text)).toStdString();
    AddHistoryLine(QString::fromStdString(EventText(shown)));
    SyncConnectButtons();
}

void MainWindow::AppendLogLine(const QString& line) { history_log_->appendPlainText(line); }

void MainWindow::SetConnectButtons(bool connect_enabled, bool disconnect_enabled) {
    connect_button_->setEnabled(connect_enabled);
    disconnect_button_->setEnabled(disconnect_enabled);
    connect_action_->setEnabled(connect_enabled);
    disconnect_action_->setEnabled(disconnect_enabled);
}

void MainWindow::SyncConnectButtons() {
    const ConnectButtons states = ConnectButtonStates(settings_.secure_mode.load(), app_->connected());
    SetConnectButtons(states.connect_enabled, states.disconnect_enabled);
}

// --- file tab --------------------------------------------------------------------

void MainWindow::onFileClicked() { file_tab_->onFileClicked(); }

void MainWindow::onSendFileClicked() {
    // The name's own bytes: one written under another code page opens too.
    const QByteArray path = file_tab_->SelectedNativeFile();
    if (path.isEmpty()) {
        ShowMessage(this, QStringLiteral("Neplatný název souboru!"));
        return;
    }
    if (app_->SendFile(path.toStdString()) == Application::SendStart::kAlreadyRunning) {
        ShowMessage(this, QString::fromStdString(TransferRunningText()));
        return;
    }
    file_tab_->ShowSentFileName(QFileInfo(file_tab_->SelectedFile()).fileName());
}

void MainWindow::onCancelSendClicked() {
    // A cancelled reliable transfer drops the connection: connect is offered again at once.
    if (app_->CancelSend()) SyncConnectButtons();
}

void MainWindow::onSaveQueueClicked() {
    const QString path =
        QFileDialog::getSaveFileName(this, QString(), QString(), QString(), nullptr, QFileDialog::DontConfirmOverwrite);
    if (path.isEmpty()) return;
    SaveQueueTo(path);
}

void MainWindow::SaveQueueTo(const QString& path) {
    app_->SaveQueue(QFile::encodeName(path).toStdString(), settings_.save_as_text.load());
}

void MainWindow::onClearQueueClicked() {
    app_->ClearQueue();
    queue_panel_->ShowEmptied();
}

void MainWindow::onSettingsClicked() {
    if (!settings_dialog_) return;
    settings_dialog_->show();
    settings_dialog_->raise();
    settings_dialog_->activateWindow();
}

void MainWindow::onConnectClicked() { app_->Connect(); }

void MainWindow::onDisconnectClicked() { app_->Disconnect(); }

// --- status refresh --------------------------------------------------------------

void MainWindow::onRefreshTimer() {
    const std::size_t count = app_->queue_fill().datagrams;
    if (count == 0) {
        queue_empty_since_ = clock();
        status_panels_[2]->setText(QStringLiteral("Fronta je prázdna."));
    } else {
        status_panels_[2]->setText(QStringLiteral("Ve frontě jsou data."));
    }
    ShowLinkState();
    // A capacity of 0 or below holds nothing: such a queue is always full.
    const std::int32_t capacity = std::max<std::int32_t>(settings_.queue_size, 0);
    const int gauge = capacity == 0 ? 100 : QueueGaugePercent(count, capacity);
    queue_panel_->ShowFill(gauge, capacity);
    file_tab_->ShowPacketSize(settings_.packet_length.load());

    const int progress = app_->sending() ? std::max(0, app_->SendProgress()) : 0;
    // The bar and its label from the same reading.
    file_tab_->ShowProgress(progress);
    SyncConnectButtons();

    // The bare fill rate, once each time the queue becomes full.
    const auto capacity_datagrams = static_cast<std::size_t>(capacity);  // never negative, see above
    if (count < capacity_datagrams) {
        queue_full_reported_ = false;
    } else if (count == capacity_datagrams && !queue_full_reported_) {
        queue_full_reported_ = true;
        const QString rate = QString::number(QueueFillRate(capacity, MillisBetween(queue_empty_since_, clock())));
        AppendLogLine(rate);
        EchoToStderr(rate.toStdString());
    }
}

// --- text tab ---------------------------------------------------------------------

void MainWindow::onTextChanged() { text_tab_->onTextChanged(); }

void MainWindow::onSendTextClicked() {
    std::size_t unencodable = 0;
    const std::string payload = text_tab_->Payload(&unencodable);
    const Application::TextResult sent = app_->SendText(payload, unencodable);
    if (sent.outcome == Application::TextOutcome::kTooLong)
        ShowMessage(this, QString::fromStdString(TextTooLongText(sent.bytes, sent.limit)));
    else if (sent.outcome == Application::TextOutcome::kTransferRunning)
        ShowMessage(this, QString::fromStdString(TransferRunningText()));
}
