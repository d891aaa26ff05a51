#pragma once

#include <QString>
#include <QUrl>

// Web pages and the Trash.
class Workspace {
public:
    void openURL(const QUrl& url) const;
    // False when the file stays; `error` then says which file and why.
    bool recycle(const QString& path, QString* error = nullptr) const;
};

const Workspace& WORKSPACE();
