// Every file a conversion opens, reading or writing, is close-on-exec for as long as it is open,
// so that a program started meanwhile inherits none of them. The conversion runs under strace in
// a process of its own; its log shows each open and what was done with the descriptor.
#include "ImageFiles.h"
#include "TestEnvironment.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Descriptors of `paths` that were opened without close-on-exec and were then not marked so
// before they were closed (or before the log ended).
QStringList inheritableOpens(const QString& log, const QStringList& paths)
{
    static const QRegularExpression open(QString::fromLatin1(R"re(^\d+\s+open(?:at)?\((?:AT_FDCWD, )?"([^"]*)", ([A-Z_|]+).*\)\s+= (\d+)$)re"));
    static const QRegularExpression marked(QString::fromLatin1(R"re(^\d+\s+fcntl\((\d+), F_SETFD, FD_CLOEXEC\)\s+= 0$)re"));
    static const QRegularExpression closed(QString::fromLatin1(R"re(^\d+\s+close\((\d+)\)\s+= 0$)re"));
    QStringList unmarked;
    QMap<QString, QString> pending; // descriptor -> path
    for (const QString& line : log.split(QLatin1Char('\n'))) {
        if (const QRegularExpressionMatch m = open.match(line); m.hasMatch()) {
            if (paths.contains(m.captured(1)) && !m.captured(2).contains(QLatin1String("O_CLOEXEC")))
                pending.insert(m.captured(3), m.captured(1));
        } else if (const QRegularExpressionMatch m = marked.match(line); m.hasMatch()) {
            pending.remove(m.captured(1));
        } else if (const QRegularExpressionMatch m = closed.match(line); m.hasMatch()) {
            if (pending.contains(m.captured(1)))
                unmarked << pending.take(m.captured(1));
        }
    }
    return unmarked + pending.values();
}

TEST(CloseOnExec, EveryFileAConversionOpensIsCloseOnExec)
{
    if (QStandardPaths::findExecutable(QStringLiteral("strace")).isEmpty()
        || QProcess::execute(QStringLiteral("strace"), {"-o", "/dev/null", "true"}) != 0)
        GTEST_SKIP() << "strace cannot trace here";

    QTemporaryDir folder;
    const ImageFiles::Bytes grey(16 * 16, 100);
    ASSERT_TRUE(ImageFiles::writeJpeg(folder.filePath("image.jpg"), 16, 16, 1, grey));
    ASSERT_TRUE(ImageFiles::writePng(folder.filePath("image.png"), 16, 16, 0, 8, grey));
    ASSERT_TRUE(ImageFiles::writeTiff(folder.filePath("image.tif"), {ImageFiles::TiffPage{.width = 16, .height = 16,
                                                                                        .pixels = grey}}));
    QStringList inputs{"image.jpg", "image.png", "image.tif"};
    const QString nef = TestEnvironment::fixturesDir() + QStringLiteral("/camera-raw/nikon-d1.nef");
    // The shared camera fixture, when present, checks LibRaw's open.
    if (QFile::exists(nef) && QFile::link(nef, folder.filePath("camera.nef")))
        inputs << "camera.nef";

    for (const QString& name : inputs) {
        SCOPED_TRACE(name.toStdString());
        const QString input = folder.filePath(name);
        const QString output = folder.filePath(QStringLiteral("out.fits"));
        const QString log = folder.filePath(QStringLiteral("strace.log"));
        QProcess traced;
        // The leak checker cannot run under ptrace; the probe's other runs check its leaks.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        const QString asanOptions = environment.value(QStringLiteral("ASAN_OPTIONS"));
        environment.insert(QStringLiteral("ASAN_OPTIONS"),
                           (asanOptions.isEmpty() ? QString() : asanOptions + QLatin1Char(':'))
                               + QStringLiteral("detect_leaks=0"));
        traced.setProcessEnvironment(environment);
        traced.start(QStringLiteral("strace"), {"-f", "-qq", "-e", "trace=open,openat,fcntl,close", "-o", log,
                                                QStringLiteral(CONVERT_PROBE), input, output});
        ASSERT_TRUE(traced.waitForFinished(600000));
        ASSERT_EQ(traced.exitCode(), 0) << traced.readAllStandardError().toStdString();
        QFile file(log);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QString lines = QString::fromUtf8(file.readAll());
        EXPECT_TRUE(lines.contains(QLatin1Char('"') + output + QLatin1Char('"')));
        EXPECT_EQ(inheritableOpens(lines, {input, output}), QStringList()) << lines.toStdString();
    }
}

} // namespace
