#pragma once

#include "HttpServer.h"
#include "RecordingSolverView.h"
#include "SolverDelegate.h"

#include <gtest/gtest.h>

#include <memory>

// A solver controller with a recording view of its window, and the HTTP API on a free loopback port.
class HttpApiFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The log as plain text, once the queued log lines have been shown.
    QString logText();
    // The colour of the last log line that equals `line`.
    QColor colorOfLine(const QString& line);
    QString status() const { return solver.statusSnapshot().status; }
    QString temporaryFolder() const;
    QByteArray get(const QString& path);

    RecordingSolverView view;
    SolverDelegate solver;
    // Declared after the solver: it is stopped, and its handlers gone, before the solver goes.
    HttpServer server{"Noctiplex 1.0.0"};
    quint16 port = 0;
};
