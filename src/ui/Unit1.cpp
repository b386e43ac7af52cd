/*
 * Builds and runs the main window: choosing and sending files, sending typed text beside a hex
 * view of its bytes, a ping tab, a log, and the receive queue's gauge. The constructor lays out
 * the widgets, loads the settings, opens the socket, starts the receiver and last a refresh timer.
 * File sends and queue saves run as workers owned by workers_, while sendapp_ and sendudp_ merely
 * point at the current senders. The timer polls link_, settings_ and those pointers to update the
 * display. FormDestroy stops it all in a fixed order, workers before the socket they use.
 */
#include "ui/Unit1.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractAxis>
#include <QAccessible>
#include <QAction>
#include <QChart>
#include <QChartView>
#include <QGraphicsLayout>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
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
#include <QStatusBar>
#include <QStorageInfo>
#include <QStyle>
#include <QShortcut>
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

#include "app/cp1250.h"
#include "app/status_format.h"
#include "link/connection.h"
#include "link/packet_sender.h"
#include "link/recvapp.h"
#include "link/sendapp.h"
#include "link/texts.h"
#include "link/wire.h"
#include "queue/savelist.h"
#include "udp/sendudp.h"
#include "ui/Unit2.h"
#include "ui/elided_label.h"
#include "ui/file_list_model.h"
#include "ui/message_box.h"
#include "ui/ping_tab.h"

namespace {

// The design widths of the four status bar panels; the last takes the rest.
constexpr int kPanelDesignWidthPx[4] = {120, 210, 150, 50};
constexpr int kToolIconPx = 24;
constexpr int kSpeedButtonPx = 32;

// Qt returns the style's standard icon when the desktop's icon theme has no entry of this name, so
// a button keeps a picture on systems without a matching theme.
QIcon ThemeIcon(const QWidget* w, const char* theme_name, QStyle::StandardPixmap fallback) {
    return QIcon::fromTheme(QString::fromLatin1(theme_name), w->style()->standardIcon(fallback));
}

// The label is created without a parent; the layout it is added to hands it to the widget it lays
// out, which then deletes it. The font is changed on a copy and set back, because font() returns a
// constant reference.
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

// The hint does double duty: SetAccessibleNames later copies it as the button's spoken name, so a
// picture button without a hint would be silent to a screen reader. The size given here is final
// for the buttons inside the tabs; those on the toolbar get another one in BuildToolBar.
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

// The value wraps after 2^32 ms, about 49.7 days, so two ticks may only be subtracted as unsigned
// 32-bit numbers, not compared. From 4294967290 to 10 the difference is 16, which is the right
// elapsed time.
std::uint32_t SystemTickMs() {
    // CLOCK_MONOTONIC: milliseconds since the system started, wrapping like a 32-bit tick count.
    const auto since_boot = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since_boot).count());
}

}  // namespace

// The settings path is made absolute at once because ChangeDirectory later moves the process's
// current directory, and a relative path would then save the settings elsewhere. The function
// given to gui_ posts RunPending to this window's event queue, so calls handed over by other
// threads run on the window's thread and not inside the caller.
TForm1::TForm1(QWidget* parent)
    : QMainWindow(parent),
      tick_ms(SystemTickMs),
      config_path_(std::filesystem::absolute(std::filesystem::current_path() / "config.cfg")),
      endpoint_([this](const std::string& text) { ShowMessage(this, QString::fromStdString(text)); }),
      gui_([this] { QMetaObject::invokeMethod(this, [this] { gui_.RunPending(); }, Qt::QueuedConnection); }) {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("FPGA komunikace"));
    // A fixed border: system menu, minimise and close, no maximise.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    const QLocale locale = QLocale::system();
    // The log's time stamps follow the system's long time format. The AM and PM markers are also
    // stored in both cases; Qt converts them as Unicode text, which handles accented letters that
    // a bytewise conversion of UTF-8 would miss.
    time_format_ = TimeFormatFromPattern(locale.timeFormat(QLocale::LongFormat).toStdString(),
                                         locale.amText().toStdString(), locale.pmText().toStdString());
    time_format_.am_upper = locale.amText().toUpper().toStdString();
    time_format_.pm_upper = locale.pmText().toUpper().toStdString();
    time_format_.am_lower = locale.amText().toLower().toStdString();
    time_format_.pm_lower = locale.pmText().toLower().toStdString();

    BuildMenu();
    BuildToolBar();

    auto* central = new QWidget;
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(2, 2, 2, 0);
    column->setSpacing(3);
    PageControl1_ = new QTabWidget;
    PageControl1_->setObjectName(QStringLiteral("PageControl1"));
    PageControl1_->setElideMode(Qt::ElideNone);
    PageControl1_->setUsesScrollButtons(false);
    PageControl1_->addTab(BuildSendingTab(), QStringLiteral("Odeslat soubor"));
    PageControl1_->addTab(BuildTextTab(), QStringLiteral("Odeslat text"));
    auto* ping_page = new QWidget;
    ping_page->setObjectName(QStringLiteral("TabSheet3"));
    PageControl1_->addTab(ping_page, QStringLiteral("Test připojení"));
    PageControl1_->setCurrentIndex(0);
    // Stretch factors are shares, not pixels: the tabs get 247 of 413 parts of the spare height,
    // about 60 percent, and the log with the queue gauge gets the other 166. Below, the log and
    // the gauge share the width 537 to 95 in the same way.
    column->addWidget(PageControl1_, 247);

    auto* bottom = new QHBoxLayout;
    auto* history = new QGroupBox(QStringLiteral("Historie"));
    history->setObjectName(QStringLiteral("GroupBox2"));
    auto* history_layout = new QVBoxLayout(history);
    Memo1_ = new QPlainTextEdit;
    Memo1_->setObjectName(QStringLiteral("Memo1"));
    Memo1_->setReadOnly(true);
    Memo1_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    {
        QPalette p = Memo1_->palette();
        // The log takes the button colour as its background, which marks it as read-only. The text
        // is fixed to black rather than taken from the palette.
        p.setColor(QPalette::Base, p.color(QPalette::Button));
        p.setColor(QPalette::Text, Qt::black);
        Memo1_->setPalette(p);
    }
    history_layout->addWidget(Memo1_);
    bottom->addWidget(history, 537);
    bottom->addWidget(BuildQueueGroup(), 95);
    column->addLayout(bottom, 166);
    setCentralWidget(central);

    BuildStatusBar();

    Timer1_ = new QTimer(this);
    Timer1_->setObjectName(QStringLiteral("Timer1"));
    Timer1_->setInterval(kTimer1IntervalMs);
    connect(Timer1_, &QTimer::timeout, this, &TForm1::Timer1Timer);

    // This has to follow the building of the menu, toolbar, log and status bar: it writes its
    // first line to Memo1_ and sets the connect buttons and menu items, which are null pointers
    // until then.
    FormCreate();

    // The ping tab logs through this window, so it comes after the log exists and the settings are loaded.
    ping_tab_ = new PingTab(settings_, gui_, [this](const QString& text) { AddHistoryLine(text); });
    auto* ping_layout = new QVBoxLayout(ping_page);
    ping_layout->setContentsMargins(0, 0, 0, 0);
    ping_layout->addWidget(ping_tab_);
    // Names, size and timer come last for a reason. SetAccessibleNames dereferences widgets from
    // all the builders, FixWindowSize measures the finished contents including the ping tab, and
    // the first timer tick writes to the labels and gauges.
    SetAccessibleNames();
    FixWindowSize();
    Timer1_->start();
}

