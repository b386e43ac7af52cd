#include "ui/main_window.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractAxis>
#include <QAccessible>
#include <QAction>
#include <QChart>
#include <QChartView>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QGraphicsLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QListView>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScrollBar>
#include <QShortcut>
#include <QStatusBar>
#include <QStorageInfo>
#include <QStyle>
#include <QTabWidget>
#include <QTextCursor>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <mutex>

#include "app/event_text.h"
#include "common/cp1250.h"
#include "common/history_line.h"
#include "common/status_format.h"
#include "common/ticks.h"
#include "ui/elided_label.h"
#include "ui/file_list_model.h"
#include "ui/message_box.h"
#include "ui/ping_tab.h"
#include "ui/settings_dialog.h"
#include "ui/time_stamp.h"

namespace {

// The design widths of the four status bar panels; the last takes the rest.
constexpr int kPanelDesignWidthPx[4] = {120, 210, 150, 50};
constexpr int kToolIconPx = 24;
constexpr int kTransferButtonPx = 32;

QIcon ThemeIcon(const QWidget* w, const char* theme_name, QStyle::StandardPixmap fallback) {
    return QIcon::fromTheme(QString::fromLatin1(theme_name), w->style()->standardIcon(fallback));
}

QLabel* BoldLabel(const QString& text, const char* name) {
    auto* label = new QLabel(text);
    label->setObjectName(QString::fromLatin1(name));
    QFont f = label->font();
    f.setBold(true);
    label->setFont(f);
    return label;
}

QLabel* ItalicCaption(const QString& text) {
    auto* label = new QLabel(text);
    QFont f = label->font();
    f.setItalic(true);
    label->setFont(f);
    return label;
}

QToolButton* PictureButton(const char* name, const QString& hint, const QIcon& icon, int size_px) {
    auto* b = new QToolButton;
    b->setObjectName(QString::fromLatin1(name));
    b->setToolTip(hint);
    b->setIcon(icon);
    b->setIconSize(QSize(kToolIconPx, kToolIconPx));
    b->setFixedSize(size_px, size_px);
    b->setAutoRaise(true);
    return b;
}

}  // namespace

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent),
      tick_ms(SteadyTickMs),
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
    main_tabs_->addTab(BuildSendingTab(), QStringLiteral("Odeslat soubor"));
    main_tabs_->addTab(BuildTextTab(), QStringLiteral("Odeslat text"));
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
    bottom->addWidget(BuildQueueGroup(), 95);
    column->addLayout(bottom, 166);
    setCentralWidget(central);

    BuildStatusBar();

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
    // A screen reader announces an icon-only button by its hint, and every list,
    // editor and gauge by the caption a sighted user reads next to it.
    for (QToolButton* b : {connect_button_, disconnect_button_, save_queue_button_, clear_queue_button_,
                           settings_button_, send_file_button_, cancel_send_button_, send_text_button_})
        b->setAccessibleName(b->toolTip());
    drive_combo_->setAccessibleName(QStringLiteral("Disk"));
    directory_tree_->setAccessibleName(QStringLiteral("Složky"));
    file_list_->setAccessibleName(QStringLiteral("Soubory"));
    transfer_progress_->setAccessibleName(QStringLiteral("Progres"));
    text_edit_->setAccessibleName(QStringLiteral("ASCII"));
    hex_view_->setAccessibleName(QStringLiteral("HEXADECIMÁNĚ"));
    history_log_->setAccessibleName(QStringLiteral("Historie"));
    queue_gauge_->setAccessibleName(QStringLiteral("Fronta"));
}

MainWindow::~MainWindow() {
    ShutDown();
    // The tab uses the caller and the settings, which go before the child widgets do.
    delete ping_tab_;
    ping_tab_ = nullptr;
}

void MainWindow::SetSettingsDialog(SettingsDialog* settings_dialog) { settings_dialog_ = settings_dialog; }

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

