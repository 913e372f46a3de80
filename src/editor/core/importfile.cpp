// Reading a whole import file (see tableimport.h).
#include "editor/core/tableimport.h"

#include <QFile>
#include <QString>

// Sizes *data once from the reported file size and then reads in a loop, because one read may
// return fewer bytes than asked; a failed open or read returns false with Qt's error text in
// *error.
bool ReadImportFile(const std::u16string& path, std::string* data, std::u16string* error) {
    QFile file(QString::fromUtf16(path.data(), static_cast<qsizetype>(path.size())));
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString().toStdU16String();
        return false;
    }
    const qint64 size = file.size();
    data->resize(static_cast<size_t>(size > 0 ? size : 0));
    qint64 done = 0;
    while (done < size) {
        const qint64 n = file.read(data->data() + done, size - done);
        if (n <= 0) {
            *error = file.errorString().toStdU16String();
            return false;
        }
        done += n;
    }
    return true;
}