void TForm1::SetAccessibleNames() {
    // A screen reader announces an icon-only button by its hint, and every list,
    // editor and gauge by the caption a sighted user reads next to it.
    for (QToolButton* b : {ToolButton14_, ToolButton15_, ToolButton3_, ToolButton5_, ToolButton7_, SpeedButton1_,
                           SpeedButton2_, SpeedButton3_})
        b->setAccessibleName(b->toolTip());
    DriveComboBox1_->setAccessibleName(QStringLiteral("Disk"));
    DirectoryListBox1_->setAccessibleName(QStringLiteral("Složky"));
    FileListBox1_->setAccessibleName(QStringLiteral("Soubory"));
    ProgressBar1_->setAccessibleName(QStringLiteral("Progres"));
    Memo2_->setAccessibleName(QStringLiteral("ASCII"));
    Memo3_->setAccessibleName(QStringLiteral("HEXADECIMÁNĚ"));
    Memo1_->setAccessibleName(QStringLiteral("Historie"));
    ProgressBar2_->setAccessibleName(QStringLiteral("Fronta"));
}

TForm1::~TForm1() {
    // Covers a window that is destroyed without having been closed. After a normal close the
    // destroyed_ flag makes this call return at once. It must run before the members go, since
    // running workers hold references to them.
    FormDestroy();
    // The tab uses the caller and the settings, which go before the child widgets do.
    delete ping_tab_;
    ping_tab_ = nullptr;
}

// The result carries a pointer to gui_ and a callback that captures this window, so a worker given
// it must be joined before the window dies; FormDestroy sees to that. The callback writes to a
// widget and therefore has to be called on the window's thread.
WorkerEnv TForm1::worker_env() {
    WorkerEnv env;
    env.gui = &gui_;
    env.add_history_line = [this](const std::string& text) { AddHistoryLine(QString::fromStdString(text)); };
    return env;
}

// The window borrows the dialog and does not delete it. The pointer may be null, so
// ToolButton7Click and FormDestroy test it before use.
void TForm1::SetSettingsDialog(TForm2* form2) { form2_ = form2; }

// --- layout -----------------------------------------------------------------

void TForm1::BuildMenu() {
    QMenuBar* bar = menuBar();
    bar->setObjectName(QStringLiteral("MainMenu1"));
    QMenu* file = bar->addMenu(QStringLiteral("Soubor"));
    file->setObjectName(QStringLiteral("Soubor1"));
    // Menu entries and toolbar buttons are connected to the same handlers, so a change in a
    // handler affects both ways of reaching it.
    savetofile_ = file->addAction(QStringLiteral("Uložit frontu"), this, &TForm1::ToolButton3Click);
    savetofile_->setObjectName(QStringLiteral("savetofile"));
    savetofile_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    Exit1_ = file->addAction(QStringLiteral("Exit"), this, &TForm1::Exit1Click);
    Exit1_->setObjectName(QStringLiteral("Exit1"));
    Exit1_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    QMenu* link = bar->addMenu(QStringLiteral("Připojení"));
    link->setObjectName(QStringLiteral("Pripojeni1"));
    // The same as the toolbar buttons, enabled and disabled with them.
    ConnecttoChip1_ = link->addAction(QStringLiteral("Připojit"), this, &TForm1::ToolButton14Click);
    ConnecttoChip1_->setObjectName(QStringLiteral("ConnecttoChip1"));
    ConnecttoChip1_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_K));
    Disconnect1_ = link->addAction(QStringLiteral("Odpojit"), this, &TForm1::ToolButton15Click);
    Disconnect1_->setObjectName(QStringLiteral("Disconnect1"));
    Disconnect1_->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_K));
    Settings2_ = bar->addAction(QStringLiteral("Nastavení"));
    Settings2_->setObjectName(QStringLiteral("Settings2"));
    // A menu bar item shows no shortcut, but the window still takes it.
    Settings2_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    Settings2_->setShortcutContext(Qt::WindowShortcut);
    addAction(Settings2_);
    connect(Settings2_, &QAction::triggered, this, &TForm1::ToolButton7Click);
}

void TForm1::BuildToolBar() {
    ToolBar1_ = addToolBar(QStringLiteral("ToolBar1"));
    ToolBar1_->setObjectName(QStringLiteral("ToolBar1"));
    ToolBar1_->setMovable(false);
    ToolBar1_->setFloatable(false);
    ToolBar1_->setIconSize(QSize(kToolIconPx, kToolIconPx));
    // Sets one common size for the toolbar, 31 by 30, which replaces the square size PictureButton
    // has just given the button.
    auto add = [this](QToolButton* b) {
        b->setFixedSize(31, 30);
        ToolBar1_->addWidget(b);
    };
    ToolBar1_->addSeparator();
    ToolButton14_ = PictureButton("ToolButton14", QStringLiteral("Připojit"),
                                  ThemeIcon(this, "network-connect", QStyle::SP_DialogYesButton), 30);
    ToolButton15_ = PictureButton("ToolButton15", QStringLiteral("Odpojit"),
                                  ThemeIcon(this, "network-disconnect", QStyle::SP_DialogNoButton), 30);
    // Nothing is connected while the window is being built. FormCreate sets the real state through
    // SyncConnectButtons, and the timer repeats that on its ticks.
    ToolButton15_->setEnabled(false);
    add(ToolButton14_);
    add(ToolButton15_);
    ToolBar1_->addSeparator();
    ToolButton3_ = PictureButton("ToolButton3", QStringLiteral("Uložit do souboru..."),
                                 ThemeIcon(this, "document-save", QStyle::SP_DialogSaveButton), 30);
    ToolButton3_->setCheckable(true);  // only its look toggles; the handler ignores the state
    ToolButton5_ = PictureButton("ToolButton5", QStringLiteral("Vyprázdnit frontu"),
                                 ThemeIcon(this, "edit-clear", QStyle::SP_TrashIcon), 30);
    add(ToolButton3_);
    add(ToolButton5_);
    ToolBar1_->addSeparator();
    ToolButton7_ = PictureButton("ToolButton7", QStringLiteral("Nastavení"),
                                 ThemeIcon(this, "preferences-system", QStyle::SP_FileDialogDetailedView), 30);
    add(ToolButton7_);
    ToolBar1_->addSeparator();

    connect(ToolButton14_, &QToolButton::clicked, this, &TForm1::ToolButton14Click);
    connect(ToolButton15_, &QToolButton::clicked, this, &TForm1::ToolButton15Click);
    connect(ToolButton3_, &QToolButton::clicked, this, &TForm1::ToolButton3Click);
    connect(ToolButton5_, &QToolButton::clicked, this, &TForm1::ToolButton5Click);
    connect(ToolButton7_, &QToolButton::clicked, this, &TForm1::ToolButton7Click);
}

