#include "HttpApiFixture.h"

#include "HttpApi.h"
#include "HttpClient.h"
#include "Paths.h"
#include "TestEnvironment.h"

#include <QCoreApplication>

void HttpApiFixture::SetUp()
{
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
