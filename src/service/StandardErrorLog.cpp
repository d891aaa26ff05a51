/*
 * Forwards every view call to the wrapped window and also copies logged text to standard error.
 * Each logged text is split at line feeds, each non-empty line gets its prefix and has its control
 * characters replaced, and the whole text is then written with a single fwrite before the window
 * receives it unchanged.
 */
#include "StandardErrorLog.h"

#include "LogColours.h"

#include <QByteArray>
#include <QStringView>

#include <cstdio>

namespace {

const QByteArray PREFIX = QByteArrayLiteral("noctiplex: ");
const QByteArray ERROR_PREFIX = QByteArrayLiteral("noctiplex: error: ");

QString withoutControlCharacters(QStringView line)
{
    QString plain = line.toString();
    for (QChar& character : plain)
        if (character.category() == QChar::Other_Control && character != QLatin1Char('\t'))
            character = QLatin1Char('?');
    return plain;
}

} // namespace

StandardErrorLog::StandardErrorLog(SolverView& window) : m_window(window) {}

void StandardErrorLog::appendLog(const QString& text, const std::optional<QColor>& color)
{
    // Only an exact red colour selects the error prefix; no colour, green and yellow all use the
    // plain one.
    const QByteArray& prefix = color == RED() ? ERROR_PREFIX : PREFIX;
    QByteArray lines;
    // "\nDone in 2 seconds\n" gives the single line "noctiplex: Done in 2 seconds"; the empty
    // parts are dropped.
    for (QStringView line : QStringView(text).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        lines += prefix + withoutControlCharacters(line).toUtf8() + '\n';
    // A text made only of line feeds writes nothing to standard error, but the window still
    // receives it.
    if (!lines.isEmpty())
        std::fwrite(lines.constData(), 1, size_t(lines.size()), stderr);
    m_window.appendLog(text, color);
}

void StandardErrorLog::setSolveEnabled(bool enabled)
{
    m_window.setSolveEnabled(enabled);
}

void StandardErrorLog::setAbortEnabled(bool enabled)
{
    m_window.setAbortEnabled(enabled);
}

bool StandardErrorLog::removeFilesChecked() const
{
    return m_window.removeFilesChecked();
}
