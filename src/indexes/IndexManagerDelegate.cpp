/*
 * Drives the index manager window. go() rereads presence and lets process() turn each checkbox
 * into removals and a queue of names. downloadQueue() then fetches that queue one Download at a
 * time, starting each only after the previous finished message reaches the main queue. The
 * transfer's slots hand window updates to post(), which drops them once this delegate is gone.
 * m_shown records what presence last put into each checkbox, and readPresence compares it with the
 * checkbox to tell the user's choices apart. setOutlets must come first, since most methods reach
 * the controls through it.
 */
#include "IndexManagerDelegate.h"

#include "Download.h"
#include "FitsCheck.h"
#include "IndexCatalogue.h"
#include "LevelIndicator.h"
#include "MainQueue.h"
#include "SystemLog.h"
#include "WebAddresses.h"
#include "Workspace.h"
#include "WorkspacePaths.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QEvent>
#include <QLabel>
#include <QWidget>

#include <algorithm>

namespace {

// go() with nothing to fetch shows 0 of this many, one per catalogue entry.
constexpr double EMPTY_PLAN_MAXIMUM = 33;

// A name's prefix picks its server; urlFor gives an empty URL for any other name.
const QLatin1String SERIES_4100_PREFIX("index-41");
const QLatin1String SERIES_4200_PREFIX("index-42");

} // namespace

IndexManagerDelegate::IndexManagerDelegate(QObject* parent)
    : QObject(parent), m_base4100(INDEX_SERVER_4100_URL()), m_base4200(INDEX_SERVER_4200_URL())
{
}

IndexManagerDelegate::~IndexManagerDelegate()
{
    // `download` is declared before m_network and would go after it, touching a reply the
    // network object had already deleted.
    download.reset();
}

void IndexManagerDelegate::setOutlets(const IndexManagerOutlets& outlets)
{
    m_outlets = outlets;
    setRunning(false);
    // Every activation of the window then rereads presence through eventFilter.
    m_outlets.window->installEventFilter(this);
}

bool IndexManagerDelegate::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_outlets.window && event->type() == QEvent::WindowActivate)
        readPresenceAgain();
    // The event always goes on; the filter only watches.
    return QObject::eventFilter(watched, event);
}

void IndexManagerDelegate::setIndexServers(const QUrl& base4100, const QUrl& base4200)
{
    m_base4100 = base4100;
    m_base4200 = base4200;
}

QList<QCheckBox*> IndexManagerDelegate::checkboxes() const
{
    QList<QCheckBox*> boxes;
    for (QWidget* series : {m_outlets.series4100.data(), m_outlets.series4200.data()})
        boxes += series->findChildren<QCheckBox*>(Qt::FindDirectChildrenOnly);
    return boxes;
}

void IndexManagerDelegate::post(std::function<void()> part)
{
    // The QPointer is checked when the part runs, so a part that captured this is skipped once the
    // delegate has been destroyed.
    MainQueue::post([self = QPointer(this), part = std::move(part)] {
        if (self)
            part();
    });
}

void IndexManagerDelegate::setStatus(const QString& text)
{
    m_outlets.statusText->setText(text);
    emit statusChanged(text);
}

void IndexManagerDelegate::appendStatus(const QString& piece)
{
    // Builds on the label's own text, so "Downloading <name>" becomes "Downloading <name> (1234
    // bytes)".
    setStatus(m_outlets.statusText->text() + piece);
}

void IndexManagerDelegate::setRunning(bool running)
{
    m_outlets.goButton->setEnabled(!running);
    m_outlets.abortButton->setEnabled(running);
}

void IndexManagerDelegate::uncountFailedFile()
{
    // The Files bar counted the file when it started; from here it counts the files fetched, so
    // a failed run never stands full. After an abort it is at 0 already.
    LevelIndicator& files = *m_outlets.queueIndicator;
    // Example: three files are queued, the first is fetched and the second fails; the bar stood at
    // 2 and drops to 1.
    files.setIntegerValue(std::max<qint64>(0, files.integerValue() - 1));
}

QUrl IndexManagerDelegate::urlFor(const QString& name) const
{
    // The name goes in unescaped: catalogue names need none.
    if (name.startsWith(SERIES_4100_PREFIX))
        return QUrl(m_base4100.toString() + name, QUrl::StrictMode);
    if (name.startsWith(SERIES_4200_PREFIX))
        return QUrl(m_base4200.toString() + name, QUrl::StrictMode);
    return {};
}

