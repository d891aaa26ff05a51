#pragma once

#include <QString>

// Seconds for the "Done in … seconds" messages: rounded to hundredths (halves away from zero)
// and written as the shortest decimal that reads back as the same double, always with a
// decimal point: 0.0, 0.05, 3.5, 12.34.
QString elapsedSecondsText(double seconds);