QWidget* MainWindow::BuildSendingTab() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("file_page"));
    auto* row = new QHBoxLayout(page);

    // Drive, directory and file lists, chained, under the current directory.
    auto* lists = new QGridLayout;
    drive_combo_ = new QComboBox;
    drive_combo_->setObjectName(QStringLiteral("drive_combo"));
    // A long mount point must not widen the window; the list that drops down shows it whole.
    drive_combo_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    drive_combo_->setMinimumContentsLength(10);
    directory_label_ = new ElidedLabel(QString(), 250);
    directory_label_->setObjectName(QStringLiteral("directory_label"));
    QFont bold = directory_label_->font();
    bold.setBold(true);
    directory_label_->setFont(bold);
    dir_model_ = new QFileSystemModel(this);
    dir_model_->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot);
    dir_model_->setReadOnly(true);
    directory_tree_ = new QTreeView;
    directory_tree_->setObjectName(QStringLiteral("directory_tree"));
    directory_tree_->setModel(dir_model_);
    directory_tree_->setHeaderHidden(true);
    for (int c = 1; c < dir_model_->columnCount(); ++c) directory_tree_->hideColumn(c);
    // Long names scroll sideways instead of being cut.
    directory_tree_->header()->setStretchLastSection(false);
    directory_tree_->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    directory_tree_->setEditTriggers(QAbstractItemView::NoEditTriggers);

    file_model_ = new RegularFileListModel(this);
    file_list_ = new QListView;
    file_list_->setObjectName(QStringLiteral("file_list"));
    file_list_->setModel(file_model_);
    file_list_->setSelectionMode(QAbstractItemView::SingleSelection);
    file_list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lists->addWidget(directory_label_, 0, 0, 1, 2);
    lists->addWidget(drive_combo_, 1, 0);
    lists->addWidget(directory_tree_, 2, 0);
    lists->addWidget(file_list_, 1, 1, 2, 1);
    lists->setColumnStretch(0, 4);
    lists->setColumnStretch(1, 3);
    lists->setRowStretch(2, 1);
    row->addLayout(lists, 7);

    // Information about the file and its transfer, send and cancel at the lower right.
    auto* right = new QVBoxLayout;
    auto* info = new QGroupBox(QStringLiteral("Informace"));
    info->setObjectName(QStringLiteral("file_info_group"));
    auto* grid = new QGridLayout(info);
    file_name_label_ = new ElidedLabel(QStringLiteral("None"), 80);
    file_name_label_->setObjectName(QStringLiteral("file_name_label"));
    file_name_label_->setFont(bold);
    file_size_label_ = BoldLabel(QStringLiteral("0B"), "file_size_label");
    packet_size_label_ = BoldLabel(QStringLiteral("0B"), "packet_size_label");
    transfer_progress_ = new QProgressBar;
    transfer_progress_->setObjectName(QStringLiteral("transfer_progress"));
    transfer_progress_->setRange(0, 100);
    transfer_progress_->setValue(0);
    transfer_progress_->setTextVisible(false);
    transfer_percent_label_ = BoldLabel(QStringLiteral("0%"), "transfer_percent_label");
    transfer_percent_label_->setMinimumWidth(
        transfer_percent_label_->fontMetrics().horizontalAdvance(QStringLiteral("100%")));
    const struct {
        const char* caption;
        const char* name;
    } captions[] = {{"Jméno souboru:", "file_name_caption"},
                    {"Velikost souboru:", "file_size_caption"},
                    {"Maximální velikost paketu:", "packet_size_caption"},
                    {"Progres:", "progress_caption"}};
    for (int r = 0; r < 4; ++r) {
        auto* caption = new QLabel(QString::fromUtf8(captions[r].caption));
        caption->setObjectName(QString::fromLatin1(captions[r].name));
        grid->addWidget(caption, r, 0);
    }
    grid->addWidget(file_name_label_, 0, 1, 1, 2);
    grid->addWidget(file_size_label_, 1, 1, 1, 2);
    grid->addWidget(packet_size_label_, 2, 1, 1, 2);
    grid->addWidget(transfer_progress_, 3, 1);
    grid->addWidget(transfer_percent_label_, 3, 2);
    grid->setColumnStretch(1, 1);
    right->addWidget(info);
    right->addStretch(1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    send_file_button_ = PictureButton("send_file_button", QStringLiteral("Odeslat soubor"),
                                      ThemeIcon(this, "document-send", QStyle::SP_ArrowRight), kTransferButtonPx);
    cancel_send_button_ = PictureButton("cancel_send_button", QStringLiteral("Zrušit odesílání"),
                                        ThemeIcon(this, "process-stop", QStyle::SP_BrowserStop), kTransferButtonPx);
    buttons->addWidget(send_file_button_);
    buttons->addWidget(cancel_send_button_);
    right->addLayout(buttons);
    row->addLayout(right, 5);

    connect(drive_combo_, &QComboBox::activated, this,
            [this](int index) { SelectDrive(drive_combo_->itemData(index).toString()); });
    connect(directory_tree_->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) {
                if (!changing_directory_ && current.isValid()) ChangeDirectory(dir_model_->filePath(current));
            });
    // The tree reads and sorts a path's levels in the background, moving the rows as
    // it goes: keep the current directory in view until the user takes the tree over.
    auto reveal = [this] {
        if (reveal_directory_pending_) ShowDirectoryInTree(QDir::currentPath());
    };
    connect(dir_model_, &QFileSystemModel::directoryLoaded, this, reveal);
    connect(dir_model_, &QAbstractItemModel::layoutChanged, this, reveal);
    auto user_took_over = [this] { reveal_directory_pending_ = false; };
    connect(directory_tree_, &QTreeView::pressed, this, user_took_over);
    connect(directory_tree_->verticalScrollBar(), &QScrollBar::actionTriggered, this, user_took_over);
    // A click, the arrow keys, typing a name: every way of choosing a file shows its size.
    connect(file_list_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (file_list_->selectionModel()->hasSelection()) onFileClicked();
    });
    connect(send_file_button_, &QToolButton::clicked, this, &MainWindow::onSendFileClicked);
    connect(cancel_send_button_, &QToolButton::clicked, this, &MainWindow::onCancelSendClicked);

    // Mounted volumes stand for drives; the lists start in the start directory.
    const QString start = QDir::currentPath();
    const QString start_root = QStorageInfo(start).rootPath();
    QStringList roots;
    for (const QStorageInfo& volume : QStorageInfo::mountedVolumes()) {
        if (volume.isValid() && volume.isReady() && QFileInfo(volume.rootPath()).isDir()) roots << volume.rootPath();
    }
    if (!start_root.isEmpty()) roots << start_root;
    roots.removeDuplicates();
    roots.sort();
    for (const QString& root : roots) drive_combo_->addItem(root, root);
    const int start_drive = drive_combo_->findData(start_root);
    if (start_drive >= 0) drive_combo_->setCurrentIndex(start_drive);
    dir_model_->setRootPath(start_root.isEmpty() ? QStringLiteral("/") : start_root);
    directory_tree_->setRootIndex(dir_model_->index(dir_model_->rootPath()));
    ChangeDirectory(start);
    return page;
}