// The three lists form a chain: choosing a drive calls SelectDrive, which re-roots the tree and
// calls ChangeDirectory, and choosing a folder calls ChangeDirectory directly, which refills the
// file list. The signals are connected before the lists are filled, and the closing
// ChangeDirectory call needs the label, both models and both views to exist.
QWidget* TForm1::BuildSendingTab() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("Sending"));
    auto* row = new QHBoxLayout(page);

    // Drive, directory and file lists, chained, under the current directory.
    auto* lists = new QGridLayout;
    DriveComboBox1_ = new QComboBox;
    DriveComboBox1_->setObjectName(QStringLiteral("DriveComboBox1"));
    // A long mount point must not widen the window; the list that drops down shows it whole.
    DriveComboBox1_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    DriveComboBox1_->setMinimumContentsLength(10);
    Label9_ = new ElidedLabel(QString(), 250);
    Label9_->setObjectName(QStringLiteral("Label9"));
    QFont bold = Label9_->font();
    bold.setBold(true);
    Label9_->setFont(bold);
    dir_model_ = new QFileSystemModel(this);
    // Without the Hidden flag the model leaves out folders whose names start with a dot, and the
    // last flag drops the "." and ".." entries. Files are not listed here; they come from
    // file_model_.
    dir_model_->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot);
    dir_model_->setReadOnly(true);
    DirectoryListBox1_ = new QTreeView;
    DirectoryListBox1_->setObjectName(QStringLiteral("DirectoryListBox1"));
    DirectoryListBox1_->setModel(dir_model_);
    DirectoryListBox1_->setHeaderHidden(true);
    // Column 0 is the name; the further columns of a file system model, such as size, type and
    // date, would only take room from it.
    for (int c = 1; c < dir_model_->columnCount(); ++c) DirectoryListBox1_->hideColumn(c);
    // Long names scroll sideways instead of being cut.
    DirectoryListBox1_->header()->setStretchLastSection(false);
    DirectoryListBox1_->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    DirectoryListBox1_->setEditTriggers(QAbstractItemView::NoEditTriggers);

    file_model_ = new RegularFileListModel(this);
    FileListBox1_ = new QListView;
    FileListBox1_->setObjectName(QStringLiteral("FileListBox1"));
    FileListBox1_->setModel(file_model_);
    FileListBox1_->setSelectionMode(QAbstractItemView::SingleSelection);
    FileListBox1_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lists->addWidget(Label9_, 0, 0, 1, 2);
    lists->addWidget(DriveComboBox1_, 1, 0);
    lists->addWidget(DirectoryListBox1_, 2, 0);
    lists->addWidget(FileListBox1_, 1, 1, 2, 1);
    lists->setColumnStretch(0, 4);
    lists->setColumnStretch(1, 3);
    lists->setRowStretch(2, 1);
    row->addLayout(lists, 7);

    // Information about the file and its transfer, send and cancel at the lower right.
    auto* right = new QVBoxLayout;
    auto* info = new QGroupBox(QStringLiteral("Informace"));
    info->setObjectName(QStringLiteral("GroupBox3"));
    auto* grid = new QGridLayout(info);
    Label21_ = new ElidedLabel(QStringLiteral("None"), 80);
    Label21_->setObjectName(QStringLiteral("Label21"));
    Label21_->setFont(bold);
    Label10_ = BoldLabel(QStringLiteral("0B"), "Label10");
    Label24_ = BoldLabel(QStringLiteral("0B"), "Label24");
    ProgressBar1_ = new QProgressBar;
    ProgressBar1_->setObjectName(QStringLiteral("ProgressBar1"));
    ProgressBar1_->setRange(0, 100);
    ProgressBar1_->setValue(0);
    ProgressBar1_->setTextVisible(false);
    Label2_ = BoldLabel(QStringLiteral("0%"), "Label2");
    // Reserves room for the longest value, so that the progress bar beside the label does not
    // change its width as the text grows from "0%" to "100%".
    Label2_->setMinimumWidth(Label2_->fontMetrics().horizontalAdvance(QStringLiteral("100%")));
    const struct {
        const char* caption;
        const char* name;
    } captions[] = {{"Jméno souboru:", "CaptionJmeno"},
                    {"Velikost souboru:", "CaptionVelikost"},
                    {"Maximální velikost paketu:", "CaptionPaket"},
                    {"Progres:", "CaptionProgres"}};
    for (int r = 0; r < 4; ++r) {
        auto* caption = new QLabel(QString::fromUtf8(captions[r].caption));
        caption->setObjectName(QString::fromLatin1(captions[r].name));
        grid->addWidget(caption, r, 0);
    }
    grid->addWidget(Label21_, 0, 1, 1, 2);
    grid->addWidget(Label10_, 1, 1, 1, 2);
    grid->addWidget(Label24_, 2, 1, 1, 2);
    grid->addWidget(ProgressBar1_, 3, 1);
    grid->addWidget(Label2_, 3, 2);
    grid->setColumnStretch(1, 1);
    right->addWidget(info);
    right->addStretch(1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    SpeedButton1_ = PictureButton("SpeedButton1", QStringLiteral("Odeslat soubor"),
                                  ThemeIcon(this, "document-send", QStyle::SP_ArrowRight), kSpeedButtonPx);
    SpeedButton2_ = PictureButton("SpeedButton2", QStringLiteral("Zrušit odesílání"),
                                  ThemeIcon(this, "process-stop", QStyle::SP_BrowserStop), kSpeedButtonPx);
    buttons->addWidget(SpeedButton1_);
    buttons->addWidget(SpeedButton2_);
    right->addLayout(buttons);
    row->addLayout(right, 5);

    // The activated signal is sent for a choice made by the user, not for setCurrentIndex. Filling
    // the box and preselecting the start drive further down therefore do not run SelectDrive.
    connect(DriveComboBox1_, &QComboBox::activated, this,
            [this](int index) { SelectDrive(DriveComboBox1_->itemData(index).toString()); });
    connect(DirectoryListBox1_->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) {
                // ShowDirectoryInTree sets the tree's current row itself, which sends this same
                // signal. The flag it raises keeps that from calling ChangeDirectory again from
                // within ChangeDirectory.
                if (!changing_directory_ && current.isValid()) ChangeDirectory(dir_model_->filePath(current));
            });
    // The tree reads and sorts a path's levels in the background, moving the rows as
    // it goes: keep the current directory in view until the user takes the tree over.
    auto reveal = [this] {
        // ChangeDirectory makes the chosen folder the process's current directory, so currentPath
        // is where a late load notice finds the folder to show. No separate copy of the path has
        // to be kept in step.
        if (reveal_directory_pending_) ShowDirectoryInTree(QDir::currentPath());
    };
    connect(dir_model_, &QFileSystemModel::directoryLoaded, this, reveal);
    connect(dir_model_, &QAbstractItemModel::layoutChanged, this, reveal);
    // Both signals come from user input: pressing a row, or operating the scroll bar. The
    // program's own scrollTo changes the bar's value without sending actionTriggered, so revealing
    // a folder does not end the revealing.
    auto user_took_over = [this] { reveal_directory_pending_ = false; };
    connect(DirectoryListBox1_, &QTreeView::pressed, this, user_took_over);
    connect(DirectoryListBox1_->verticalScrollBar(), &QScrollBar::actionTriggered, this, user_took_over);
    // A click, the arrow keys, typing a name: every way of choosing a file shows its size.
    connect(FileListBox1_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        // ChangeDirectory clears the selection, which also sends this signal. Without the test,
        // FileListBox1Click would then find no file and open its error message on a mere change of
        // folder.
        if (FileListBox1_->selectionModel()->hasSelection()) FileListBox1Click();
    });
    connect(SpeedButton1_, &QToolButton::clicked, this, &TForm1::SpeedButton1Click);
    connect(SpeedButton2_, &QToolButton::clicked, this, &TForm1::SpeedButton2Click);

    // Mounted volumes stand for drives; the lists start in the start directory.
    const QString start = QDir::currentPath();
    const QString start_root = QStorageInfo(start).rootPath();
    QStringList roots;
    for (const QStorageInfo& volume : QStorageInfo::mountedVolumes()) {
        // A volume is offered when it is mounted, ready and rooted in a directory; a mount point
        // can also be a single file, which the tree could not show. The start directory's own
        // volume is added afterwards in case the filter dropped it, and the duplicate this usually
        // makes is removed.
        if (volume.isValid() && volume.isReady() && QFileInfo(volume.rootPath()).isDir())
            roots << volume.rootPath();
    }
    if (!start_root.isEmpty()) roots << start_root;
    roots.removeDuplicates();
    roots.sort();
    for (const QString& root : roots) DriveComboBox1_->addItem(root, root);
    const int start_drive = DriveComboBox1_->findData(start_root);
    if (start_drive >= 0) DriveComboBox1_->setCurrentIndex(start_drive);
    // If the start volume is unknown the tree is rooted at "/", so that there is still a valid
    // root under which ChangeDirectory can find the start directory.
    dir_model_->setRootPath(start_root.isEmpty() ? QStringLiteral("/") : start_root);
    DirectoryListBox1_->setRootIndex(dir_model_->index(dir_model_->rootPath()));
    ChangeDirectory(start);
    return page;
}

