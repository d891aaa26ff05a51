#pragma once

#include "SkyField.h"

#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

#include <sys/resource.h>

// The real app binary, offscreen, serving on port 8080 in this test's own HOME, with the Tycho-2
// index files in its workspace folder, a scale hint that keeps a solve short, and the standard
// sky field rendered as "field.fits" in HOME. Tests that use it run in a network namespace of
// their own.
class AppFixture : public ::testing::Test {
protected:
    void SetUp() override;
    // Ends the app by its own pid.
    void TearDown() override;

    static QString url(const QString& path);
    QJsonObject status();
    // Polls the status until the job is no longer busy; the last reply.
    QJsonObject finalStatus();
    // A "done" status whose calibration is the field's true centre and scale.
    void expectSolved(const QJsonObject& status);

    // The app's descriptor limit, soft and hard, when not 0; else it inherits the test's.
    rlim_t descriptorLimit = 0;
    SkyField::Field field;
    QString fieldPath;
    QProcess app;
};