QWidget* MainWindow::BuildTextTab() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("text_page"));
    auto* grid = new QGridLayout(page);
    text_edit_ = new QPlainTextEdit;
    text_edit_->setObjectName(QStringLiteral("text_edit"));
    {
        QFont f = text_edit_->font();
        f.setPointSize(10);
        text_edit_->setFont(f);
    }
    text_edit_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    hex_view_ = new QPlainTextEdit;
    hex_view_->setObjectName(QStringLiteral("hex_view"));
    hex_view_->setReadOnly(true);
    // Edited piece by piece by the program: nothing to undo, and no undo history to grow.
    hex_view_->setUndoRedoEnabled(false);
    hex_view_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    hex_view_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    hex_view_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    hex_view_->viewport()->installEventFilter(this);
    {
        QPalette p = hex_view_->palette();
        p.setColor(QPalette::Text, Qt::red);
        p.setColor(QPalette::Base, QColor(0xFF, 0xFF, 0xE1));
        hex_view_->setPalette(p);
    }
    grid->addWidget(ItalicCaption(QStringLiteral("ASCII")), 0, 0);
    grid->addWidget(ItalicCaption(QStringLiteral("HEXADECIMÁNĚ")), 0, 1);
    grid->addWidget(text_edit_, 1, 0);
    grid->addWidget(hex_view_, 1, 1);
    auto* bottom = new QHBoxLayout;
    auto* size_caption = new QLabel(QStringLiteral("Velikost:"));
    size_caption->setObjectName(QStringLiteral("text_size_caption"));
    bottom->addWidget(size_caption);
    text_size_label_ = BoldLabel(QStringLiteral(" 0B"), "text_size_label");
    bottom->addWidget(text_size_label_);
    bottom->addStretch(1);
    send_text_button_ = PictureButton("send_text_button", QStringLiteral("Odeslat text"),
                                      ThemeIcon(this, "mail-send", QStyle::SP_ArrowRight), kTransferButtonPx);
    bottom->addWidget(send_text_button_);
    grid->addLayout(bottom, 2, 0, 1, 2);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(1, 1);

    connect(text_edit_, &QPlainTextEdit::textChanged, this, &MainWindow::onTextChanged);
    // Ctrl+Enter sends the text being written, as in a mail or chat window.
    for (const QKeySequence& keys : {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)}) {
        auto* send = new QShortcut(keys, text_edit_, this, &MainWindow::onSendTextClicked);
        send->setContext(Qt::WidgetShortcut);
    }
    connect(send_text_button_, &QToolButton::clicked, this, &MainWindow::onSendTextClicked);
    return page;
}

