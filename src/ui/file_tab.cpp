/*
 * Builds the page's widgets and keeps four things in step: the process's current directory, the
 * path label, the folder tree and the file list. A choice in the drive list or the tree ends in
 * ChangeDirectory, which makes the folder current first and then updates the label, tree and file
 * model. A new file selection flows the other way, from the list through the model's byte path to
 * the size label. Two flags steer the tree: one mutes its signal while code moves it, the other
 * keeps the current folder in view while rows are still loading.
 */
#include "ui/file_tab.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListView>
#include <QProgressBar>
#include <QScrollBar>
#include <QStorageInfo>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

#include "common/regular_file.h"
#include "common/status_format.h"
#include "ui/controls.h"
#include "ui/elided_label.h"
#include "ui/file_list_model.h"
#include "ui/message_box.h"

FileTab::FileTab(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("file_page"));
    auto* row = new QHBoxLayout(this);

    // Drive, directory and file lists, chained, under the current directory.
    auto* lists = new QGridLayout;
    drive_combo_ = new QComboBox;
    drive_combo_->setObjectName(QStringLiteral("drive_combo"));
    // A long mount point must not widen the window; the list that drops down shows it whole.
    drive_combo_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    // With the policy above, the width hint comes from these ten characters plus an icon, not from
    // the longest entry.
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
    // Column 0 is the name; the model's other columns (size, type, date) stay hidden.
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
    // Spans rows 1 and 2, so the files stand beside both the drive list and the tree.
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
    // Room for the widest value is kept from the start, otherwise the bar would shrink as the text
    // grows from "0%" to "100%".
    transfer_percent_label_->setMinimumWidth(
        transfer_percent_label_->fontMetrics().horizontalAdvance(QStringLiteral("100%")));
    const struct {
        const char* caption;
        const char* name;
    } captions[] = {{"Jméno souboru:", "file_name_caption"},
                    {"Velikost souboru:", "file_size_caption"},
                    {"Maximální velikost paketu:", "packet_size_caption"},
                    {"Progres:", "progress_caption"}};
    // Row r of the captions must match the row of its value widget below: 0 name, 1 size, 2
    // packet, 3 progress.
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

    // A screen reader announces an icon-only button by its hint, and every list
    // and gauge by the caption a sighted user reads next to it.
    for (QToolButton* b : {send_file_button_, cancel_send_button_}) b->setAccessibleName(b->toolTip());
    drive_combo_->setAccessibleName(QStringLiteral("Disk"));
    directory_tree_->setAccessibleName(QStringLiteral("Složky"));
    file_list_->setAccessibleName(QStringLiteral("Soubory"));
    transfer_progress_->setAccessibleName(QStringLiteral("Progres"));

    connect(send_file_button_, &QToolButton::clicked, this, &FileTab::sendFileRequested);
    connect(cancel_send_button_, &QToolButton::clicked, this, &FileTab::cancelSendRequested);
    // The signal activated comes only from the user's choice, so setCurrentIndex further down does
    // not run SelectDrive during construction.
    connect(drive_combo_, &QComboBox::activated, this,
            [this](int index) { SelectDrive(drive_combo_->itemData(index).toString()); });
    // The view gets its selection model from setModel, so this connection has to come after it; a
    // later setModel would leave it on the old one.
    connect(directory_tree_->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) {
                if (!changing_directory_ && current.isValid()) ChangeDirectory(dir_model_->filePath(current));
            });
    // The tree reads and sorts a path's levels in the background, moving the rows as
    // it goes: keep the current directory in view until the user takes the tree over.
    auto reveal = [this] {
        // Asks for the current directory at each call, so a late signal reveals the folder chosen
        // last, not the one that started the loading.
        if (reveal_directory_pending_) ShowDirectoryInTree(QDir::currentPath());
    };
    connect(dir_model_, &QFileSystemModel::directoryLoaded, this, reveal);
    connect(dir_model_, &QAbstractItemModel::layoutChanged, this, reveal);
    auto user_took_over = [this] { reveal_directory_pending_ = false; };
    // The scroll bar's actionTriggered reports user actions, not the value changes made by
    // scrollTo, so the reveal does not cancel itself.
    connect(directory_tree_, &QTreeView::pressed, this, user_took_over);
    connect(directory_tree_->verticalScrollBar(), &QScrollBar::actionTriggered, this, user_took_over);
    // A click, the arrow keys, typing a name: every way of choosing a file shows its size.
    connect(file_list_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        // Clearing the selection also emits this signal; without the test, each change of folder
        // with a file selected would bring up the error message.
        if (file_list_->selectionModel()->hasSelection()) onFileClicked();
    });

    // Mounted volumes stand for drives; the lists start in the start directory.
    const QString start = QDir::currentPath();
    const QString start_root = QStorageInfo(start).rootPath();
    QStringList roots;
    for (const QStorageInfo& volume : QStorageInfo::mountedVolumes()) {
        // A volume can also be mounted on a single file, which could not serve as the root of a
        // folder tree.
        if (volume.isValid() && volume.isReady() && QFileInfo(volume.rootPath()).isDir()) roots << volume.rootPath();
    }
    // Added even if the loop has already listed it or passed it over, so the start volume can be
    // found below; removeDuplicates drops the second copy.
    if (!start_root.isEmpty()) roots << start_root;
    roots.removeDuplicates();
    roots.sort();
    for (const QString& root : roots) drive_combo_->addItem(root, root);
    const int start_drive = drive_combo_->findData(start_root);
    if (start_drive >= 0) drive_combo_->setCurrentIndex(start_drive);
    dir_model_->setRootPath(start_root.isEmpty() ? QStringLiteral("/") : start_root);
    directory_tree_->setRootIndex(dir_model_->index(dir_model_->rootPath()));
    // Comes last because it needs the tree's root, the file model and the connections in place.
    ChangeDirectory(start);
}

