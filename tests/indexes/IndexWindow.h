#pragma once

#include "IndexManagerDelegate.h"
#include "LevelIndicator.h"
#include "MainInterface.h"

#include <QByteArray>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QStringList>

// The index manager window as the app builds it (MainInterface, offscreen), its controls found
// by object name, over an emptied workspace folder and Trash. Records every text the status
// line is given.
class IndexWindow {
public:
    IndexWindow();
    ~IndexWindow();
    IndexWindow(const IndexWindow&) = delete;
    IndexWindow& operator=(const IndexWindow&) = delete;

    QCheckBox* checkbox(const QString& title) const;
    QList<QCheckBox*> checkboxes() const;

    // Writes FOLDER/name.
    static void putIndexFile(const QString& name, const QByteArray& content = "index");
    // Links FOLDER/name to a file of its own outside the folder, as a user links index files.
    static void linkIndexFile(const QString& name);
    static bool isInFolder(const QString& name);
    static QByteArray contentOf(const QString& name);
    // Everything in FOLDER, hidden entries included.
    static QStringList folderEntries();
    static bool isInTrash(const QString& name);
    // The names in the Trash, in name order.
    static QStringList trashEntries();
    // Moves a file back from the Trash into FOLDER, as a file manager restores it.
    static void restoreFromTrash(const QString& name);

    MainInterface interface{false};
    IndexManagerDelegate& delegate;
    QWidget& window;
    QPushButton& goButton;
    QPushButton& abortButton;
    QPushButton& readmeButton;
    LevelIndicator& queueIndicator;
    LevelIndicator& fileIndicator;
    QLabel& statusText;
    // Every text that statusText was given, in order.
    QStringList statusLines;
};