QWidget* MainWindow::BuildQueueGroup() {
    auto* group = new QGroupBox(QStringLiteral("Fronta"));
    group->setObjectName(QStringLiteral("queue_group"));
    auto* column = new QVBoxLayout(group);
    queue_percent_label_ = new QLabel(QStringLiteral("0%"));
    queue_percent_label_->setObjectName(QStringLiteral("queue_percent_label"));
    queue_percent_label_->setAlignment(Qt::AlignCenter);
    column->addWidget(queue_percent_label_);
    auto* gauge_row = new QHBoxLayout;
    queue_gauge_ = new QProgressBar;
    queue_gauge_->setObjectName(QStringLiteral("queue_gauge"));
    queue_gauge_->setOrientation(Qt::Vertical);
    queue_gauge_->setRange(0, 100);
    queue_gauge_->setValue(0);
    queue_gauge_->setTextVisible(false);
    gauge_row->addStretch(1);
    gauge_row->addWidget(queue_gauge_);
    auto* scale = new QVBoxLayout;
    queue_capacity_label_ = new QLabel(QStringLiteral("2M"));
    queue_capacity_label_->setObjectName(QStringLiteral("queue_capacity_label"));
    queue_zero_label_ = new QLabel(QStringLiteral("0"));
    queue_zero_label_->setObjectName(QStringLiteral("queue_zero_label"));
    // Wide enough for every capacity text, so a refresh never cuts it.
    queue_capacity_label_->setMinimumWidth(
        queue_capacity_label_->fontMetrics().horizontalAdvance(QStringLiteral("999k")));
    scale->addWidget(queue_capacity_label_);
    scale->addStretch(1);
    scale->addWidget(queue_zero_label_);
    gauge_row->addLayout(scale);
    gauge_row->addStretch(1);
    column->addLayout(gauge_row, 1);
    auto* received = new QLabel(QStringLiteral("Přijato"));
    received->setObjectName(QStringLiteral("received_caption"));
    received->setAlignment(Qt::AlignCenter);
    column->addWidget(received);
    return group;
}

