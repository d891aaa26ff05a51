#include "Workspace.h"

#include "LibraryOpening.h"
#include "Trash.h"

#include <QDesktopServices>

void Workspace::openURL(const QUrl& url) const
{
    // The program that shows the page inherits what is open when it starts.
    const auto noOpenings = blockLibraryOpenings();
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
