#include "SolutionLine.h"

#include <QStringList>

#include <array>
#include <cctype>
#include <cstdlib>
#include <locale.h>
#include <utility>

namespace {

using Field = SolutionValue;

const std::array<std::pair<const char*, Field>, 4> PREFIXES{{
    {"ra_center ", Field::RaCenter},
    {"dec_center ", Field::DecCenter},
    {"orientation ", Field::Orientation},
    {"pixscale ", Field::PixelScale},
}};

// Made once and never freed: strtod_l may use it from several threads at once.
locale_t cLocale()
{
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    return locale;
}

} // namespace

namespace SolutionLine {

std::optional<double> parseNumber(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    // strtod skips leading white space; a piece that starts with it is no number here.
    if (bytes.isEmpty() || std::isspace(static_cast<unsigned char>(bytes.front())))
        return std::nullopt;
    char* end = nullptr;
    const double value = strtod_l(bytes.constData(), &end, cLocale());
    // An embedded NUL ends strtod's reading early, so it leaves the end short as well.
    if (end != bytes.constData() + bytes.size())
        return std::nullopt;
    return value;
}

std::optional<Parsed> parse(const QString& line)
{
    for (const auto& [prefix, field] : PREFIXES) {
        if (!line.startsWith(QLatin1String(prefix)))
            continue;
        const QStringList pieces = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        return Parsed{field, pieces.size() > 1 ? parseNumber(pieces[1]) : std::nullopt};
    }
    return std::nullopt;
}

} // namespace SolutionLine
