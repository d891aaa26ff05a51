#pragma once

#include <QObject>
#include <QPointer>

class QAbstractButton;
class QLabel;
class QProgressBar;
class QWidget;

// The index manager window's controls; the window owns them for the whole run.
struct IndexManagerOutlets {
    QPointer<QWidget> window;
    QPointer<QWidget> series4200;
    QPointer<QWidget> series4100;
    QPointer<QAbstractButton> goButton;
    QPointer<QAbstractButton> abortButton;
    QPointer<QProgressBar> queueIndicator;
    QPointer<QProgressBar> fileIndicator;
    QPointer<QLabel> statusText;
};

// The index manager: shows which catalogue entries are present. Main thread only.
class IndexManagerDelegate : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(IndexManagerDelegate)

public:
    explicit IndexManagerDelegate(QObject* parent = nullptr);

    void setOutlets(const IndexManagerOutlets& outlets);

    // Sets every checkbox from presence and brings the window to the front.
    void show();
    // Runs show() when not one index file of the catalogue is present.
    void showIfNoIndexFound();

private:
    IndexManagerOutlets m_outlets;
};
