/*
 * Tests the snapshot step without a player, on picture records built over plain memory. The filter
 * text and the output size are checked on their own first. Then whole records go through
 * SnapshotPicture, and the file it leaves is decoded and compared by size and quadrant colours.
 * The last tests hand it unusable records and paths and expect the directory to stay empty.
 */
#include "snapshot/snapshot_picture.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "snapshot/image_file_writer.h"
#include "support/fixtures.h"
#include "support/image_files.h"

namespace {

// The record borrows the vector's memory, so the vector must outlive it and must not be resized.
// Rows are unpadded, hence a pitch equal to the width. Callers set the orientation afterwards
// where they need one.
PictureRecord PackedRecord(std::vector<uint8_t> &bytes, int width, int height) {
    PictureRecord record;
    record.width = width;
    record.height = height;
    record.pitch = width;
    record.format = kFrameModeYuv;
    record.data = bytes.data();
    record.size = static_cast<int32_t>(bytes.size());
    return record;
}

}  // namespace

TEST(SnapshotPicture, FilterDescription) {
    struct Case {
        int32_t angle, hflip, vflip;
        const char *description;
    };
    // In FFmpeg's transpose filter 1 is a quarter turn clockwise and 2 one counterclockwise, so
    // 180 degrees takes two turns and 270 a single one. Turns come before flips. Any other angle,
    // -90 and 360 included, adds no turn, but the flips still apply.
    const Case cases[] = {
        {90, 0, 0, "transpose=1"},       {180, 1, 0, "transpose=1,transpose=1,hflip"},
        {0, 0, 1, "vflip"},              {270, 1, 1, "transpose=2,hflip,vflip"},
        {0, 1, 0, "hflip"},              {45, 0, 0, ""},
        {45, 0, 1, "vflip"},             {0, 0, 0, ""},
        {-90, 0, 0, ""},                 {360, 0, 0, ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(SnapshotFilterDescription(c.angle, c.hflip, c.vflip), c.description)
            << c.angle << " " << c.hflip << " " << c.vflip;
    }
}

TEST(SnapshotPicture, OutputSizeExchangedForQuarterTurns) {
    PictureRecord record;
    record.width = 1280;
    record.height = 720;
    for (int32_t angle : {0, 90, 180, 270, 45}) {
        record.angle = angle;
        int32_t width = 0, height = 0;
        SnapshotOutputSize(record, &width, &height);
        // At 45 degrees the size stays as it is, in step with the filter text, which has no turn
        // for that angle.
        const bool exchanged = angle == 90 || angle == 270;
        EXPECT_EQ(width, exchanged ? 720 : 1280) << angle;
        EXPECT_EQ(height, exchanged ? 1280 : 720) << angle;
    }
}

// Where the quadrants (source: red green / blue white) go, as displayed.
TEST(SnapshotPicture, TurnsAndMirrorsAsDisplayed) {
    struct Case {
        int32_t angle, hflip, vflip;
        int width, height;
        const char *name;
        int outWidth, outHeight;
        const char *quadrants;  // TL TR BL BR
    };
    // The order of turn and flips shows in the 90 degree case with both flips: RGBW turns into
    // BRWG, the horizontal flip makes it RBGW and the vertical one GWRB. The 65 by 49 cases cover
    // sizes that 4:2:0 chroma cannot halve evenly.
    const Case cases[] = {
        {0, 0, 0, 64, 48, "plain.png", 64, 48, "RGBW"},
        {90, 0, 0, 1280, 720, "cw.bmp", 720, 1280, "BRWG"},
        {270, 0, 0, 64, 48, "ccw.png", 48, 64, "GWRB"},
        {180, 0, 0, 64, 48, "half.png", 64, 48, "WBGR"},
        {180, 1, 0, 64, 48, "half_mirror.png", 64, 48, "BWRG"},
        {0, 0, 1, 64, 48, "vflip.jpg", 64, 48, "BWRG"},
        {0, 1, 0, 64, 48, "hflip.bmp", 64, 48, "GRWB"},
        {90, 1, 1, 64, 48, "cw_both.png", 48, 64, "GWRB"},
        {45, 0, 0, 64, 48, "odd_angle.png", 64, 48, "RGBW"},
        {0, 0, 0, 65, 49, "odd_size.bmp", 65, 49, "RGBW"},
        {90, 0, 0, 65, 49, "odd_size_cw.png", 49, 65, "BRWG"},
    };
    ScratchDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = MakeQuadrantPicture(c.width, c.height);
        PictureRecord record = PackedRecord(bytes, c.width, c.height);
        record.angle = c.angle;
        record.hflip = c.hflip;
        record.vflip = c.vflip;
        const std::string path = dir.File(c.name);
        SnapshotPicture(&record, path.c_str());
        const DecodedImage image = ReadImageFile(path);
        ASSERT_TRUE(image.ok);
        EXPECT_EQ(image.width, c.outWidth);
        EXPECT_EQ(image.height, c.outHeight);
        EXPECT_EQ(image.Quadrants(), c.quadrants);
    }
}

TEST(SnapshotPicture, WritesNothingForRecordsItCannotRead) {
    ScratchDir dir;
    std::vector<uint8_t> bytes = MakeQuadrantPicture(64, 48);
    const std::string path = dir.File("shot.bmp");

    // 32 by 24 BGRA needs 3072 bytes and the buffer holds 4608, so the format is the only ground
    // for refusing this record.
    PictureRecord bgra = PackedRecord(bytes, 32, 24);
    bgra.format = kFrameModeBgra;
    bgra.pitch = 32 * 4;
    SnapshotPicture(&bgra, path.c_str());

    PictureRecord shortData = PackedRecord(bytes, 64, 48);
    // One byte less than the three planes need.
    shortData.size -= 1;
    SnapshotPicture(&shortData, path.c_str());

    PictureRecord noData = PackedRecord(bytes, 64, 48);
    noData.data = nullptr;
    SnapshotPicture(&noData, path.c_str());

    PictureRecord noSize = PackedRecord(bytes, 0, 48);
    SnapshotPicture(&noSize, path.c_str());

    SnapshotPicture(nullptr, path.c_str());
    // A usable record, so that the null and the empty path are what is refused.
    PictureRecord good = PackedRecord(bytes, 64, 48);
    SnapshotPicture(&good, nullptr);
    SnapshotPicture(&good, "");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(SnapshotPicture, PathThatDoesNotFitTheWriterIsRefused) {
    ScratchDir dir;
    std::vector<uint8_t> bytes = MakeQuadrantPicture(64, 48);
    const PictureRecord record = PackedRecord(bytes, 64, 48);
    const std::string prefix = dir.path() + "/";
    // The 4 is the length of ".bmp". This path comes to one character less than the capacity,
    // leaving room for the terminating null; the next one is a character longer and leaves none.
    const std::string longest = prefix + std::string(kSnapshotPathCapacity - 1 - prefix.size() - 4, 'a') + ".bmp";
    const std::string tooLong = prefix + std::string(kSnapshotPathCapacity - prefix.size() - 4, 'b') + ".bmp";
    ASSERT_EQ(longest.size(), static_cast<size_t>(kSnapshotPathCapacity - 1));
    // The refused path goes first, while an empty directory still proves that nothing was written,
    // not even under a shortened name.
    SnapshotPicture(&record, tooLong.c_str());
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    SnapshotPicture(&record, longest.c_str());
    EXPECT_EQ(std::filesystem::file_size(longest), 64u * 48u * 4u + 54u);
}