void MainWindow::BuildStatusBar() {
    QStatusBar* bar = statusBar();
    bar->setObjectName(QStringLiteral("status_bar"));
    bar->setSizeGripEnabled(false);
    const char* initial[4] = {"UDP přenos", "Cílová adresa:", "Fronta je prázdná", "Připraveno k odeslání"};
    // The longest text each panel shows in normal use; a panel is at least as wide
    // as its design width and as that text on this platform's font.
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
        int needed = 0;
        for (const char* text : longest[i])
            needed = std::max(needed, panel->fontMetrics().horizontalAdvance(QString::fromUtf8(text)));
        const int width = std::max(kPanelDesignWidthPx[i], needed + 2 * panel->frameWidth() + 2 * panel->margin() + 4);
        if (i < 3) {
            panel->setFixedWidth(width);
            bar->addWidget(panel, 0);
        } else {
            panel->setMinimumWidth(width);
            bar->addWidget(panel, 1);
        }
        status_panels_[i] = panel;
    }
}

void MainWindow::FixWindowSize() {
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
    centralWidget()->layout()->invalidate();
    centralWidget()->layout()->activate();
    const QSize central = centralWidget()->minimumSizeHint();
    const int menu_height = menuBar()->sizeHint().height();
    const int width = std::max({kMainWindowDesignWidthPx, central.width(), statusBar()->minimumSizeHint().width(),
                                menuBar()->minimumSizeHint().width(), tool_bar_->minimumSizeHint().width()});
    const int height =
        std::max(kMainWindowDesignHeightPx + menu_height,
                 menu_height + tool_bar_->sizeHint().height() + central.height() + statusBar()->sizeHint().height());
    setFixedSize(width, height);
}

void MainWindow::SelectDrive(const QString& root_path) {
    dir_model_->setRootPath(root_path);
    directory_tree_->setRootIndex(dir_model_->index(root_path));
    ChangeDirectory(root_path);
}

void MainWindow::ChangeDirectory(const QString& path) {
    const QString dir = QDir(path).absolutePath();
    if (!QDir::setCurrent(dir)) return;
    directory_label_->setText(QDir::toNativeSeparators(dir));
    reveal_directory_pending_ = true;
    ShowDirectoryInTree(dir);
    file_model_->SetDirectory(dir);
    file_list_->clearSelection();
    file_list_->setCurrentIndex(QModelIndex());
}

bool MainWindow::SelectFile(const QString& name) {
    const QModelIndex index = file_model_->IndexOf(name);
    if (!index.isValid()) return false;
    file_list_->setCurrentIndex(index);
    return true;
}

void MainWindow::ShowDirectoryInTree(const QString& dir) {
    changing_directory_ = true;
    const QModelIndex index = dir_model_->index(dir);
    if (index.isValid()) {
        for (QModelIndex up = index.parent(); up.isValid(); up = up.parent()) directory_tree_->expand(up);
        directory_tree_->setCurrentIndex(index);
        directory_tree_->scrollTo(index);
    }
    changing_directory_ = false;
}

QString MainWindow::SelectedFile() const {
    const QModelIndexList selected = file_list_->selectionModel()->selectedIndexes();
    if (selected.isEmpty()) return QString();
    return file_model_->FilePath(selected.first());
}

// --- life of the window -------------------------------------------------------

void MainWindow::StartUp() {
    LoadSettings(settings_, config_path_);
    const OpenResult opened = app_->StartUp();
    if (!opened.ok()) ShowMessage(this, QString::fromStdString(OpenFailureText(opened.outcome)));
    SyncConnectButtons();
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
    AddHistoryLine(QString::fromStdString(EventText(event)));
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

void MainWindow::onFileClicked() {
    const QString path = SelectedFile();
    off_t size = -1;
    const int fd = path.isEmpty() ? -1 : ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        // A folder opens too, and its "size" is nonsense: only a regular file has one.
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) size = st.st_size;
        ::close(fd);
    }
    if (size < 0) {
        ShowMessage(this, QStringLiteral("Nepodarilo se zjistit velikost souboru!"));
        file_size_label_->setText(QStringLiteral("?"));
        return;
    }
    file_size_label_->setText(QString::fromStdString(FileSizeText(size)));
}

