#pragma once

#include <QString>
#include <QStringList>

#include <vector>

// One entry of the index catalogue: a checkbox title and the index files it stands for.
struct IndexEntry {
    QString title;
    QStringList files; // ascending
};

// The 33 entries of the index catalogue, in table order; 301 file names in all.
const std::vector<IndexEntry>& FILES();
// The files of the entry with exactly this title, or nothing.
const QStringList* findIndexEntry(const QString& title);
// True when something exists at FOLDER/name, a link counting by its target; nothing else is
// tested. The one presence rule of the index manager and the solver configuration.
bool isIndexPresent(const QString& name);
