// SolverDelegate::execute: runs one solver-suite program and handles its output line by line.

#include "SolverDelegate.h"

#include "FileHandle.h"
#include "LogColours.h"
#include "Paths.h"
#include "Process.h"
#include "ReplyPipe.h"
#include "SolutionLine.h"
#include "WorkspacePaths.h"

#include <cerrno>
#include <unistd.h>

namespace {

constexpr int ABORTED_STATUS = 15; // SIGTERM, which abort sends, or a program's own exit code 15
constexpr size_t DRAIN_CHUNK = 64 * 1024;

// No quoting: an empty argument shows as a lone blank.
QString commandLine(const QString& tool, const QStringList& arguments)
{
    QString line = QLatin1Char('\n') + tool;
    for (const QString& argument : arguments)
        line += QLatin1Char(' ') + argument;
    return line;
}

// Reads and drops the rest of the output until its end, so that a program still writing
// never blocks on a full pipe while it is waited for.
void drain(int fd)
{
    char buffer[DRAIN_CHUNK];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0 || (n < 0 && errno == EINTR))
            continue;
        return;
    }
}

} // namespace

SolverDelegate::ToolOutcome SolverDelegate::execute(const QString& tool, const QStringList& arguments,
                                                    ReplyPipe* result)
{
    busy(commandLine(tool, arguments));

    const QString path = Paths::executableIn(m_toolFolder, tool);
    const QString temporaryFolder = Paths::temporaryFolder();
    auto process = std::make_shared<Process>();
    // In task before the launch: an abort from then on ends the program as soon as it exists.
    setTask(process);
    QString error = QStringLiteral("no such program");
    // Without the private folder the program's temporary files would land in a shared or
    // relative place.
    if (!path.isEmpty() && temporaryFolder.isEmpty())
        error = QStringLiteral("no private temporary folder");
    if (path.isEmpty() || temporaryFolder.isEmpty() ||
        !process->start(path, arguments, FOLDER(), {QStringLiteral("TMP=") + temporaryFolder}, &error)) {
        setTask(nullptr);
        append(tool + QStringLiteral(" could not be started (") + error + QLatin1Char(')'), RED());
        return {ToolError{.domain = QStringLiteral("terminated")}};
    }

    // Ends at the end of the output or at a line that is not UTF-8.
    while (const std::optional<QString> line = FileHandle::readLine(process->outputFd())) {
        if (const auto solution = SolutionLine::parse(*line)) {
            setSolutionValue(solution->field, solution->value);
            append(*line, GREEN());
        } else if (!line->isEmpty()) {
            append(*line);
        }
        // A reader that has gone or stopped reading is dropped; the program and the call go on.
        // After an abort the runner waits for no reader, so the job ends with its program.
        if (result)
            result->writeLine(*line, [&process] { return process->terminateRequested(); });
    }
    drain(process->outputFd());
    process->closeOutput();

    const int status = process->wait();
    setTask(nullptr);
    if (status == 0) {
        busy(tool + QStringLiteral(" done"));
        return {};
    }
    if (status == ABORTED_STATUS) {
        append(tool + QStringLiteral(" aborted"), RED());
        return {ToolError{.domain = QStringLiteral("aborted")}};
    }
    append(tool + QStringLiteral(" terminated (status %1)").arg(status), RED());
    return {ToolError{.domain = QStringLiteral("terminated")}};
}
