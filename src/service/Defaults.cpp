#include "Defaults.h"

#include <QSettings>

#include <mutex>

namespace {

// QSettings objects are not shared between threads; each call makes its own on one store,
// and the mutex keeps a write and a read from interleaving.
std::mutex settingsMutex;

QSettings openSettings()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QLatin1String(Defaults::ORGANISATION),
                     QLatin1String(Defaults::APPLICATION));
}

} // namespace

bool Defaults::boolForKey(const QString& key) const
{
    std::lock_guard lock(settingsMutex);
    return openSettings().value(key, false).toBool();
}

void Defaults::setBool(const QString& key, bool value) const
{
    std::lock_guard lock(settingsMutex);
    openSettings().setValue(key, value);
}

std::optional<QString> Defaults::stringForKey(const QString& key) const
{
    std::lock_guard lock(settingsMutex);
    const QVariant value = openSettings().value(key);
    if (!value.isValid())
        return std::nullopt;
    return value.toString();
}

void Defaults::setString(const QString& key, const QString& value) const
{
    std::lock_guard lock(settingsMutex);
    openSettings().setValue(key, value);
}

void Defaults::removeKey(const QString& key) const
{
    std::lock_guard lock(settingsMutex);
    openSettings().remove(key);
}

const Defaults& DEFAULTS()
{
    static const Defaults defaults;
    return defaults;
}
