#include "ui/file_list_model.h"

#include <QDir>
#include <QFileIconProvider>
#include <QFileInfo>

namespace {
constexpr int kRefreshDelayMs = 100;
}

RegularFileListModel::RegularFileListModel(QObject* parent)
    : QAbstractListModel(parent), file_icon_(QFileIconProvider().icon(QAbstractFileIconProvider::File)) {
    refresh_soon_.setSingleShot(true);
    refresh_soon_.setInterval(kRefreshDelayMs);
    connect(&refresh_soon_, &QTimer::timeout, this, &RegularFileListModel::Refresh);
    connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, [this] { refresh_soon_.start(); });
}

void RegularFileListModel::SetDirectory(const QString& dir) {
    if (!watcher_.directories().isEmpty()) watcher_.removePaths(watcher_.directories());
    beginResetModel();
    dir_ = dir;
    names_ = ReadNames();
    endResetModel();
    if (!dir_.isEmpty()) watcher_.addPath(dir_);
}

QStringList RegularFileListModel::ReadNames() const {
    QStringList names;
    if (dir_.isEmpty()) return names;
    // QDir::Files already leaves out folders, devices, sockets and broken links;
    // isFile() makes sure for every entry, links followed.
    const QFileInfoList entries =
        QDir(dir_).entryInfoList(QDir::Files, QDir::Name | QDir::IgnoreCase | QDir::LocaleAware);
    for (const QFileInfo& entry : entries) {
        if (entry.isFile()) names << entry.fileName();
    }
    return names;
}

void RegularFileListModel::Refresh() {
    const QStringList fresh = ReadNames();
    // Row by row, so a selected file that stays listed stays selected.
    for (int row = static_cast<int>(names_.size()) - 1; row >= 0; --row) {
        if (fresh.contains(names_[row])) continue;
        beginRemoveRows(QModelIndex(), row, row);
        names_.removeAt(row);
        endRemoveRows();
    }
    // Both lists are in the same order and the old one now holds only names of the new one.
    for (int row = 0; row < fresh.size(); ++row) {
        if (row < names_.size() && names_[row] == fresh[row]) continue;
        beginInsertRows(QModelIndex(), row, row);
        names_.insert(row, fresh[row]);
        endInsertRows();
    }
}

QString RegularFileListModel::FilePath(const QModelIndex& index) const {
    if (!index.isValid() || index.row() >= names_.size()) return QString();
    return QDir(dir_).filePath(names_[index.row()]);
}

QModelIndex RegularFileListModel::IndexOf(const QString& name) const {
    const qsizetype row = names_.indexOf(name);
    return row < 0 ? QModelIndex() : index(static_cast<int>(row));
}

int RegularFileListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(names_.size());
}

QVariant RegularFileListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= names_.size()) return {};
    switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
            return names_[index.row()];
        case Qt::DecorationRole:
            return file_icon_;
        case Qt::ToolTipRole:
            return QDir::toNativeSeparators(FilePath(index));
        default:
            return {};
    }
}
