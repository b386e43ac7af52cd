#include "ui/file_list_model.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <QCollator>
#include <QDir>
#include <QFile>
#include <QFileIconProvider>
#include <QStringDecoder>
#include <QStringList>
#include <algorithm>
#include <memory>
#include <optional>

#include "common/cp1250.h"

namespace {
constexpr int kRefreshDelayMs = 100;

// The name as UTF-8, or nothing when it is not valid UTF-8.
std::optional<QString> Utf8Name(const QByteArray& native) {
    QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    QString name = utf8(native);
    if (utf8.hasError()) return std::nullopt;
    return name;
}
}  // namespace

QString DisplayName(const QByteArray& native) {
    if (std::optional<QString> name = Utf8Name(native)) return *name;
    return QString::fromStdString(cp1250::ToUtf8(native.toStdString()));
}

QString DisplayPath(const QByteArray& native_path) {
    if (std::optional<QString> path = Utf8Name(native_path)) return *path;
    // Each folder's name may come from another system.
    QStringList parts;
    for (const QByteArray& part : native_path.split('/')) parts << DisplayName(part);
    return parts.join(QLatin1Char('/'));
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
    entries_ = ReadEntries();
    endResetModel();
    if (!dir_.isEmpty()) watcher_.addPath(dir_);
}

QList<RegularFileListModel::Entry> RegularFileListModel::ReadEntries() const {
    QList<Entry> entries;
    if (dir_.isEmpty()) return entries;
    // Read by the system's own calls: Qt turns a name that is not UTF-8 into one
    // that names no file.
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(QFile::encodeName(dir_).constData()), ::closedir);
    if (!dir) return entries;
    while (const dirent* entry = ::readdir(dir.get())) {
        const QByteArray native(entry->d_name);
        if (native.startsWith('.')) continue;  // hidden, and the folder itself and its parent
        // Links followed: a link to a regular file is listed, a broken one is not.
        struct stat st {};
        if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        entries.append({native, DisplayName(native)});
    }
    // By name in the user's language, upper and lower case together.
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::sort(entries.begin(), entries.end(), [&collator](const Entry& a, const Entry& b) {
        const int order = collator.compare(a.shown, b.shown);
        if (order != 0) return order < 0;
        return a.native < b.native;
    });
    return entries;
}

void RegularFileListModel::Refresh() {
    const QList<Entry> fresh = ReadEntries();
    // Row by row, so a selected file that stays listed stays selected.
    for (int row = static_cast<int>(entries_.size()) - 1; row >= 0; --row) {
        if (fresh.contains(entries_[row])) continue;
        beginRemoveRows(QModelIndex(), row, row);
        entries_.removeAt(row);
        endRemoveRows();
    }
    // Both lists are in the same order and the old one now holds only names of the new one.
    for (int row = 0; row < fresh.size(); ++row) {
        if (row < entries_.size() && entries_[row] == fresh[row]) continue;
        beginInsertRows(QModelIndex(), row, row);
        entries_.insert(row, fresh[row]);
        endInsertRows();
    }
}

QString RegularFileListModel::FilePath(const QModelIndex& index) const {
    if (!index.isValid() || index.row() >= entries_.size()) return QString();
    return QDir(dir_).filePath(entries_[index.row()].shown);
}

QByteArray RegularFileListModel::NativeFilePath(const QModelIndex& index) const {
    if (!index.isValid() || index.row() >= entries_.size()) return QByteArray();
    QByteArray path = QFile::encodeName(dir_);
    if (!path.endsWith('/')) path += '/';
    return path + entries_[index.row()].native;
}

QModelIndex RegularFileListModel::IndexOf(const QString& name) const {
    const auto found =
        std::find_if(entries_.begin(), entries_.end(), [&name](const Entry& entry) { return entry.shown == name; });
    return found == entries_.end() ? QModelIndex() : index(static_cast<int>(found - entries_.begin()));
}

int RegularFileListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(entries_.size());
}

QVariant RegularFileListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= entries_.size()) return {};
    switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
            return entries_[index.row()].shown;
        case Qt::DecorationRole:
            return file_icon_;
        case Qt::ToolTipRole:
            return QDir::toNativeSeparators(FilePath(index));
        default:
            return {};
    }
}
