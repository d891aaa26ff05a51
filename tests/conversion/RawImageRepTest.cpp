/*
 * Tests RawImageRep, which recognises RAW data by its first three bytes and turns it into one
 * bitmap that shows the pixel bytes directly after a 12-byte header: 4 magic bytes, then a 32-bit
 * width and a 32-bit height. The tests check recognition, which headers and lengths give a bitmap,
 * that bitmap's geometry and bytes, and the byte order of a RAW2 sample.
 */
#include "RawImageRep.h"

#include "ImageFiles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using ImageFiles::Bytes;

namespace {

// The string's bytes without a terminating zero, so "RAW" is exactly three bytes.
Bytes text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

TEST(RawImageRep, RecognisesDataByItsFirstThreeBytesOnly)
{
    // Per these cases, a fourth byte of any value is accepted, case matters, and fewer than three
    // bytes are rejected.
    const struct {
        Bytes data;
        bool expected;
    } cases[] = {
        {text("RAW"), true},   {text("RAW9"), true}, {ImageFiles::raw("RAW1", 1, 1, {0}), true},
        {text("raw1"), false}, {text("RA"), false},  {{}, false},
        {text("XRAW"), false},
    };
    for (const auto& c : cases) {
        // The data is printed as text, so a failing case shows its bytes; the empty case prints
        // nothing.
        SCOPED_TRACE(std::string(c.data.begin(), c.data.end()));
        EXPECT_EQ(RawImageRep::canInitWithData(c.data), c.expected);
    }
}

// Cases that must not create a bitmap give only a name, data and false; their geometry fields stay
// 0 and are never read.
struct RawCase {
    const char* name;
    Bytes data;
    bool created;
    int width = 0;
    int height = 0;
    int bitsPerPixel = 0;
    size_t bytesPerRow = 0;
};

// Makes gtest print the case's name instead of dumping its bytes.
void PrintTo(const RawCase& c, std::ostream* os)
{
    *os << c.name;
}

// The 0xEE filler is never compared, because the check covers only bytesPerRow times height bytes.
Bytes withTail(Bytes bytes, size_t extra)
{
    bytes.resize(bytes.size() + extra, 0xEE);
    return bytes;
}

// Rows are unpadded: width times bytes per sample, so RAW3 two wide is 6 bytes. ElevenBytes stops
// one byte short of the header; OneByteShort needs 2 x 2 x 2 = 8 bytes but has 7; 0x60000000 x 3
// needs 33 bits.
const RawCase RAW_CASES[] = {
    {"Raw1TwoByTwo", ImageFiles::raw("RAW1", 2, 2, {1, 2, 3, 4}), true, 2, 2, 8, 2},
    {"Raw2OneSample", ImageFiles::raw("RAW2", 1, 1, {1, 2}), true, 1, 1, 16, 2},
    {"Raw3OnePixel", ImageFiles::raw("RAW3", 1, 1, {10, 20, 30}), true, 1, 1, 24, 3},
    {"BytesAfterTheRowsIgnored", withTail(ImageFiles::raw("RAW3", 2, 1, Bytes(6, 1)), 5), true, 2, 1, 24, 6},
    {"HeaderAlone", text("RAW"), false},
    {"ElevenBytes", Bytes{'R', 'A', 'W', '1', 1, 0, 0, 0, 1, 0, 0}, false},
    {"UnknownLayoutDigit", ImageFiles::raw("RAW4", 1, 1, {0, 0, 0, 0}), false},
    {"LowerCaseMagic", ImageFiles::raw("raw1", 1, 1, {0}), false},
    {"OneByteShort", ImageFiles::raw("RAW2", 2, 2, Bytes(7, 0)), false},
    {"RowsOverflow32Bits", ImageFiles::raw("RAW3", 0xFFFFFFFF, 0xFFFFFFFF, Bytes(16, 0)), false},
    {"RowBytesOverflow32Bits", ImageFiles::raw("RAW3", 0x60000000, 1, Bytes(16, 0)), false},
    // Row bytes times height wraps around 2^64 to 4.
    {"RowsOverflow64Bits", ImageFiles::raw("RAW2", 2147549185, 4294836226, Bytes(16, 0)), false},
    {"ZeroWidth", ImageFiles::raw("RAW1", 0, 5, {}), false},
    {"ZeroHeight", ImageFiles::raw("RAW1", 5, 0, {}), false},
};

class RawImageRepCreation : public ::testing::TestWithParam<RawCase> {};

TEST_P(RawImageRepCreation, ShowsThePixelBytesInPlace)
{
    const RawCase& c = GetParam();
    const ImageReps reps = RawImageRep::imageRepsWithData(c.data);
    if (!c.created) {
        EXPECT_TRUE(reps.empty());
        return;
    }
    ASSERT_EQ(reps.size(), 1u);
    const BitmapImageRep& bitmap = *reps.front();
    EXPECT_EQ(bitmap.pixelsWide(), c.width);
    EXPECT_EQ(bitmap.pixelsHigh(), c.height);
    EXPECT_EQ(bitmap.bitsPerPixel(), c.bitsPerPixel);
    EXPECT_EQ(bitmap.bytesPerRow(), c.bytesPerRow);
    // Pixels start at byte 12, after the 4-byte magic and the two 32-bit sizes.
    EXPECT_EQ(std::memcmp(bitmap.bitmapData(), c.data.data() + 12, c.bytesPerRow * c.height), 0);
}

INSTANTIATE_TEST_SUITE_P(Layouts, RawImageRepCreation, ::testing::ValuesIn(RAW_CASES),
                         [](const ::testing::TestParamInfo<RawCase>& info) { return info.param.name; });

TEST(RawImageRep, Raw2SampleIsLittleEndian)
{
    const ImageReps reps = RawImageRep::imageRepsWithData(ImageFiles::raw("RAW2", 1, 1, {1, 2}));
    ASSERT_EQ(reps.size(), 1u);
    uint16_t sample = 0;
    std::memcpy(&sample, reps.front()->bitmapData(), sizeof sample);
    // Bytes 1 then 2 read as a little-endian 16-bit value give 1 + 2 x 256 = 513.
    EXPECT_EQ(sample, 513);
}

} // namespace