void IndexManagerDelegate::downloadDidBegin()
{
    // Reset at once, not in the posted part, so the counts of the data messages that follow start
    // from zero.
    currentLength = 0;
    post([this] { m_outlets.fileIndicator->setIntegerValue(0); });
}

void IndexManagerDelegate::didReceiveResponse(qint64 expectedContentLength)
{
    post([this, expectedContentLength] {
        appendStatus(QStringLiteral(" (%1 bytes)").arg(expectedContentLength));
        m_outlets.fileIndicator->setMaxValue(static_cast<double>(expectedContentLength));
    });
}

void IndexManagerDelegate::didReceiveDataOfLength(qint64 length)
{
    currentLength += length;
    // The posted part reads currentLength when it runs, so it shows the total at that moment,
    // which may already include later chunks.
    post([this] { m_outlets.fileIndicator->setIntegerValue(currentLength); });
}

void IndexManagerDelegate::downloadDidFinish()
{
    // downloadQueue replaces `download`; posting keeps that from happening while the old Download
    // is still emitting finished.
    post([this] { downloadQueue(); });
}

void IndexManagerDelegate::didFailWithError(const QString& description)
{
    SystemLog::write(("file failed " + description).toStdString());
    // The rest of `queue` stays as it was; nothing starts it, and the next go() or abort() empties
    // it.
    post([this] {
        appendStatus(QStringLiteral(" - failed"));
        setRunning(false);
        uncountFailedFile();
        readPresenceAgain();
    });
}

void IndexManagerDelegate::downloadQueue()
{
    if (queue.isEmpty()) {
        download.reset();
        setStatus(QStringLiteral("Done"));
        setRunning(false);
        readPresenceAgain();
        return;
    }
    const QString name = queue.takeFirst();
    // A file is counted as it starts: with 3 queued, the bar reads 1, 2 and 3 as each one begins.
    m_outlets.queueIndicator->setIntegerValue(m_outlets.queueIndicator->integerValue() + 1);
    setStatus("Downloading " + name);

    // Assigning destroys the run's previous transfer; the file is written to FOLDER()/<name>.
    download = Download::create(m_network, urlFor(name), FOLDER() + QLatin1Char('/') + name);
    // With no transfer created, the run ends as it does after a failure, with the file uncounted.
    if (!download) {
        setStatus("Failed to download " + name);
        setRunning(false);
        uncountFailedFile();
        readPresenceAgain();
        return;
    }
    // An error page sent as a success, or data that end before the last HDU does, is no index file.
    download->setCompletenessCheck(FitsCheck::whyNotWhole);
    connect(download.get(), &Download::began, this, &IndexManagerDelegate::downloadDidBegin);
    connect(download.get(), &Download::receivedResponse, this, &IndexManagerDelegate::didReceiveResponse);
    connect(download.get(), &Download::receivedData, this, &IndexManagerDelegate::didReceiveDataOfLength);
    connect(download.get(), &Download::finished, this, &IndexManagerDelegate::downloadDidFinish);
    connect(download.get(), &Download::failed, this, &IndexManagerDelegate::didFailWithError);
}

void IndexManagerDelegate::process(QCheckBox* checkbox)
{
    // A checkbox whose text names no catalogue entry plans nothing.
    const QStringList* files = findIndexEntry(checkbox->text());
    if (!files)
        return;
    const Qt::CheckState state = checkbox->checkState();
    // operator[] records a default for a checkbox that has never been read: Unchecked with nothing
    // present, so nothing can be removed for it.
    ShownPresence& shown = m_shown[checkbox];
    for (const QString& name : *files) {
        const bool present = isIndexPresent(name);
        // Removal needs all three conditions: the file is on disk now, the box is unticked, and
        // the file was shown present when presence was last read.
        if (present && state == Qt::Unchecked && shown.present.contains(name)) {
            QString error;
            if (WORKSPACE().recycle(FOLDER() + QLatin1Char('/') + name, &error)) {
                shown.present.remove(name);
                setStatus("Removed " + name);
            } else {
                SystemLog::write(("file failed " + error).toStdString());
                setStatus("Failed to remove " + name);
            }
        } else if (!present && state == Qt::Checked) {
            // Names are appended in the entry's order, after the names of earlier checkboxes.
            queue.append(name);
        }
    }
    // Once every file shown present has gone, the window shows what the user asked for, and
    // presence is the window's to show again; a file that could not be moved keeps the choice
    // open, so that the next Go tries it again. A tick stays the user's until its files are there.
    if (state == Qt::Unchecked && shown.present.isEmpty())
        shown.state = state;
}