QWidget* TForm1::BuildTextTab() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("TabSheet2"));
    auto* grid = new QGridLayout(page);
    Memo2_ = new QPlainTextEdit;
    Memo2_->setObjectName(QStringLiteral("Memo2"));
    {
        QFont f = Memo2_->font();
        f.setPointSize(10);
        Memo2_->setFont(f);
    }
    Memo2_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo3_ = new QPlainTextEdit;
    Memo3_->setObjectName(QStringLiteral("Memo3"));
    Memo3_->setReadOnly(true);
    // Edited piece by piece by the program: nothing to undo, and no undo history to grow.
    Memo3_->setUndoRedoEnabled(false);
    Memo3_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo3_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Memo3_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // The filter sits on the viewport, not on the editor, because the viewport's width decides how
    // many bytes fit on a line. Its Resize and Show events lead to eventFilter, which lays the hex
    // text out anew.
    Memo3_->viewport()->installEventFilter(this);
    {
        QPalette p = Memo3_->palette();
        p.setColor(QPalette::Text, Qt::red);
        p.setColor(QPalette::Base, QColor(0xFF, 0xFF, 0xE1));
        Memo3_->setPalette(p);
    }
    grid->addWidget(ItalicCaption(QStringLiteral("ASCII")), 0, 0);
    grid->addWidget(ItalicCaption(QStringLiteral("HEXADECIMÁNĚ")), 0, 1);
    grid->addWidget(Memo2_, 1, 0);
    grid->addWidget(Memo3_, 1, 1);
    auto* bottom = new QHBoxLayout;
    auto* size_caption = new QLabel(QStringLiteral("Velikost:"));
    size_caption->setObjectName(QStringLiteral("CaptionVelikostTextu"));
    bottom->addWidget(size_caption);
    Label1_ = BoldLabel(QStringLiteral(" 0B"), "Label1");
    bottom->addWidget(Label1_);
    bottom->addStretch(1);
    SpeedButton3_ = PictureButton("SpeedButton3", QStringLiteral("Odeslat text"),
                                  ThemeIcon(this, "mail-send", QStyle::SP_ArrowRight), kSpeedButtonPx);
    bottom->addWidget(SpeedButton3_);
    grid->addLayout(bottom, 2, 0, 1, 2);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(1, 1);

    connect(Memo2_, &QPlainTextEdit::textChanged, this, &TForm1::Memo2Change);
    // Ctrl+Enter sends the text being written, as in a mail or chat window.
    for (const QKeySequence& keys : {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)}) {
        // Return and the keypad's Enter are different keys to Qt, hence one shortcut for each. The
        // widget context limits them to the moments when Memo2_ has the keyboard focus, so the
        // keys do not send the text from another tab.
        auto* send = new QShortcut(keys, Memo2_, this, &TForm1::SpeedButton3Click);
        send->setContext(Qt::WidgetShortcut);
    }
    connect(SpeedButton3_, &QToolButton::clicked, this, &TForm1::SpeedButton3Click);
    return page;
}

// The texts and values set here are placeholders until the first tick: Timer1Timer then writes the
// fill percentage to Label7_ and the gauge and the configured capacity to Label5_. The gauge runs
// from 0 to 100, so it shows a percentage and not a count.
QWidget* TForm1::BuildQueueGroup() {
    auto* group = new QGroupBox(QStringLiteral("Fronta"));
    group->setObjectName(QStringLiteral("GroupBox1"));
    auto* column = new QVBoxLayout(group);
    Label7_ = new QLabel(QStringLiteral("0%"));
    Label7_->setObjectName(QStringLiteral("Label7"));
    Label7_->setAlignment(Qt::AlignCenter);
    column->addWidget(Label7_);
    auto* gauge_row = new QHBoxLayout;
    ProgressBar2_ = new QProgressBar;
    ProgressBar2_->setObjectName(QStringLiteral("ProgressBar2"));
    ProgressBar2_->setOrientation(Qt::Vertical);
    ProgressBar2_->setRange(0, 100);
    ProgressBar2_->setValue(0);
    ProgressBar2_->setTextVisible(false);
    gauge_row->addStretch(1);
    gauge_row->addWidget(ProgressBar2_);
    auto* scale = new QVBoxLayout;
    Label5_ = new QLabel(QStringLiteral("2M"));
    Label5_->setObjectName(QStringLiteral("Label5"));
    Label6_ = new QLabel(QStringLiteral("0"));
    Label6_->setObjectName(QStringLiteral("Label6"));
    // Wide enough for every capacity text, so a refresh never cuts it.
    Label5_->setMinimumWidth(Label5_->fontMetrics().horizontalAdvance(QStringLiteral("999k")));
    scale->addWidget(Label5_);
    scale->addStretch(1);
    scale->addWidget(Label6_);
    gauge_row->addLayout(scale);
    gauge_row->addStretch(1);
    column->addLayout(gauge_row, 1);
    auto* received = new QLabel(QStringLiteral("Přijato"));
    received->setObjectName(QStringLiteral("CaptionPrijato"));
    received->setAlignment(Qt::AlignCenter);
    column->addWidget(received);
    return group;
}

