/*
 * Backs the editor's named settings with a QSettings INI file, turning typed raw values into INI
 * entries and back. Set picks the stored form, and Query recovers the bytes from the form it
 * finds.
 */
#include "editor/app/qtsettings.h"

#include <cstring>

std::unique_ptr<QSettings> OpenEditorSettingsFile() {
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Halvard Software"),
                                       QStringLiteral("Quarnstore++ GUI Editor"));
}

bool QtSettingsKey::Query(const char* name, std::vector<uint8_t>* data) {
    QString key = QString::fromLatin1(SETTINGS_GROUP) + u'/' + QString::fromLatin1(name);
    QVariant value = settings_->value(key);
    if (!value.isValid())
        return false;
    if (value.typeId() == QMetaType::QByteArray) {
        QByteArray bytes = value.toByteArray();
        data->assign(bytes.begin(), bytes.end());
        return true;
    }
    bool ok = false;
    // An INI number comes back as text, so it is parsed here; text that is no number counts as
    // missing.
    qlonglong number = value.toLongLong(&ok);
    if (!ok)
        return false;
    // Set writes DWORDs as signed numbers: 0xFFFFFFFF is stored as -1, and this cast turns it back
    // into 0xFFFFFFFF.
    uint32_t word = static_cast<uint32_t>(number);
    data->resize(4);
    std::memcpy(data->data(), &word, 4);
    return true;
}

bool QtSettingsKey::Set(const char* name, uint32_t type, const uint8_t* data, size_t size) {
    QString key = QString::fromLatin1(SETTINGS_GROUP) + u'/' + QString::fromLatin1(name);
    if (type == SETTING_DWORD && size == 4) {
        int32_t word;
        std::memcpy(&word, data, 4);
        settings_->setValue(key, word);
    } else {
        settings_->setValue(key, QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    }
    return settings_->status() == QSettings::NoError;
}
