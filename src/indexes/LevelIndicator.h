#pragma once

#include <QProgressBar>

// A progress bar that keeps a 64-bit value and a maximum of any size, shown scaled down to
// the bar's int range, with the counts as its text ("3 of 12", or only the value while the
// maximum is unknown, -1). The value and maximum read back exactly as they were set.
class LevelIndicator : public QProgressBar {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LevelIndicator)

public:
    explicit LevelIndicator(QWidget* parent = nullptr);

    double maxValue() const { return m_maxValue; }
    void setMaxValue(double maxValue);
    qint64 integerValue() const { return m_integerValue; }
    void setIntegerValue(qint64 value);

private:
    void display();

    double m_maxValue = 0;
    qint64 m_integerValue = 0;
};
