/*
 * Builds the index table once, on first use, and keeps it for the program's lifetime; lookups scan
 * it in table order.
 */
#include "IndexCatalogue.h"

#include "FileManager.h"
#include "WorkspacePaths.h"

#include <utility>

namespace {

std::vector<IndexEntry> makeCatalogue()
{
    std::vector<IndexEntry> entries;
    const auto single = [&](int number) {
        const QString name = QStringLiteral("index-%1.fits").arg(number);
        entries.push_back({name, {name}});
    };
    // For 4207 and 12 the title is index-4207-*.fits and the files are index-4207-00.fits to
    // index-4207-11.fits, the piece number padded to two digits.
    const auto multi = [&](int number, int count) {
        IndexEntry entry{QStringLiteral("index-%1-*.fits").arg(number), {}};
        for (int i = 0; i < count; ++i)
            entry.files.append(QStringLiteral("index-%1-%2.fits").arg(number).arg(i, 2, 10, QLatin1Char('0')));
        entries.push_back(std::move(entry));
    };
    // 12 single entries, 3 of 12 files, 5 of 48 and 13 single: 33 entries, 301 files.
    for (int n = 4219; n >= 4208; --n)
        single(n);
    for (int n = 4207; n >= 4205; --n)
        multi(n, 12);
    for (int n = 4204; n >= 4200; --n)
        multi(n, 48);
    for (int n = 4119; n >= 4107; --n)
        single(n);
    return entries;
}

} // namespace

const std::vector<IndexEntry>& FILES()
{
    // Built on the first call; the pointers findIndexEntry returns into it stay valid from then
    // on.
    static const std::vector<IndexEntry> catalogue = makeCatalogue();
    return catalogue;
}

const QStringList* findIndexEntry(const QString& title)
{
    for (const IndexEntry& entry : FILES())
        if (entry.title == title)
            return &entry.files;
    return nullptr;
}

bool isIndexPresent(const QString& name)
{
    return FILE_MANAGER().fileExists(FOLDER() + QLatin1Char('/') + name);
}
