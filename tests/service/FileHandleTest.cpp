/*
 * Tests FileHandle::readLine and FileHandle::writeLine on real pipes. Pipe owns both ends; its
 * writer is closed before reading wherever a test needs end of input rather than a blocking read.
 * readLine returns one decoded line per call without the line feed, and an absent result for
 * invalid UTF-8 or at the end. writeLine adds one line feed, writes nothing for text it cannot
 * encode, and reports a write to a pipe without a reader as failed.
 */
#include "FileHandle.h"

#include <QByteArray>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <unistd.h>
#include <vector>

namespace {

// A pipe whose two ends close with it.
class Pipe {
public:
    // O_CLOEXEC keeps both ends out of any program a test starts.
    Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
    ~Pipe()
    {
        closeWriter();
        ::close(fds[0]);
    }
    int reader() const { return fds[0]; }
    int writer() const { return fds[1]; }
    void write(const QByteArray& bytes) { ASSERT_EQ(::write(fds[1], bytes.constData(), bytes.size()), bytes.size()); }
    void closeWriter()
    {
        // -1 marks the end as closed, so closeWriter may run again, as it does from the
        // destructor.
        if (fds[1] >= 0)
            ::close(fds[1]);
        fds[1] = -1;
    }
    QByteArray readAvailable()
    {
        // Without closing the writer, read would block once the pipe is empty instead of returning
        // 0.
        closeWriter();
        QByteArray all;
        char buffer[256];
        ssize_t n;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
            all.append(buffer, n);
        return all;
    }

private:
    int fds[2] = {-1, -1};
};

using Lines = std::vector<std::optional<QString>>;

struct ReadCase {
    const char* name;
    QByteArray input;
    Lines expected; // successive results, the last one absent
};

} // namespace

TEST(ReadLine, GivesEachLineThenNothing)
{
    const QString nul = QString(QChar(0));
    // An invalid line yields an absent result, but reading goes on: the next call still gets "ok".
    // A truncated sequence therefore gives two absent results, one for the bad line and one for
    // the end.
    const ReadCase cases[] = {
        {"two lines", "abc\ndef\n", {u"abc"_qs, u"def"_qs, std::nullopt}},
        {"lone line feed", "\n", {QString(""), std::nullopt}},
        {"last line without line feed", "abc", {u"abc"_qs, std::nullopt}},
        {"carriage return kept", "abc\r\n", {u"abc\r"_qs, std::nullopt}},
        {"invalid UTF-8 then a valid line", "\xff\nok\n", {std::nullopt, u"ok"_qs, std::nullopt}},
        {"nul byte kept", QByteArray("a\0b\n", 4), {u"a"_qs + nul + u"b"_qs, std::nullopt}},
        {"multibyte text", "\xc3\xa9toile\n", {QString::fromUtf8("\xc3\xa9toile"), std::nullopt}},
        {"truncated multibyte sequence", "\xc3\n", {std::nullopt, std::nullopt}},
        {"nothing", "", {std::nullopt}},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe pipe;
        pipe.write(c.input);
        // With the writer closed, the last expected absent result comes from the end of the pipe
        // rather than from a blocking read.
        pipe.closeWriter();
        for (const auto& expected : c.expected)
            EXPECT_EQ(FileHandle::readLine(pipe.reader()), expected);
    }
}

TEST(ReadLine, LeavesTheByteAfterTheLineFeedUnread)
{
    Pipe pipe;
    // The writer stays open, so readLine passes only if it stops at the line feed without reading
    // ahead.
    pipe.write("abc\nXYZ");
    EXPECT_EQ(FileHandle::readLine(pipe.reader()), u"abc"_qs);
    char next = 0;
    ASSERT_EQ(::read(pipe.reader(), &next, 1), 1);
    EXPECT_EQ(next, 'X');
}

TEST(WriteLine, WritesTheTextAndOneLineFeed)
{
    struct Case {
        const char* name;
        QString text;
        QByteArray written;
    };
    const Case cases[] = {
        {"plain", u"abc"_qs, "abc\n"},
        {"empty", QString(), "\n"},
        {"embedded line feed", u"a\nb"_qs, "a\nb\n"},
        {"non-ASCII", QString::fromUtf8("\xc3\xa9"), "\xc3\xa9\n"},
        {"lone surrogate writes nothing", QString(QChar(0xD800)), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe pipe;
        FileHandle::writeLine(pipe.writer(), c.text);
        EXPECT_EQ(pipe.readAvailable(), c.written);
    }
}

// In a process of its own with SIGPIPE at its default, set up as main sets up the app: the write
// to a pipe whose reader has gone is reported as failed, and the process lives on.
TEST(WriteLine, DoesNotFailWhenTheReaderHasGone)
{
    // The threadsafe style runs the child in a freshly started test binary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto writeToAPipeWithoutReader = [] {
        // The default is restored first, then ignored, so the child ends up in the state main sets
        // up, whatever the parent had.
        std::signal(SIGPIPE, SIG_DFL);
        std::signal(SIGPIPE, SIG_IGN); // as main does
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            std::_Exit(2);
        ::close(fds[0]);
        const bool written = FileHandle::writeLine(fds[1], u"nobody reads this"_qs);
        // Exit code 0 only when the write reported failure; death by SIGPIPE or a reported success
        // fails the check.
        std::_Exit(written ? 1 : 0);
    };
    EXPECT_EXIT(writeToAPipeWithoutReader(), testing::ExitedWithCode(0), "");
}
