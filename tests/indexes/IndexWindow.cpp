/*
 * Builds the index manager window through MainInterface and binds its controls by object name. It
 * also gives tests static helpers that put, link, list and restore files in the workspace folder
 * and the Trash. The constructor empties both folders, so each IndexWindow starts clean. Every
 * status text the delegate emits is appended to statusLines. Members are set up in declaration
 * order, so `interface` exists before the references taken from it.
 */
#include "IndexWindow.h"

#include "WorkspacePaths.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace {

template <typename T>
T& control(QWidget* window, const char* name)
{
    // A control that is missing or renamed ends the test run at construction.
    T* widget = window->findChild<T*>(QLatin1String(name));
    if (!widget)
        std::abort();
    return *widget;
}

QString trashFolder()
{
    // Built from GenericDataLocation, so tests that set XDG_DATA_HOME control where the Trash
    // lives.
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Trash");
}

} // namespace

IndexWindow::IndexWindow()
    : delegate(*interface.indexManager()), window(*interface.indexManagerWindow()),
      goButton(control<QPushButton>(&window, "goButton")), abortButton(control<QPushButton>(&window, "abortButton")),
      readmeButton(control<QPushButton>(&window, "readmeButton")),
      queueIndicator(control<LevelIndicator>(&window, "queueIndicator")),
      fileIndicator(control<LevelIndicator>(&window, "fileIndicator")),
      statusText(control<QLabel>(&window, "statusText"))
{
    // Both folders are emptied before the folder is made again.
    QDir(FOLDER()).removeRecursively();
    QDir(trashFolder()).removeRecursively();
    QDir().mkpath(FOLDER());
    // Records every text as it arrives, including ones the label may overwrite at once.
    QObject::connect(&delegate, &IndexManagerDelegate::statusChanged,
                     [this](const QString& text) { statusLines << text; });
}

IndexWindow::~IndexWindow() = default;

QCheckBox* IndexWindow::checkbox(const QString& title) const
{
    // The first box whose text equals the title; nullptr when none does.
    for (QCheckBox* box : checkboxes())
        if (box->text() == title)
            return box;
    return nullptr;
}

QList<QCheckBox*> IndexWindow::checkboxes() const
{
    return window.findChildren<QCheckBox*>();
}

void IndexWindow::putIndexFile(const QString& name, const QByteArray& content)
{
    QFile file(FOLDER() + QLatin1Char('/') + name);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        std::abort();
}

void IndexWindow::linkIndexFile(const QString& name)
{
    const QString target = QDir::homePath() + QStringLiteral("/linked-") + name;
    QFile file(target);
    // The target is flushed before the link is made, so the linked file already holds its five
    // bytes.
    if (!file.open(QIODevice::WriteOnly) || file.write("index") != 5 || !file.flush()
        || !QFile::link(target, FOLDER() + QLatin1Char('/') + name))
        std::abort();
}

bool IndexWindow::isInFolder(const QString& name)
{
    return QFile::exists(FOLDER() + QLatin1Char('/') + name);
}

QByteArray IndexWindow::contentOf(const QString& name)
{
    QFile file(FOLDER() + QLatin1Char('/') + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList IndexWindow::folderEntries()
{
    // Sorted by name, hidden entries included.
    return QDir(FOLDER()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

bool IndexWindow::isInTrash(const QString& name)
{
    return QFile::exists(trashFolder() + QStringLiteral("/files/") + name);
}

QStringList IndexWindow::trashEntries()
{
    return QDir(trashFolder() + QStringLiteral("/files")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

void IndexWindow::restoreFromTrash(const QString& name)
{
    // Moves only the file back; it aborts when the rename fails.
    if (!QFile::rename(trashFolder() + QStringLiteral("/files/") + name, FOLDER() + QLatin1Char('/') + name))
        std::abort();
}
