#include "HttpApiFixture.h"

#include "HttpApi.h"
#include "HttpClient.h"
#include "Paths.h"
#include "TestEnvironment.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

void HttpApiFixture::SetUp()
{
    // Each case starts without the uploads of the cases before it in the same process.
    for (const QString& name : QDir(temporaryFolder()).entryList(QDir::Files | QDir::Hidden))
        QFile::remove(temporaryFolder() + name);
    solver.setView(&view);
    HttpApi::addRoutes(server, solver);
    ASSERT_TRUE(server.start(0).started);
    port = server.port().value_or(0);
    ASSERT_NE(port, 0);
}

void HttpApiFixture::TearDown()
{
    // A job started by an upload must end before its controller goes.
    TestEnvironment::processEventsUntil([this] { return status() != "busy"; }, std::chrono::seconds(60));
    if (status() == "busy")
        solver.releaseClaim();
    QCoreApplication::processEvents();
}

QString HttpApiFixture::logText()
{
    QCoreApplication::processEvents();
    return view.logText();
}

QColor HttpApiFixture::colorOfLine(const QString& line)
{
    QCoreApplication::processEvents();
    QColor color;
    for (const RecordingSolverView::LogLine& logged : view.logLines())
        if (logged.text == line)
            color = logged.color;
    return color;
}

QString HttpApiFixture::temporaryFolder() const
{
    return Paths::temporaryFolder();
}

QByteArray HttpApiFixture::get(const QString& path)
{
    return HttpClient::curl({HttpClient::url(port, path)}).output;
}