void FileTab::SelectDrive(const QString& root_path) {
    dir_model_->setRootPath(root_path);
    directory_tree_->setRootIndex(dir_model_->index(root_path));
    ChangeDirectory(root_path);
}

// Switches the whole page to one folder; the path is made absolute before setCurrent, because a
// relative one would mean something else afterwards. With /data current, "in" becomes /data/in,
// and that same string goes to the label, the tree and the file model.
void FileTab::ChangeDirectory(const QString& path) {
    const QString dir = QDir(path).absolutePath();
    // Acts as the gate: a folder that cannot be entered leaves the label, the file list and the
    // current directory as they were.
    if (!QDir::setCurrent(dir)) return;
    directory_label_->setText(QDir::toNativeSeparators(dir));
    // Set anew on each change, even if the user had taken the tree over before, as the new path's
    // levels may still be loading.
    reveal_directory_pending_ = true;
    ShowDirectoryInTree(dir);
    file_model_->SetDirectory(dir);
    file_list_->clearSelection();
    file_list_->setCurrentIndex(QModelIndex());
}

// Matches the name as shown, not its bytes. Making the row current also selects it, and the
// selectionChanged handler then updates the size; if the row is already selected, nothing is
// emitted and the size is not read again.
bool FileTab::SelectFile(const QString& name) {
    const QModelIndex index = file_model_->IndexOf(name);
    if (!index.isValid()) return false;
    file_list_->setCurrentIndex(index);
    return true;
}

// The flag is raised because setCurrentIndex emits currentChanged at once, and its handler would
// call ChangeDirectory, which calls this method again.
void FileTab::ShowDirectoryInTree(const QString& dir) {
    changing_directory_ = true;
    const QModelIndex index = dir_model_->index(dir);
    if (index.isValid()) {
        // Opens the ancestors only: for /a/b/c these are /a/b, /a and /, while c itself stays as
        // it was.
        for (QModelIndex up = index.parent(); up.isValid(); up = up.parent()) directory_tree_->expand(up);
        directory_tree_->setCurrentIndex(index);
        directory_tree_->scrollTo(index);
    }
    changing_directory_ = false;
}

// For display only: a name that is not UTF-8 is converted here, so the result may not open the
// file. Single selection means the first index is the only one.
QString FileTab::SelectedFile() const {
    const QModelIndexList selected = file_list_->selectionModel()->selectedIndexes();
    if (selected.isEmpty()) return QString();
    return file_model_->FilePath(selected.first());
}

QByteArray FileTab::SelectedNativeFile() const {
    const QModelIndexList selected = file_list_->selectionModel()->selectedIndexes();
    if (selected.isEmpty()) return QByteArray();
    return file_model_->NativeFilePath(selected.first());
}

void FileTab::onFileClicked() {
    // Reads the size through the byte path, so a file whose name is not UTF-8 is measured too. An
    // empty path takes the same failure branch as an unreadable file, through -1; a size of 0 is
    // valid and is shown.
    const QByteArray path = SelectedNativeFile();
    // Only a regular file has a size; a pipe put in its place must not hang the window in open().
    const std::int64_t size = path.isEmpty() ? -1 : RegularFileSize(path.toStdString());
    if (size < 0) {
        ShowMessage(this, QStringLiteral("Nepodarilo se zjistit velikost souboru!"));
        file_size_label_->setText(QStringLiteral("?"));
        return;
    }
    file_size_label_->setText(QString::fromStdString(FileSizeText(size)));
}

// Names the file being sent, not the selected one: the window calls this once a transfer has been
// accepted, and later selections leave it alone.
void FileTab::ShowSentFileName(const QString& name) { file_name_label_->setText(name); }

void FileTab::ShowPacketSize(int bytes) { packet_size_label_->setText(QString::number(bytes)); }

// Expects 0 to 100. The bar ignores a value outside its range while the label prints any number:
// after 40, a call with 101 would leave the bar at 40 beside "101%".
void FileTab::ShowProgress(int percent) {
    transfer_progress_->setValue(percent);
    transfer_percent_label_->setText(QString::number(percent) + QStringLiteral("%"));
}