void TForm1::BuildStatusBar() {
    QStatusBar* bar = statusBar();
    bar->setObjectName(QStringLiteral("StatusBar1"));
    bar->setSizeGripEnabled(false);
    const char* initial[4] = {"UDP přenos", "Cílová adresa:", "Fronta je prázdná", "Připraveno k odeslání"};
    // The longest text each panel shows in normal use; a panel is at least as wide
    // as its design width and as that text on this platform's font.
    const char* longest[4][3] = {
        {"Zabezpečený přenos", "UDP přenos", ""},
        {"Cílová adresa: 192.168.10.10:32222", "", ""},
        {"Ve frontě jsou data.", "Fronta je prázdna.", "Fronta je prázdná"},
        {"Připraveno k odeslání", "Odesílám soubor ...", "Odpojeno"}};
    for (int i = 0; i < 4; ++i) {
        auto* panel = new ElidedLabel(QString::fromUtf8(initial[i]), kPanelDesignWidthPx[i]);
        panel->setObjectName(QStringLiteral("StatusBar1_Panel%1").arg(i));
        panel->setFrameShape(QFrame::Panel);
        panel->setFrameShadow(QFrame::Sunken);
        panel->setMargin(1);
        int needed = 0;
        for (const char* text : longest[i])
            needed = std::max(needed, panel->fontMetrics().horizontalAdvance(QString::fromUtf8(text)));
        // The frame and the margin lie on both sides of the text, hence twice, and 4 pixels are
        // spare. With a text of 130 pixels, a frame of 1 and a margin of 1 the first panel needs
        // 130 + 2 + 2 + 4 = 138 and gets that instead of its design width of 120.
        const int width = std::max(kPanelDesignWidthPx[i], needed + 2 * panel->frameWidth() + 2 * panel->margin() + 4);
        // The first three panels are fixed, so a changing text does not shift its neighbours. The
        // last one has a minimum width and the only stretch factor, so it absorbs what is left of
        // the bar.
        if (i < 3) {
            panel->setFixedWidth(width);
            bar->addWidget(panel, 0);
        } else {
            panel->setMinimumWidth(width);
            bar->addWidget(panel, 1);
        }
        StatusPanel_[i] = panel;
    }
}

void TForm1::FixWindowSize() {
    // The chart writes its value axis title along the plot, so the plot must be at least as
    // tall as that title is long; measure what the chart keeps around its plot at a trial size.
    if (auto* view = findChild<QChartView*>(QStringLiteral("Chart1"))) {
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
        // What the chart keeps for title, legend and axis labels is the trial height less the
        // plot's height. If the plot gets 320 of the 400 pixels, that is 80; a title needing 180
        // then makes the view at least 180 + 80 plus its frame. The layout must be activated
        // first, or plotArea would still describe the old size.
        const int around_plot_px = kTrialHeightPx - static_cast<int>(chart->plotArea().height());
        view->setMinimumHeight(std::max(view->minimumHeight(), title_px + around_plot_px + 2 * view->frameWidth()));
    }
    // The design size, or what this platform's fonts need if that is more; never resizable.
    // Summed from the parts: the main window's own hint leaves the bars out and may be stale.
    centralWidget()->layout()->invalidate();
    centralWidget()->layout()->activate();
    const QSize central = centralWidget()->minimumSizeHint();
    const int menu_height = menuBar()->sizeHint().height();
    // The widest part decides the width, so no bar and no tab is cut when a platform's fonts are
    // larger than the design assumed.
    const int width = std::max({kForm1DesignWidthPx, central.width(), statusBar()->minimumSizeHint().width(),
                                menuBar()->minimumSizeHint().width(), ToolBar1_->minimumSizeHint().width()});
    // The design height does not include the menu bar, so the bar is added to it before the
    // comparison. The other candidate is the sum of the parts that stand on top of one another:
    // menu, toolbar, central area and status bar.
    const int height = std::max(kForm1DesignHeightPx + menu_height,
                                menu_height + ToolBar1_->sizeHint().height() + central.height() +
                                    statusBar()->sizeHint().height());
    setFixedSize(width, height);
}

// The tree must be re-rooted before ChangeDirectory runs, because that call looks the folder up in
// the model and selects it in the view, which shows what lies below its root index.
void TForm1::SelectDrive(const QString& root_path) {
    dir_model_->setRootPath(root_path);
    DirectoryListBox1_->setRootIndex(dir_model_->index(root_path));
    ChangeDirectory(root_path);
}

// Makes a folder current for the whole window and the process. If the process cannot enter it,
// nothing changes and label, tree and file list keep describing the old folder. The file selection
// is dropped because it belonged to the old list, so sending needs a new choice.
void TForm1::ChangeDirectory(const QString& path) {
    const QString dir = QDir(path).absolutePath();
    if (!QDir::setCurrent(dir)) return;
    Label9_->setText(QDir::toNativeSeparators(dir));
    reveal_directory_pending_ = true;
    ShowDirectoryInTree(dir);
    file_model_->SetDirectory(dir);
    FileListBox1_->clearSelection();
    FileListBox1_->setCurrentIndex(QModelIndex());
}

// Finds the name in the list of the current folder and returns false, leaving the selection alone,
// when it is not there. Selecting the row sends the selection signal, so the file's size is looked
// up just as after a click.
bool TForm1::SelectFile(const QString& name) {
    const QModelIndex index = file_model_->IndexOf(name);
    if (!index.isValid()) return false;
    FileListBox1_->setCurrentIndex(index);
    return true;
}

// May run many times for one folder, as the model reports loaded levels. All parents are expanded
// first, since a row under a collapsed parent cannot be scrolled to. An invalid index leaves the
// tree as it is, and the flag is lowered again either way.
void TForm1::ShowDirectoryInTree(const QString& dir) {
    changing_directory_ = true;
    const QModelIndex index = dir_model_->index(dir);
    if (index.isValid()) {
        for (QModelIndex up = index.parent(); up.isValid(); up = up.parent()) DirectoryListBox1_->expand(up);
        DirectoryListBox1_->setCurrentIndex(index);
        DirectoryListBox1_->scrollTo(index);
    }
    changing_directory_ = false;
}

// An empty string means that nothing is selected; the callers test for it before they open or send
// anything.
QString TForm1::SelectedFile() const {
    const QModelIndexList selected = FileListBox1_->selectionModel()->selectedIndexes();
    if (selected.isEmpty()) return QString();
    return file_model_->FilePath(selected.first());
}