void MainWindow::onSendFileClicked() {
    const QString path = SelectedFile();
    if (path.isEmpty()) {
        ShowMessage(this, QStringLiteral("Neplatný název souboru!"));
        return;
    }
    if (app_->SendFile(QFile::encodeName(path).toStdString()) == Application::SendStart::kAlreadyRunning) {
        ShowMessage(this, QString::fromStdString(TransferRunningText()));
        return;
    }
    file_name_label_->setText(QFileInfo(path).fileName());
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
    queue_gauge_->setValue(0);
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
        queue_empty_since_ = tick_ms();
        status_panels_[2]->setText(QStringLiteral("Fronta je prázdna."));
    } else {
        status_panels_[2]->setText(QStringLiteral("Ve frontě jsou data."));
    }
    const bool secure = settings_.secure_mode;
    status_panels_[0]->setText(secure ? QStringLiteral("Zabezpečený přenos") : QStringLiteral("UDP přenos"));
    status_panels_[1]->setText(QStringLiteral("Cílová adresa: ") + QString::fromStdString(settings_.target_ip) +
                               QStringLiteral(":") + QString::number(settings_.port.load()));
    // A capacity of 0 or below holds nothing: such a queue is always full.
    const std::int32_t capacity = std::max<std::int32_t>(settings_.queue_size, 0);
    const int gauge = capacity == 0 ? 100 : QueueGaugePercent(count, capacity);
    queue_gauge_->setValue(gauge);
    queue_capacity_label_->setText(QString::fromStdString(QueueCapacityText(capacity)));
    queue_percent_label_->setText(QString::number(gauge) + QStringLiteral("%"));
    packet_size_label_->setText(QString::number(settings_.packet_length.load()));

    int progress = 0;
    if (app_->sending()) {
        progress = std::max(0, app_->SendProgress());
        status_panels_[3]->setText(QStringLiteral("Odesílám soubor ..."));
    } else {
        status_panels_[3]->setText(!secure || app_->connected() ? QStringLiteral("Připraveno k odeslání")
                                                                : QStringLiteral("Odpojeno"));
    }
    // The bar and its label from the same reading.
    transfer_progress_->setValue(progress);
    transfer_percent_label_->setText(QString::number(progress) + QStringLiteral("%"));
    SyncConnectButtons();

    // The bare fill rate, once each time the queue becomes full.
    const auto capacity_datagrams = static_cast<std::size_t>(capacity);  // never negative, see above
    if (count < capacity_datagrams) {
        queue_full_reported_ = false;
    } else if (count == capacity_datagrams && !queue_full_reported_) {
        queue_full_reported_ = true;
        const std::uint32_t elapsed_ms = tick_ms() - queue_empty_since_;
        const QString rate = QString::number(QueueFillRate(capacity, elapsed_ms));
        AppendLogLine(rate);
        EchoToStderr(rate.toStdString());
    }
}

// --- text tab ---------------------------------------------------------------------

std::string MainWindow::TextPayload() const {
    // A typed line break is CR LF on the wire; the editor keeps paragraphs apart by U+2029.
    QString text = text_edit_->document()->toRawText();
    text.replace(QChar(QChar::ParagraphSeparator), QStringLiteral("\r\n"));
    text.replace(QChar(QChar::LineSeparator), QStringLiteral("\r\n"));
    return cp1250::FromUtf8(text.toStdString());
}

namespace {
constexpr int kHexCharsPerByte = 3;  // "41 "
}

int MainWindow::HexBytesPerLine() const {
    // Until it is shown the view has no width of its own yet.
    constexpr int kHiddenBytesPerLine = 16;
    if (!hex_view_->viewport()->isVisible()) return kHiddenBytesPerLine;
    const QFontMetrics fm(hex_view_->font());
    int digit_px = 0;
    for (const QChar c : QStringLiteral("0123456789ABCDEF")) digit_px = std::max(digit_px, fm.horizontalAdvance(c));
    const int byte_px = 2 * digit_px + fm.horizontalAdvance(QLatin1Char(' '));
    const int room_px =
        hex_view_->viewport()->width() - 2 * static_cast<int>(hex_view_->document()->documentMargin()) - 4;
    return std::max(1, room_px / std::max(1, byte_px));
}