void IndexManagerDelegate::skip2(QObject* sender)
{
    auto* checkbox = qobject_cast<QCheckBox*>(sender);
    // A click that left the box mixed is moved on to Checked; other states are left alone.
    if (checkbox && checkbox->checkState() == Qt::PartiallyChecked)
        checkbox->setCheckState(Qt::Checked);
}

void IndexManagerDelegate::readme()
{
    const QUrl& url = SOLVER_SUITE_README_URL();
    // An invalid address opens nothing.
    if (url.isValid())
        WORKSPACE().openURL(url);
}

void IndexManagerDelegate::abort()
{
    // Emptied first, so a finish message already posted finds nothing left to start.
    queue.clear();
    if (download)
        download->cancel();
    setStatus(QStringLiteral("Aborted"));
    setRunning(false);
    // The Files bar returns to 0, and uncountFailedFile keeps it there rather than going below.
    m_outlets.queueIndicator->setIntegerValue(0);
    readPresenceAgain();
}

void IndexManagerDelegate::go()
{
    queue.clear();
    // Presence is reread first, so the plan works from the disk as it is now while boxes the user
    // changed keep their choice.
    readPresenceAgain();
    for (QCheckBox* checkbox : checkboxes())
        process(checkbox);
    if (queue.isEmpty()) {
        // With nothing to fetch, no run starts and Go stays enabled.
        m_outlets.queueIndicator->setMaxValue(EMPTY_PLAN_MAXIMUM);
        m_outlets.queueIndicator->setIntegerValue(0);
        return;
    }
    setRunning(true);
    // One step per queued name.
    m_outlets.queueIndicator->setMaxValue(static_cast<double>(queue.size()));
    m_outlets.queueIndicator->setIntegerValue(0);
    downloadQueue();
}

IndexManagerDelegate::ShownPresence IndexManagerDelegate::presenceOf(const QStringList& files)
{
    ShownPresence shown;
    for (const QString& name : files)
        if (isIndexPresent(name))
            shown.present.insert(name);
    // Example: an entry of 3 files with 2 present shows PartiallyChecked; with 0 present, or with
    // no files at all, it shows Unchecked.
    shown.state = shown.present.isEmpty()               ? Qt::Unchecked
                  : shown.present.size() == files.size() ? Qt::Checked
                                                         : Qt::PartiallyChecked;
    return shown;
}

void IndexManagerDelegate::readPresence(QCheckBox* checkbox, bool keepUsersChoice)
{
    const QStringList* files = findIndexEntry(checkbox->text());
    if (!files)
        return;
    const ShownPresence shown = presenceOf(*files);
    // Example: presence last showed Unchecked and the user ticked the box. While the files are
    // missing it stays Checked; once all are fetched, presence also says Checked and is recorded
    // again.
    const Qt::CheckState state = checkbox->checkState();
    // The user's choice stays until presence agrees with it.
    if (keepUsersChoice && state != m_shown.value(checkbox).state && state != shown.state)
        return;
    checkbox->setCheckState(shown.state);
    // Recorded even when the state is unchanged, so process() removes only files this read saw
    // present.
    m_shown.insert(checkbox, shown);
}

void IndexManagerDelegate::readPresenceAgain()
{
    for (QCheckBox* checkbox : checkboxes())
        readPresence(checkbox, true);
}

void IndexManagerDelegate::show()
{
    // Choices are not kept here: every checkbox is reset to what is on disk.
    for (QCheckBox* checkbox : checkboxes())
        readPresence(checkbox, false);
    m_outlets.window->show();
    m_outlets.window->raise();
    m_outlets.window->activateWindow();
}

void IndexManagerDelegate::showIfNoIndexFound()
{
    // Every name is tested, not just up to the first present one.
    qsizetype present = 0;
    // Counts files, not entries, over the whole catalogue.
    for (const IndexEntry& entry : FILES())
        for (const QString& name : entry.files)
            present += isIndexPresent(name) ? 1 : 0;
    if (present == 0)
        show();
}