// --- life of the window -------------------------------------------------------

void TForm1::FormCreate() {
    // The settings come first because the socket is opened from them and the receiver gets a
    // reference to them. A failed socket is logged but does not stop the start: the window stays
    // usable and the receiver is started all the same.
    LoadSettings(settings_, config_path_);
    const int opened = endpoint_.InitSocket(settings_);
    AddHistoryLine(opened == 0 ? QStringLiteral("Inicializace programu proběhla úspěšně.")
                               : QStringLiteral("Chyba! Nepodařilo se inicializovat sockety."));
    recvapp_ = std::make_unique<recvapp>(worker_env(), settings_, endpoint_, link_,
                                         [this](bool connect_enabled, bool disconnect_enabled) {
                                             SetConnectButtons(connect_enabled, disconnect_enabled);
                                         });
    recvapp_->Start();
    SyncConnectButtons();
}

void TForm1::FormDestroy() {
    // Both closeEvent and the destructor come here, and a second pass would use recvapp_ and the
    // workers after they have been released.
    if (destroyed_) return;
    destroyed_ = true;
    // Without the timer no tick can read the sender pointers or the queue while they are being
    // taken apart.
    Timer1_->stop();
    if (form2_) form2_->hide();
    // Done while the endpoint is still open and the receiver still runs, since CloseAll further
    // down takes the socket away.
    DisconnectAtShutdown(link_, endpoint_);
    // From here no worker waits for this thread and no line reaches the log;
    // the workers' last words go to standard error only.
    gui_.Close();
    // All threads are asked to stop before any of them is joined, so they wind down side by side
    // and the wait lasts about as long as the slowest, not the sum of all.
    if (recvapp_) recvapp_->Stop();
    if (sendapp_) sendapp_->Terminate();
    if (sendudp_) sendudp_->Terminate();
    ping_tab_->Shutdown();
    // A running save is not cancelled: it drains the queue into its file first.
    for (auto& worker : workers_) worker->Join();
    // These two point into objects owned by workers_, so they are cleared before the vector
    // destroys those objects. The endpoint is closed after that, when no sender and no receiver is
    // left to use it.
    sendapp_ = nullptr;
    sendudp_ = nullptr;
    workers_.clear();
    recvapp_.reset();
    endpoint_.CloseAll();
    if (!SaveSettings(settings_, config_path_))
        EchoToStderr("Chyba! Nastavení se nepodařilo uložit do " + config_path_.string() + ".");
    // The lock is kept to the end of the function, so the queue is tested and emptied as one step.
    std::lock_guard lock(link_.link_lock);
    if (!link_.receive_queue.empty()) link_.receive_queue.Clear();
}

void TForm1::closeEvent(QCloseEvent* event) {
    // The shutdown happens inside the event, before the close is accepted, so the window's thread
    // waits here until the workers have ended. A long queue save therefore delays the closing.
    FormDestroy();
    event->accept();
}

void TForm1::Exit1Click() { close(); }

// One stamped line goes both to the log widget and to standard error, with the same text and time.
// Lines that should carry no stamp go through AppendLogLine instead, as the fill rate does.
void TForm1::AddHistoryLine(const QString& text) {
    const std::string line = HistoryLine(CurrentTimeStamp(time_format_), text.toStdString());
    AppendLogLine(QString::fromStdString(line));
    EchoToStderr(line);
}

void TForm1::AppendLogLine(const QString& line) { Memo1_->appendPlainText(line); }

// The toolbar buttons and their menu twins are switched together here; setting one of them
// elsewhere would let the two disagree until the next timer tick.
void TForm1::SetConnectButtons(bool connect_enabled, bool disconnect_enabled) {
    ToolButton14_->setEnabled(connect_enabled);
    ToolButton15_->setEnabled(disconnect_enabled);
    ConnecttoChip1_->setEnabled(connect_enabled);
    Disconnect1_->setEnabled(disconnect_enabled);
}

// The states are worked out from the mode and the connection flag, not remembered. As Timer1Timer
// calls this too, a connection that changes on another thread shows up in the buttons at the next
// tick.
void TForm1::SyncConnectButtons() {
    const ConnectButtons states = ConnectButtonStates(settings_.secure_mode.load(), link_.connected.load());
    SetConnectButtons(states.connect_enabled, states.disconnect_enabled);
}

void TForm1::StartWorker(std::unique_ptr<Worker> worker) {
    // The plain pointer is taken before the move empties the unique_ptr. The worker is stored
    // before it is started, so OnWorkerFinished can find it in workers_ even if it ends at once.
    Worker* started = worker.get();
    workers_.push_back(std::move(worker));
    started->Start([this](Worker* finished) { OnWorkerFinished(finished); });
}

void TForm1::OnWorkerFinished(Worker* worker) {
    // The shortcut pointer is cleared before the erase below destroys the worker, otherwise the
    // next timer tick would call into a deleted object. A pointer that already names a newer
    // sender does not match and stays. workers_ has no lock, so this has to run on the window's
    // thread.
    if (worker == sendapp_) sendapp_ = nullptr;
    if (worker == sendudp_) sendudp_ = nullptr;
    for (auto it = workers_.begin(); it != workers_.end(); ++it) {
        if (it->get() == worker) {
            (*it)->Join();
            // Erasing destroys the worker, which is why it is joined first. It also invalidates
            // the iterator, so the loop must not go on.
            workers_.erase(it);
            return;
        }
    }
}

// --- file tab --------------------------------------------------------------------

void TForm1::FileListBox1Click() {
    const QString path = SelectedFile();
    // Minus one stands for "size unknown" and survives when nothing is selected, the file cannot
    // be opened or it is not a regular file. Zero would not do, as it is the true size of an empty
    // file.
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
        Label10_->setText(QStringLiteral("?"));
        return;
    }
    Label10_->setText(QString::fromStdString(FileSizeText(size)));
}

void TForm1::SpeedButton1Click() {
    const QString path = SelectedFile();
    if (path.isEmpty()) {
        ShowMessage(this, QStringLiteral("Neplatný název souboru!"));
        return;
    }
    // A second sender of the same kind would share the first one's unacked_list
    // (or interleave its datagrams), spoiling both transfers.
    const bool busy = settings_.secure_mode ? (sendapp_ && !sendapp_->Finished())
                                            : (sendudp_ && !sendudp_->Finished());
    // A sender pointer can still be set for a moment after its thread has ended, until
    // OnWorkerFinished runs. Hence the test also asks Finished(), and a new transfer can start in
    // that gap.
    if (busy) {
        ShowMessage(this, QStringLiteral("Přenos souboru již probíhá."));
        return;
    }
    const std::string full_path = path.toStdString();
    if (settings_.secure_mode) {
        auto sender = std::make_unique<sendapp>(worker_env(), settings_, endpoint_, link_, full_path);
        // Stored before the worker starts, so that OnWorkerFinished finds a match and clears it
        // even after a very short run. Taking the pointer after the move would give null.
        sendapp_ = sender.get();
        StartWorker(std::move(sender));
    } else {
        auto sender = std::make_unique<sendudp>(worker_env(), settings_, endpoint_sink_, full_path);
        sendudp_ = sender.get();
        StartWorker(std::move(sender));
    }
    Label21_->setText(QFileInfo(path).fileName());
}

