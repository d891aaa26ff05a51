/*
 * Each colour is built once, on its first use, and the same object is returned by reference
 * afterwards.
 */
#include "LogColours.h"

const QColor& GREEN()
{
    static const QColor color = QColor::fromRgbF(0.0f, 0.6f, 0.0f, 1.0f);
    return color;
}

const QColor& YELLOW()
{
    static const QColor color = QColor::fromRgbF(1.0f, 0.5f, 0.0f, 1.0f);
    return color;
}

const QColor& RED()
{
    static const QColor color = QColor::fromRgbF(0.8f, 0.0f, 0.0f, 1.0f);
    return color;
}
