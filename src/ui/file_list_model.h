// The file list of the file tab: the regular files of one folder (and links to
// regular files), nothing else, as flat rows. A file-system model keeps the
// folders of earlier root paths whatever its filter says, and a view over it
// exposes only the top level to assistive tools; this list has neither problem.
#pragma once

#include <QAbstractListModel>
#include <QFileSystemWatcher>
#include <QIcon>
#include <QStringList>
#include <QTimer>

class RegularFileListModel : public QAbstractListModel {
    Q_OBJECT

public:
    explicit RegularFileListModel(QObject* parent = nullptr);

    // Lists `dir` (an absolute path) and follows its changes from now on.
    void SetDirectory(const QString& dir);
    const QString& directory() const { return dir_; }
    // The full path of a row; empty for an invalid index.
    QString FilePath(const QModelIndex& index) const;
    // The row of the file `name`; invalid when the folder does not hold it.
    QModelIndex IndexOf(const QString& name) const;
    // Reads the folder again now; rows that stay keep their place in any selection.
    void Refresh();

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    QStringList ReadNames() const;

    QString dir_;
    QStringList names_;
    QFileSystemWatcher watcher_;
    // A copy of many files changes the folder many times; one read after the burst.
    QTimer refresh_soon_;
    QIcon file_icon_;
};