void TForm1::SpeedButton2Click() {
    // A cancelled reliable transfer drops the connection: connect is offered again at once.
    if (CancelReliableTransfer(link_, sendapp_)) SyncConnectButtons();
    // The plain sender is tested whatever mode is set now: the mode may have been switched since
    // the transfer began, and the button should still reach it. Terminate only asks; the worker is
    // removed later by OnWorkerFinished.
    if (sendudp_ && !sendudp_->Finished()) sendudp_->Terminate();
}

void TForm1::ToolButton3Click() {
    const QString path = QFileDialog::getSaveFileName(this, QString(), QString(), QString(), nullptr,
                                                      QFileDialog::DontConfirmOverwrite);
    // An empty path means the user cancelled the dialog. The dialog was told not to ask about an
    // existing file, so no confirmation precedes the save.
    if (path.isEmpty()) return;
    SaveQueueTo(path);
}

void TForm1::SaveQueueTo(const QString& path) {
    queue_save_path_ = path;
    // The text option is read once, at the start, so changing the setting during a save has no
    // effect on the file being written. The save runs as a worker of its own, which keeps the
    // window responsive while the queue is drained.
    StartWorker(std::make_unique<savelist>(worker_env(), link_, path.toStdString(), settings_.save_as_text.load()));
}

void TForm1::ToolButton5Click() {
    {
        // The block ends before the gauge is touched, so the receiving side is not held up by
        // drawing. The gauge is set to zero by hand to show the result at once instead of at the
        // next tick.
        std::lock_guard lock(link_.link_lock);
        if (!link_.receive_queue.empty()) link_.receive_queue.Clear();
    }
    ProgressBar2_->setValue(0);
}

void TForm1::ToolButton7Click() {
    // Showing a dialog that is already open changes nothing, so it is also raised and activated; a
    // dialog hidden behind other windows comes to the front.
    if (!form2_) return;
    form2_->show();
    form2_->raise();
    form2_->activateWindow();
}

void TForm1::ToolButton14Click() { ConnectClick(link_, endpoint_); }

void TForm1::ToolButton15Click() { DisconnectClick(link_, endpoint_); }

// --- status refresh --------------------------------------------------------------

void TForm1::Timer1Timer() {
    std::size_t count = 0;
    {
        // The count is copied under the lock and the lock released before any widget is touched.
        // Everything below works with this one number, so panel, gauge and full-queue test agree
        // even if data arrives meanwhile.
        std::lock_guard lock(link_.link_lock);
        count = link_.receive_queue.count();
    }
    if (count == 0) {
        // Renewed on each tick that finds the queue empty, so it ends up holding the last such
        // moment. The fill time measured below starts there, to within one timer interval.
        queue_empty_since_ = tick_ms();
        StatusPanel_[2]->setText(QStringLiteral("Fronta je prázdna."));
    } else {
        StatusPanel_[2]->setText(QStringLiteral("Ve frontě jsou data."));
    }
    const bool secure = settings_.secure_mode;
    StatusPanel_[0]->setText(secure ? QStringLiteral("Zabezpečený přenos") : QStringLiteral("UDP přenos"));
    StatusPanel_[1]->setText(QStringLiteral("Cílová adresa: ") + QString::fromStdString(settings_.target_ip) +
                             QStringLiteral(":") + QString::number(settings_.port.load()));
    // A capacity of 0 or below holds nothing: such a queue is always full.
    const std::int32_t capacity = std::max<std::int32_t>(settings_.queue_size, 0);
    // Zero is handled here and not passed on, as a percentage of a zero capacity has no value.
    const int gauge = capacity == 0 ? 100 : QueueGaugePercent(count, capacity);
    ProgressBar2_->setValue(gauge);
    Label5_->setText(QString::fromStdString(QueueCapacityText(capacity)));
    Label7_->setText(QString::number(gauge) + QStringLiteral("%"));
    Label24_->setText(QString::number(settings_.packet_length.load()));

    const QString sending = QStringLiteral("Odesílám soubor ...");
    // Stays 0 unless a transfer of the current mode is running, so the bar drops back as soon as a
    // transfer has ended.
    int progress = 0;
    if (secure) {
        if (sendapp_ && !sendapp_->Finished()) {
            progress = sendapp_->GetProgress();
            StatusPanel_[3]->setText(sending);
        } else {
            StatusPanel_[3]->setText(link_.connected ? QStringLiteral("Připraveno k odeslání")
                                                     : QStringLiteral("Odpojeno"));
        }
    } else {
        if (sendudp_ && !sendudp_->Finished()) {
            progress = sendudp_->GetProgress();
            StatusPanel_[3]->setText(sending);
        } else {
            StatusPanel_[3]->setText(QStringLiteral("Připraveno k odeslání"));
        }
    }
    // The bar and its label from the same reading.
    ProgressBar1_->setValue(progress);
    Label2_->setText(QString::number(progress) + QStringLiteral("%"));
    SyncConnectButtons();

    // The bare fill rate, once each time the queue becomes full.
    if (count < capacity) {
        // Falling below the capacity arms the report again; while the queue stays full, the flag
        // keeps the ticks from logging the rate repeatedly. A count above the capacity, possible
        // after the setting has been lowered, touches neither branch.
        queue_full_reported_ = false;
    } else if (count == capacity && !queue_full_reported_) {
        queue_full_reported_ = true;
        // Unsigned subtraction gives the right span even if the tick count wrapped in between.
        // Last seen empty at 5000 and full at 7500, the queue took 2500 ms to fill.
        const std::uint32_t elapsed_ms = tick_ms() - queue_empty_since_;
        const QString rate = QString::number(QueueFillRate(capacity, elapsed_ms));
        AppendLogLine(rate);
        EchoToStderr(rate.toStdString());
    }
}

// --- text tab ---------------------------------------------------------------------

std::string TForm1::TextPayload() const {
    // A typed line break is CR LF on the wire; the editor keeps paragraphs apart by U+2029.
    QString text = Memo2_->document()->toRawText();
    // Pressing Enter makes a paragraph separator and Shift+Enter a line separator; both become the
    // same two characters. The text "a", Enter, "b" is therefore four bytes long, and the size
    // label counts it so.
    text.replace(QChar(QChar::ParagraphSeparator), QStringLiteral("\r\n"));
    text.replace(QChar(QChar::LineSeparator), QStringLiteral("\r\n"));
    // In this code page a character takes one byte: "č" is E8, while UTF-8 needs two bytes for it.
    // The hex view, the size label and the sent datagram all use this result, so they show and
    // count the same bytes.
    return cp1250::FromUtf8(text.toStdString());
}

namespace {
constexpr int kHexCharsPerByte = 3;  // "41 "
}

