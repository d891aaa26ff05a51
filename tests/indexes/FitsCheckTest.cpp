/*
 * Checks FitsCheck::whyNotWhole on files cut, padded or replaced in various ways. Each row
 * reshapes one whole 22-block FITS file and writes it to a temporary file. The check must return
 * nullopt for the whole file and a description containing the row's fragment for every other file.
 */
#include "FitsCheck.h"

#include "IndexServer.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

struct Row {
    const char* label;
    // What is made of a whole file of 5760 header bytes and 20 blocks of data.
    QByteArray (*shape)(const QByteArray& whole);
    const char* problemPart; // nullptr: whole
};

void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.label;
}

// Parameterised by Row; each instance writes its own file into its own temporary folder.
class FitsCheckTest : public ::testing::TestWithParam<Row> {};

TEST_P(FitsCheckTest, TellsAWholeFileFromADamagedOne)
{
    const Row& row = GetParam();
    // 2 header blocks plus 20 data blocks of 2880 bytes, 63360 bytes in all.
    const QByteArray whole = IndexServer::fitsContent(2 * 2880 + 20 * 2880, 3);
    ASSERT_EQ(whole.size(), 22 * 2880);
    QTemporaryDir folder;
    // The check is handed the path directly, so the file's name does not decide anything.
    const QString path = folder.filePath(".index-4119.fits.AbC123");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(row.shape(whole));
    file.close();

    const std::optional<QString> problem = FitsCheck::whyNotWhole(path);

    if (!row.problemPart) {
        // The streamed message is evaluated only on failure, when problem holds a value.
        EXPECT_EQ(problem, std::nullopt) << problem->toStdString();
        return;
    }
    ASSERT_TRUE(problem.has_value());
    EXPECT_TRUE(problem->contains(QLatin1String(row.problemPart))) << problem->toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Files, FitsCheckTest,
    ::testing::Values(
        Row{"Whole", [](const QByteArray& whole) { return whole; }, nullptr},
        Row{"DataCutMidBlock", [](const QByteArray& whole) { return whole.left(whole.size() / 2 + 17); }, "need"},
        Row{"DataCutAtABlock", [](const QByteArray& whole) { return whole.left(whole.size() - 2880); }, "need"},
        Row{"CutInTheSecondHeader", [](const QByteArray& whole) { return whole.left(2880 + 800); }, ""},
        Row{"BytesBeyondTheLastHdu", [](const QByteArray& whole) { return whole + QByteArray(100, ' '); }, ""},
        Row{"NoFitsAtAll", [](const QByteArray&) { return QByteArray(8000, 'x'); }, "not a FITS file"},
        Row{"Empty", [](const QByteArray&) { return QByteArray(); }, "not a FITS file"}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.label); });

} // namespace
