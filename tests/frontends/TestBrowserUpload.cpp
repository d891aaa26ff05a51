// The upload form as a person uses it: Debian's chromium, headless, driven by playwright-core
// (installed into the build folder by the browser_npm_ci set-up test), against the real app.
#include "AppFixture.h"
#include "TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>

#include <gtest/gtest.h>

namespace {

constexpr int BROWSER_TIMEOUT_MS = 90000;
const QString CHROMIUM = QStringLiteral("/usr/bin/chromium");

using BrowserUploadTest = AppFixture;

TEST_F(BrowserUploadTest, SubmittedFormStartsTheJob)
{
    if (!QFile::exists(CHROMIUM))
        GTEST_SKIP() << "chromium is not installed at " << CHROMIUM.toStdString() << " (scripts/install-deps adds it)";

    const QString profile = TestEnvironment::root() + QStringLiteral("/chromium-profile");
    ASSERT_TRUE(QDir().mkpath(profile));
    QProcess browser;
    browser.setProcessChannelMode(QProcess::SeparateChannels);
    browser.start(QStringLiteral("node"), {TestEnvironment::binaryDir() + QStringLiteral("/tests/frontends/browser/submit-form.cjs"),
                                           url(QStringLiteral("/")), fieldPath, profile});
    ASSERT_TRUE(browser.waitForFinished(BROWSER_TIMEOUT_MS)) << "the browser did not finish";
    ASSERT_EQ(browser.exitCode(), 0) << browser.readAllStandardError().toStdString();
    EXPECT_EQ(browser.readAllStandardOutput(), "{\"status\":\"success\"}");

    const QJsonObject now = status();
    EXPECT_TRUE(now.value("status") == "busy" || now.value("status") == "done")
        << QJsonDocument(now).toJson().toStdString();
    expectSolved(finalStatus());
}

} // namespace
