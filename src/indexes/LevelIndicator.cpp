#include "LevelIndicator.h"

#include <algorithm>
#include <limits>

namespace {

// The bar's own range is int; larger counts are divided down to fit.
constexpr double BAR_RANGE = std::numeric_limits<int>::max();

} // namespace

LevelIndicator::LevelIndicator(QWidget* parent) : QProgressBar(parent)
{
    setTextVisible(true);
    display();
}

void LevelIndicator::setMaxValue(double maxValue)
{
    m_maxValue = maxValue;
    display();
}

void LevelIndicator::setIntegerValue(qint64 value)
{
    m_integerValue = value;
    display();
}

void LevelIndicator::display()
{
    // An unknown maximum (-1) shows an empty bar; a busy bar would keep moving after the run.
    const double maximum = std::max(0.0, m_maxValue);
    const double scale = std::max(1.0, maximum / BAR_RANGE);
    const double shown = std::clamp(static_cast<double>(m_integerValue), 0.0, maximum) / scale;
    setRange(0, std::max(1, static_cast<int>(maximum / scale)));
    setValue(static_cast<int>(shown));
    // The counts themselves: the bar's own percentage says nothing of how many.
    setFormat(m_maxValue < 0 ? QString::number(m_integerValue)
                             : QStringLiteral("%1 of %2").arg(m_integerValue).arg(static_cast<qint64>(m_maxValue)));
}
