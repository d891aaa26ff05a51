#include "IndexManagerDelegate.h"

#include "Constants.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QWidget>

IndexManagerDelegate::IndexManagerDelegate(QObject* parent) : QObject(parent) {}

void IndexManagerDelegate::setOutlets(const IndexManagerOutlets& outlets)
{
    m_outlets = outlets;
}

void IndexManagerDelegate::show()
{
    for (QWidget* series : {m_outlets.series4100.data(), m_outlets.series4200.data()}) {
        const auto boxes = series->findChildren<QCheckBox*>(Qt::FindDirectChildrenOnly);
        for (QCheckBox* box : boxes) {
            const QStringList* files = findIndexEntry(box->text());
            if (!files)
                continue;
            qsizetype present = 0;
            for (const QString& name : *files)
                present += isIndexPresent(name) ? 1 : 0;
            box->setCheckState(present == 0 ? Qt::Unchecked
                                            : present == files->size() ? Qt::Checked : Qt::PartiallyChecked);
        }
    }
    m_outlets.window->show();
    m_outlets.window->raise();
    m_outlets.window->activateWindow();
}

void IndexManagerDelegate::showIfNoIndexFound()
{
    for (const IndexEntry& entry : FILES())
        for (const QString& name : entry.files)
            if (isIndexPresent(name))
                return;
    show();
}
