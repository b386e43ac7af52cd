// The file list of the file tab: the regular files of one folder (and links to
// regular files), nothing else, as flat rows. A file-system model keeps the
// folders of earlier root paths whatever its filter says, and a view over it
// exposes only the top level to assistive tools; this list has neither problem.
//
// Every name is kept as the bytes the file system holds, so a file whose name
// is not UTF-8 (written under Windows-1250) is listed and can be opened; it is
// shown as Windows-1250 reads it.
#pragma once

#include <QAbstractListModel>
#include <QByteArray>
#include <QFileSystemWatcher>
#include <QIcon>
#include <QList>
#include <QString>
#include <QTimer>

// How a name or path of the file system (its bytes) is shown: as UTF-8, or a
// part between slashes that is not UTF-8 as Windows-1250.
QString DisplayName(const QByteArray& native);
QString DisplayPath(const QByteArray& native_path);

class RegularFileListModel : public QAbstractListModel {
    Q_OBJECT

public:
    explicit RegularFileListModel(QObject* parent = nullptr);

    // Lists `dir` (an absolute path) and follows its changes from now on.
    void SetDirectory(const QString& dir);
    const QString& directory() const { return dir_; }
    // The full path of a row as shown; empty for an invalid index.
    QString FilePath(const QModelIndex& index) const;
    // The full path of a row as the file system knows it, for opening the file; empty for an invalid index.
    QByteArray NativeFilePath(const QModelIndex& index) const;
    // The row of the file shown as `name`; invalid when the folder does not hold it.
    QModelIndex IndexOf(const QString& name) const;
    // Reads the folder again now; rows that stay keep their place in any selection.
    void Refresh();

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    struct Entry {
        QByteArray native;  // the name's bytes
        QString shown;
        bool operator==(const Entry& other) const { return native == other.native; }
    };
    QList<Entry> ReadEntries() const;

    QString dir_;
    QList<Entry> entries_;
    QFileSystemWatcher watcher_;
    // A copy of many files changes the folder many times; one read after the burst.
    QTimer refresh_soon_;
    QIcon file_icon_;
};
