#include "Workspace.h"

#include "Trash.h"

#include <QDesktopServices>

void Workspace::openURL(const QUrl& url) const
{
    QDesktopServices::openUrl(url);
}

bool Workspace::recycle(const QString& path, QString* error) const
{
    return Trash::moveToTrash(path, error);
}

const Workspace& WORKSPACE()
{
    static const Workspace workspace;
    return workspace;
}
