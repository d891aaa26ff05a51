/*
 * Redirects file descriptor 2 into a temporary file for the object's lifetime and restores it
 * afterwards. stdio is flushed before each switch so buffered text reaches the right target.
 * text() reads the whole file from offset 0 through the shared descriptor, which leaves the offset
 * at the end, so later writes append.
 */
#pragma once

#include <QFile>
#include <QString>

#include <cstdio>
#include <unistd.h>

// Sends what the process writes to standard error (the system log's copy) into a file.
class StderrCapture {
public:
    StderrCapture() : m_file(std::tmpfile()), m_saved(dup(STDERR_FILENO))
    {
        std::fflush(stderr);
        dup2(fileno(m_file), STDERR_FILENO);
    }
    ~StderrCapture()
    {
        std::fflush(stderr);
        dup2(m_saved, STDERR_FILENO);
        close(m_saved);
        std::fclose(m_file);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    QString text() const
    {
        std::fflush(stderr);
        QFile file;
        if (!file.open(fileno(m_file), QIODevice::ReadOnly) || !file.seek(0))
            return {};
        return QString::fromUtf8(file.readAll());
    }

private:
    std::FILE* m_file;
    int m_saved;
};