int TForm1::HexBytesPerLine() const {
    // Until it is shown the view has no width of its own yet.
    constexpr int kHiddenBytesPerLine = 16;
    // The fallback matters because text can be set before the tab is first opened. The Show event
    // then makes eventFilter compute the real number and rewrite the view.
    if (!Memo3_->viewport()->isVisible()) return kHiddenBytesPerLine;
    const QFontMetrics fm(Memo3_->font());
    int digit_px = 0;
    for (const QChar c : QStringLiteral("0123456789ABCDEF")) digit_px = std::max(digit_px, fm.horizontalAdvance(c));
    // Takes the widest hex digit, as the font need not be monospaced; a line made wholly of the
    // widest digits still fits.
    const int byte_px = 2 * digit_px + fm.horizontalAdvance(QLatin1Char(' '));
    const int room_px = Memo3_->viewport()->width() - 2 * static_cast<int>(Memo3_->document()->documentMargin()) - 4;
    // With digits of 8 pixels and a space of 4, a byte takes 20. A viewport of 340 and a document
    // margin of 4 leave 340 - 8 - 4 = 328, so 16 bytes fit. The result is at least 1 because
    // HexLines and Memo2Change divide by it.
    return std::max(1, room_px / std::max(1, byte_px));
}

QString TForm1::HexLines(const std::string& bytes, std::size_t first_line) const {
    static constexpr char kHexDigits[] = "0123456789ABCDEF";
    const std::size_t per_line = static_cast<std::size_t>(hex_bytes_per_line_);
    const std::size_t from = std::min(bytes.size(), first_line * per_line);
    QString text;
    // Room for three characters per byte and, at worst, a line break for each, which is the case
    // at one byte per line. The string then does not have to grow while it is filled.
    text.reserve(static_cast<qsizetype>((bytes.size() - from) * (kHexCharsPerByte + 1)));
    for (std::size_t i = from; i < bytes.size(); ++i) {
        // The break is written before a new line, not after a full one, so the text neither starts
        // nor ends with one. With 4 bytes a line, six bytes from 41 on give "41 42 43 44 ", a
        // break, and "45 46 ". The space after the last byte stays: Memo2Change counts on three
        // characters for each byte.
        if (i != from && i % per_line == 0) text += QLatin1Char('\n');
        // A plain char may be signed, and a byte such as E8 would then be negative and index
        // before the digit table.
        const auto byte = static_cast<unsigned char>(bytes[i]);
        text += QLatin1Char(kHexDigits[byte >> 4]);
        text += QLatin1Char(kHexDigits[byte & 0x0F]);
        text += QLatin1Char(' ');
    }
    return text;
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    if (Memo3_ && watched == Memo3_->viewport() &&
        (event->type() == QEvent::Resize || event->type() == QEvent::Show)) {
        const int per_line = HexBytesPerLine();
        if (per_line != hex_bytes_per_line_) {
            // Stored before the text is built, since HexLines reads the line length from this
            // member. All lines shift when it changes, so the whole view is written anew; a resize
            // that leaves the number as it was costs nothing.
            hex_bytes_per_line_ = per_line;
            Memo3_->setPlainText(HexLines(hex_view_bytes_, 0));
        }
    }
    // The event is passed on and not swallowed, so the viewport still handles its own resizing and
    // showing.
    return QMainWindow::eventFilter(watched, event);
}

void TForm1::Memo2Change() {
    const std::string payload = TextPayload();
    // A text edit lays a paragraph out whole at every change: one hex paragraph of
    // tens of thousands of bytes lags typing. So the view is short lines, and only
    // the lines from the first changed byte on are rewritten (only the changed ones
    // when the length stays).
    const std::string& shown = hex_view_bytes_;
    std::size_t head = 0;
    while (head < shown.size() && head < payload.size() && shown[head] == payload[head]) ++head;
    // Counts equal bytes from the end, but not into the part already matched from the front. Going
    // from "aa" to "aaa" the head takes both old bytes, so the tail must stay 0 or a byte would be
    // counted twice.
    std::size_t tail = 0;
    while (tail < shown.size() - head && tail < payload.size() - head &&
           shown[shown.size() - 1 - tail] == payload[payload.size() - 1 - tail])
        ++tail;
    // Both heads at the end means the bytes did not change. Leaving here also guarantees the
    // same-length branch below at least one differing byte, without which its subtraction of 1
    // could go below zero for an empty text.
    if (head == shown.size() && head == payload.size()) {
        Label1_->setText(QString::number(payload.size()) + QStringLiteral("B"));
        return;
    }
    const std::size_t per_line = static_cast<std::size_t>(hex_bytes_per_line_);
    const int line_chars = hex_bytes_per_line_ * kHexCharsPerByte + 1;  // with its line break
    const std::size_t first_line = head / per_line;
    QTextCursor cursor(Memo3_->document());
    // Groups the removal and the insertion into one change, so the document is laid out once and
    // not twice.
    cursor.beginEditBlock();
    cursor.setPosition(static_cast<int>(first_line) * line_chars);
    QString lines;
    if (payload.size() == shown.size()) {
        // Same length: the lines up to the last changed byte, the rest stays in place.
        const std::size_t last_line = (payload.size() - tail - 1) / per_line;
        // The last line may be short, so the end is capped at the text's length. In that example
        // it is byte 32, and the selection ends at character 49 + 16 * 3 = 97, just before the
        // line break, which stays in the document.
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
    // Kept as the comparison base for the next edit and as the source for a new layout in
    // eventFilter. It must come after the last use of shown, which is a reference to this same
    // string.
    hex_view_bytes_ = payload;
    Label1_->setText(QString::number(payload.size()) + QStringLiteral("B"));
}

void TForm1::SpeedButton3Click() {
    const std::string payload = TextPayload();
    const bool secure = settings_.secure_mode;
    // The two modes have different limits, and both apply to the encoded bytes, in which a line
    // break counts as two. A text that is too long is refused as a whole before anything is sent,
    // and it stays in the editor to be shortened.
    const std::size_t limit = secure ? kMaxReliableTextBytes : kMaxPlainTextBytes;
    if (payload.size() > limit) {
        ShowMessage(this, QStringLiteral("Text je příliš dlouhý: %1 znaků (nejvýše %2).")
                              .arg(payload.size())
                              .arg(limit));
        return;
    }
    // The text would take the next number of the running file transfer.
    if (secure && sendapp_ && !sendapp_->Finished()) {
        ShowMessage(this, QString::fromUtf8(link_text::kTransferRunning));
        return;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload.data());
    if (secure)
        SendPacket(endpoint_, link_, wire::DATA, wire::FLAG_ACK_REQUEST, bytes, payload.size());
    else
        endpoint_.SendRawDatagram(bytes, payload.size());
    AddHistoryLine(QStringLiteral("Paket odeslán na adresu [") + QString::fromStdString(settings_.target_ip) +
                   QStringLiteral(":") + QString::number(settings_.port.load()) + QStringLiteral("]"));
}
