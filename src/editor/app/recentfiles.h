// The recent-file list of the File menu: at most RECENT_FILE_COUNT paths, the most recently
// opened first, no path twice (paths compared as absolute paths).  The list lives in the
// editor's settings file, group "Recent File List", values "File1".."File8" in list order;
// it is read when the main frame is made and written when it is destroyed, like the rest of
// the framework's state.  Menu commands ID_FILE_MRU_FIRST + i open entry i.
#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>

constexpr int RECENT_FILE_COUNT = 8;

// The path as the menu shows it: the file name alone for a file in the current folder; else
// the whole path when it has at most maxLength characters; else the root, "...", and as many
// trailing folders as fit before the file name (the file name alone when even one does not).
QString AbbreviatePath(const QString& path, int maxLength);

constexpr int RECENT_FILE_SHOWN_LENGTH = 30;

class CRecentFileList {
public:
    const QStringList& Entries() const { return entries_; }
    // Puts the path at the head; an equal entry further down moves up, the oldest falls off.
    void Add(const QString& path);
    void Remove(const QString& path);
    // Reads the stored entries (empty values and repeats skipped); replaces the list.
    void Read(QSettings* settings);
    // Writes the list; values beyond its end are removed.
    void Write(QSettings* settings) const;
    // The menu text of entry index: "&<n> <shown path>", with "&" in the path doubled.
    QString MenuText(int index) const;

private:
    QStringList entries_;
};
