// The tab "Odeslat soubor": the drive, directory and file lists under the
// current directory, what is known about the chosen file and its transfer, and
// the send and cancel buttons. It asks the window to send or cancel; the window
// tells it what to show of the transfer.
#pragma once

#include <QByteArray>
#include <QString>
#include <QWidget>

class ElidedLabel;
class QComboBox;
class QFileSystemModel;
class QLabel;
class QListView;
class QProgressBar;
class QToolButton;
class QTreeView;
class RegularFileListModel;

class FileTab : public QWidget {
    Q_OBJECT

public:
    // Lists start in the current directory.
    explicit FileTab(QWidget* parent = nullptr);

    // The file list's selection as a full path, as shown; empty when nothing is selected.
    QString SelectedFile() const;
    // The same path as the file system knows it (the name's own bytes), for opening the file.
    QByteArray SelectedNativeFile() const;
    // Selects the file `name` of the listed directory, as a click on it does (the
    // size label follows). False while the list does not show it.
    bool SelectFile(const QString& name);
    // Moves the directory list to `path`, makes it the current directory and
    // lists its files (what a click in the directory list does).
    void ChangeDirectory(const QString& path);

    // What the window shows: the name of the file being sent, the packet size of
    // the settings, the transfer's progress in percent (bar and label alike).
    void ShowSentFileName(const QString& name);
    void ShowPacketSize(int bytes);
    void ShowProgress(int percent);

signals:
    // "Odeslat soubor" and "Zrušit odesílání".
    void sendFileRequested();
    void cancelSendRequested();

public slots:
    // The file list's selection changed (mouse or keyboard): file_size_label shows the file's
    // size; "?" and a message when it cannot be read or is not a regular file.
    void onFileClicked();

private:
    void SelectDrive(const QString& root_path);
    // Expands the directory list down to `dir`, selects and reveals it; no directory change.
    void ShowDirectoryInTree(const QString& dir);

    QComboBox* drive_combo_ = nullptr;
    QTreeView* directory_tree_ = nullptr;
    QListView* file_list_ = nullptr;
    QFileSystemModel* dir_model_ = nullptr;
    RegularFileListModel* file_model_ = nullptr;
    ElidedLabel* directory_label_ = nullptr;
    ElidedLabel* file_name_label_ = nullptr;
    QLabel* file_size_label_ = nullptr;
    QLabel* packet_size_label_ = nullptr;
    QLabel* transfer_percent_label_ = nullptr;
    QProgressBar* transfer_progress_ = nullptr;
    QToolButton* send_file_button_ = nullptr;
    QToolButton* cancel_send_button_ = nullptr;
    bool changing_directory_ = false;
    bool reveal_directory_pending_ = false;
};
