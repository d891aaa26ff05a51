#pragma once

#include <QHash>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>

class Download;
class LevelIndicator;
class QAbstractButton;
class QCheckBox;
class QLabel;
class QWidget;

// The index manager window's controls; the window owns them for the whole run.
struct IndexManagerOutlets {
    QPointer<QWidget> window;
    QPointer<QWidget> series4200;
    QPointer<QWidget> series4100;
    QPointer<QAbstractButton> goButton;
    QPointer<QAbstractButton> abortButton;
    QPointer<LevelIndicator> queueIndicator;
    QPointer<LevelIndicator> fileIndicator;
    QPointer<QLabel> statusText;
};

// The index manager: shows which catalogue entries are present, moves the files of unticked
// entries to the Trash and fetches the missing files of ticked ones, one at a time.
//
// Presence is read again whenever the window becomes active, right before Go plans and when a
// run ends, for every checkbox the user has not changed since it was last read; a changed one
// holds the user's choice until presence agrees with it. Go moves a file to the Trash only when
// the window showed it present and the user then unticked its entry: files that appeared
// meanwhile were never the user's to remove.
//
// Main thread only. A run (the download chain) goes from a go() that queued at least one name
// to "Done", the first failure or abort(); meanwhile Go is disabled and Abort enabled. The
// transfer's messages do their immediate part at once and post the rest to the main queue;
// abort() does not withdraw posted parts, so a finish just before an abort still ends in "Done".
// The Files bar counts each file as it starts, and after a failure the files fetched.
class IndexManagerDelegate : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(IndexManagerDelegate)

public:
    explicit IndexManagerDelegate(QObject* parent = nullptr);
    ~IndexManagerDelegate() override;

    // Also puts Go and Abort in their idle states.
    void setOutlets(const IndexManagerOutlets& outlets);
    // The app always fetches from INDEX_SERVER_4100_URL / INDEX_SERVER_4200_URL; tests point
    // the chain at a local server. Each base ends with "/".
    void setIndexServers(const QUrl& base4100, const QUrl& base4200);

    // The transfer's messages.
    void downloadDidBegin();
    void didReceiveResponse(qint64 expectedContentLength);
    void didReceiveDataOfLength(qint64 length);
    void downloadDidFinish();
    void didFailWithError(const QString& description);

    // Starts the next name of `queue`, or ends the run when none is left.
    void downloadQueue();
    // Moves the files of an unticked checkbox's entry that the window showed present to the
    // Trash and queues the missing files of a ticked one; a mixed checkbox plans nothing. A file
    // that cannot be moved stays, shows "Failed to remove <name>", writes one system-log line and
    // is tried again at the next Go.
    void process(QCheckBox* checkbox);

    // Actions.
    // A click never leaves a checkbox mixed.
    void skip2(QObject* sender);
    void readme();
    void abort();
    void go();
    // Sets every checkbox from presence and brings the window to the front.
    void show();
    // Runs show() when not one index file of the catalogue is present.
    void showIfNoIndexFound();

    // Names still to fetch, the next one first.
    QStringList queue;
    // Bytes received of the current file.
    qint64 currentLength = 0;
    // The transfer last created by downloadQueue(); emptied when a run ends with "Done".
    std::unique_ptr<Download> download;

signals:
    // Every text the status line is given, in order; the label itself has no change signal.
    void statusChanged(const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // What the window last showed of an entry from presence: the checkbox's state then, and the
    // entry's files that were present. A checkbox in another state holds the user's choice.
    struct ShownPresence {
        Qt::CheckState state = Qt::Unchecked;
        QSet<QString> present;
    };

    // The direct checkboxes of series4100, then of series4200, each in its view's order.
    QList<QCheckBox*> checkboxes() const;
    static ShownPresence presenceOf(const QStringList& files);
    // Sets the checkbox from presence and records what it shows; with `keepUsersChoice`, not while
    // it holds a choice of the user's that presence does not agree with yet.
    void readPresence(QCheckBox* checkbox, bool keepUsersChoice);
    // readPresence for every checkbox, keeping the user's choices.
    void readPresenceAgain();
    // Runs `part` in a later turn of the main loop unless this controller is gone by then.
    void post(std::function<void()> part);
    void setStatus(const QString& text);
    void appendStatus(const QString& piece);
    void setRunning(bool running);
    void uncountFailedFile();
    QUrl urlFor(const QString& name) const;

    IndexManagerOutlets m_outlets;
    QHash<const QCheckBox*, ShownPresence> m_shown;
    // Shared by every transfer, so that the files of a run reuse one connection; it must outlive
    // `download`, which the destructor therefore ends first.
    QNetworkAccessManager m_network;
    QUrl m_base4100;
    QUrl m_base4200;
};
