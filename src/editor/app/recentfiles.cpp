/*
 * Keeps the recent-file list in memory, moves it to and from the settings, and shortens its paths
 * for the menu. Add stores cleaned absolute paths, so one file reached by two relative spellings
 * gives one entry.
 */
#include "editor/app/recentfiles.h"

#include <QDir>
#include <QFileInfo>

namespace {

const QString kGroup = QStringLiteral("Recent File List");

QString ValueName(int index) {
    return kGroup + QStringLiteral("/File%1").arg(index + 1);
}

QString AbsolutePath(const QString& path) {
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

} // namespace

QString AbbreviatePath(const QString& path, int maxLength) {
    QFileInfo info(path);
    QString name = info.fileName();
    if (QDir::cleanPath(info.absolutePath()) == QDir::cleanPath(QDir::currentPath()))
        return name;
    // With maxLength 30, the 34 characters of /home/user/projects/data/tables.db are too many.
    // Adding "data" gives 19 and "projects" 28, but "user" would give 33, so the result is
    // /.../projects/data/tables.db.
    QString shown = QDir::toNativeSeparators(path);
    if (shown.size() <= maxLength)
        return shown;
    QString separator = QDir::toNativeSeparators(QStringLiteral("/"));
    QString root = shown.startsWith(separator) ? separator : QString();
    QString rest = separator + name;
    QStringList folders = QDir::toNativeSeparators(info.path()).split(separator, Qt::SkipEmptyParts);
    // Trailing folders are taken while root + "..." + the rest still fits.
    for (qsizetype i = folders.size() - 1; i >= 0; --i) {
        QString longer = separator + folders[i] + rest;
        if (root.size() + 3 + longer.size() > maxLength)
            break;
        rest = longer;
    }
    if (root.size() + 3 + rest.size() > maxLength)
        return name;
    return root + QStringLiteral("...") + rest;
}

void CRecentFileList::Add(const QString& path) {
    if (path.isEmpty())
        return;
    QString absolute = AbsolutePath(path);
    entries_.removeAll(absolute);
    entries_.prepend(absolute);
    while (entries_.size() > RECENT_FILE_COUNT)
        entries_.removeLast();
}

void CRecentFileList::Remove(const QString& path) {
    // Compares the text as given, without making it absolute, so pass an entry as Entries()
    // returns it.
    entries_.removeAll(path);
}

void CRecentFileList::Read(QSettings* settings) {
    entries_.clear();
    for (int i = 0; i < RECENT_FILE_COUNT; ++i) {
        QString path = settings->value(ValueName(i)).toString();
        if (!path.isEmpty() && !entries_.contains(path))
            entries_.append(path);
    }
}

void CRecentFileList::Write(QSettings* settings) const {
    for (int i = 0; i < RECENT_FILE_COUNT; ++i) {
        if (i < entries_.size())
            settings->setValue(ValueName(i), entries_[i]);
        else
            settings->remove(ValueName(i));
    }
}

QString CRecentFileList::MenuText(int index) const {
    QString path = AbbreviatePath(entries_.value(index), RECENT_FILE_SHOWN_LENGTH);
    // Doubling comes after shortening, so the extra "&" characters do not count against the shown
    // length.
    path.replace(u'&', QStringLiteral("&&"));
    // The path is inserted last, so a "%1" inside a file name is not taken for a placeholder.
    return QStringLiteral("&%1 %2").arg(index + 1).arg(path);
}
