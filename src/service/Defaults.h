#pragma once

#include <QString>

#include <optional>

// The settings store, "~/.config/ORVENNA/Noctiplex.conf". Safe to use from any thread.
class Defaults {
public:
    // The organisation and application names the store is kept under.
    static constexpr const char* ORGANISATION = "ORVENNA";
    static constexpr const char* APPLICATION = "Noctiplex";

    bool boolForKey(const QString& key) const;
    void setBool(const QString& key, bool value) const;
    std::optional<QString> stringForKey(const QString& key) const;
    void setString(const QString& key, const QString& value) const;
    void removeKey(const QString& key) const;
};

const Defaults& DEFAULTS();
