#include "Trash.h"

#include <QFile>

namespace Trash {

bool moveToTrash(const QString& path)
{
    return QFile::moveToTrash(path);
}

} // namespace Trash
