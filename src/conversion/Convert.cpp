#include "Convert.h"

bool Convert(const QString&, const QString&)
{
    return false;
}
