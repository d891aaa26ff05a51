/*
 * Unit tests for SolveJob's pure helpers: the key hashed from an input path, the temporary file
 * stem built from that key, which inputs need converting to FITS, the solver configuration text,
 * the elapsed-time message and the list of temporary files removed after a job. It also checks how
 * SolverDelegate::addArgs splits the user's extra arguments. None of these tests runs an external
 * program.
 */
#include "ElapsedTime.h"
#include "SolveJob.h"
#include "SolverTestWindow.h"


#include <gtest/gtest.h>

namespace {

TEST(SolveJob, JobKeyIsSignedFnv1aOfTheUtf8Path)
{
    // Reference values of 64-bit FNV-1a.
    EXPECT_EQ(SolveJob::jobKey(QString()), static_cast<std::int64_t>(0xcbf29ce484222325ULL));
    EXPECT_EQ(SolveJob::jobKey(QStringLiteral("a")), static_cast<std::int64_t>(0xaf63dc4c8601ec8cULL));
    EXPECT_EQ(SolveJob::jobKey(QStringLiteral("foobar")), static_cast<std::int64_t>(0x85944171f73967e8ULL));
    // UTF-8, not UTF-16 or Latin-1.
    EXPECT_NE(SolveJob::jobKey(QStringLiteral("/tmp/é.fits")), SolveJob::jobKey(QStringLiteral("/tmp/e.fits")));
}

TEST(SolveJob, NegativeKeyPutsMinusRightAfterTheFolder)
{
    // Guards the premise: the key of "a" must be negative for the minus-sign check below to mean
    // anything.
    ASSERT_LT(SolveJob::jobKey(QStringLiteral("a")), 0);
    // The stem is the folder followed directly by the decimal key with no separator added, so a
    // negative key gives "/t/-" and then the digits.
    EXPECT_EQ(SolveJob::stem(QStringLiteral("/t/"), QStringLiteral("a")),
              QStringLiteral("/t/") + QString::number(SolveJob::jobKey(QStringLiteral("a"))));
    EXPECT_TRUE(SolveJob::stem(QStringLiteral("/t/"), QStringLiteral("a")).startsWith(QStringLiteral("/t/-")));
}

TEST(SolveJob, ConversionOnlyForOtherEndings)
{
    // Only the exact lower-case endings ".fits" and ".fit" skip conversion; upper or mixed case,
    // other types and a bare name "fits" without a dot all convert.
    const std::pair<const char*, bool> cases[] = {{"/a/b.fits", false}, {"/a/b.fit", false}, {"/a/b.FITS", true},
                                                  {"/a/b.Fit", true},   {"/a/b.png", true},  {"/a/fits", true}};
    for (const auto& [path, converts] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(SolveJob::needsConversion(QString::fromLatin1(path)), converts);
    }
}

TEST(SolveJob, ConfigurationListsPresentIndexFilesOnly)
{
    const QString folder = QStringLiteral("/home/u/Application Support/Noctiplex");
    // With no index file present the text holds just the CPU limit and the search folder, each
    // ending in a line feed; the folder is written verbatim, spaces included.
    EXPECT_EQ(SolveJob::configurationText(folder, [](const QString&) { return false; }),
              QStringLiteral("cpulimit 300\nadd_path /home/u/Application Support/Noctiplex\n"));

    const QStringList present{QStringLiteral("index-4110.fits"), QStringLiteral("index-4200-07.fits")};
    const QString text =
        SolveJob::configurationText(folder, [&](const QString& name) { return present.contains(name); });
    EXPECT_TRUE(text.startsWith(QStringLiteral("cpulimit 300\nadd_path ") + folder + QLatin1Char('\n')));
    EXPECT_TRUE(text.contains(QStringLiteral("\nindex index-4110.fits\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("\nindex index-4200-07.fits\n")));
    // Exactly one "index " entry per present file, and no other line contains that word.
    EXPECT_EQ(text.count(QStringLiteral("index ")), 2);

    int asked = 0;
    // The comma operator counts the call and still reports the file as absent.
    SolveJob::configurationText(folder, [&](const QString&) { return ++asked, false; });
    // The presence callback is asked once per candidate index name, 301 calls in total, even when
    // none is present.
    EXPECT_EQ(asked, 301);
}

TEST(SolveJob, ElapsedTextIsRoundedShortestWithAPoint)
{
    // At most two decimals after rounding, trailing zeros dropped but one decimal always kept:
    // 0.125 gives "0.13", 12.3449 gives "12.34", 59.999 rounds up to "60.0", and -0.004 rounds to
    // zero and loses its sign. Large values stay in fixed notation.
    const std::pair<double, const char*> cases[] = {{0.004, "0.0"},  {0.125, "0.13"}, {-0.125, "-0.13"},
                                                    {0.5, "0.5"},    {3.0, "3.0"},    {12.3449, "12.34"},
                                                    {-0.004, "0.0"}, {-1.5, "-1.5"},  {1e15, "1000000000000000.0"},
                                                    {100, "100.0"},  {59.999, "60.0"}};
    for (const auto& [seconds, text] : cases) {
        SCOPED_TRACE(seconds);
        EXPECT_EQ(elapsedSecondsText(seconds), QLatin1String(text));
    }
    // The done message starts with a line feed, which the log shows as a blank line before it.
    EXPECT_EQ(SolveJob::doneMessage(3.0), QStringLiteral("\nDone in 3.0 seconds"));
}

TEST(SolveJob, TemporaryFilesInCleanUpOrder)
{
    // The list is in removal order; a converted FITS, when one is given, is appended last.
    const QStringList expected{"/t/5.xy",    "/t/5.wcs",  "/t/5.axy",    "/t/5.corr",
                               "/t/5.match", "/t/5.rdls", "/t/5.solved", "/t/5-indx.xyls"};
    EXPECT_EQ(SolveJob::temporaryFiles(QStringLiteral("/t/5"), QString()), expected);
    EXPECT_EQ(SolveJob::temporaryFiles(QStringLiteral("/t/5"), QStringLiteral("/t/5.fits")),
              expected + QStringList{"/t/5.fits"});
}

TEST(SolveJob, AddArgsSplitsAtBlanksOnly)
{
    // Only spaces separate words: runs of spaces and leading or trailing ones add nothing, while a
    // tab stays inside its word. Words are appended after the arguments already present.
    const std::pair<const char*, QStringList> cases[] = {
        {"", {}},
        {"    ", {}},
        {"  --downsample   2  ", {"--downsample", "2"}},
        {"--a\t--b", {"--a\t--b"}},
    };
    for (const auto& [text, words] : cases) {
        SCOPED_TRACE(text);
        QStringList arguments{QStringLiteral("x.xy")};
        SolverDelegate::addArgs(arguments, QString::fromLatin1(text));
        EXPECT_EQ(arguments, QStringList{QStringLiteral("x.xy")} + words);
    }
}

} // namespace