QString MainWindow::HexLines(const std::string& bytes, std::size_t first_line) const {
    static constexpr char kHexDigits[] = "0123456789ABCDEF";
    const std::size_t per_line = static_cast<std::size_t>(hex_bytes_per_line_);
    const std::size_t from = std::min(bytes.size(), first_line * per_line);
    QString text;
    text.reserve(static_cast<qsizetype>((bytes.size() - from) * (kHexCharsPerByte + 1)));
    for (std::size_t i = from; i < bytes.size(); ++i) {
        if (i != from && i % per_line == 0) text += QLatin1Char('\n');
        const auto byte = static_cast<unsigned char>(bytes[i]);
        text += QLatin1Char(kHexDigits[byte >> 4]);
        text += QLatin1Char(kHexDigits[byte & 0x0F]);
        text += QLatin1Char(' ');
    }
    return text;
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (hex_view_ && watched == hex_view_->viewport() &&
        (event->type() == QEvent::Resize || event->type() == QEvent::Show)) {
        const int per_line = HexBytesPerLine();
        if (per_line != hex_bytes_per_line_) {
            hex_bytes_per_line_ = per_line;
            hex_view_->setPlainText(HexLines(hex_view_bytes_, 0));
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::onTextChanged() {
    const std::string payload = TextPayload();
    // A text edit lays a paragraph out whole at every change: one hex paragraph of
    // tens of thousands of bytes lags typing. So the view is short lines, and only
    // the lines from the first changed byte on are rewritten (only the changed ones
    // when the length stays).
    const std::string& shown = hex_view_bytes_;
    std::size_t head = 0;
    while (head < shown.size() && head < payload.size() && shown[head] == payload[head]) ++head;
    std::size_t tail = 0;
    while (tail < shown.size() - head && tail < payload.size() - head &&
           shown[shown.size() - 1 - tail] == payload[payload.size() - 1 - tail])
        ++tail;
    if (head == shown.size() && head == payload.size()) {
        text_size_label_->setText(QString::number(payload.size()) + QStringLiteral("B"));
        return;
    }
    const std::size_t per_line = static_cast<std::size_t>(hex_bytes_per_line_);
    const int line_chars = hex_bytes_per_line_ * kHexCharsPerByte + 1;  // with its line break
    const std::size_t first_line = head / per_line;
    QTextCursor cursor(hex_view_->document());
    cursor.beginEditBlock();
    cursor.setPosition(static_cast<int>(first_line) * line_chars);
    QString lines;
    if (payload.size() == shown.size()) {
        // Same length: the lines up to the last changed byte, the rest stays in place.
        const std::size_t last_line = (payload.size() - tail - 1) / per_line;
        const std::size_t end_byte = std::min(payload.size(), (last_line + 1) * per_line);
        cursor.setPosition(static_cast<int>(last_line) * line_chars +
                               static_cast<int>(end_byte - last_line * per_line) * kHexCharsPerByte,
                           QTextCursor::KeepAnchor);
        lines = HexLines(payload.substr(0, end_byte), first_line);
    } else {
        cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        lines = HexLines(payload, first_line);
    }
    cursor.insertText(lines);
    cursor.endEditBlock();
    hex_view_bytes_ = payload;
    text_size_label_->setText(QString::number(payload.size()) + QStringLiteral("B"));
}

void MainWindow::onSendTextClicked() {
    const Application::TextResult sent = app_->SendText(TextPayload());
    if (sent.outcome == Application::TextOutcome::kTooLong)
        ShowMessage(this, QString::fromStdString(TextTooLongText(sent.bytes, sent.limit)));
    else if (sent.outcome == Application::TextOutcome::kTransferRunning)
        ShowMessage(this, QString::fromStdString(TransferRunningText()));
}
