// Saving a picture to a JPEG, PNG or BMP file chosen by the extension.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "mediasnapshot/snapshot_test_util.h"
#include "platform/image_codecs.h"
#include "support/image_files.h"

namespace {

TEST(ImageSave, EncoderByExtension) {
    struct Case {
        const char16_t *path;
        const char16_t *mime;
    };
    const Case cases[] = {
        {u"/a/b.jpg", u"image/jpeg"}, {u"/a/b.JPEG", u"image/jpeg"}, {u"b.png", u"image/png"},
        {u"b.Bmp", u"image/bmp"},     {u"b.gif", nullptr},           {u"/a.png/b", nullptr},
        {u"noextension", nullptr},    {u"b.png.txt", nullptr},       {u"b.pngx", nullptr},
    };
    for (const Case &c : cases) {
        const char16_t *mime = EncoderMimeTypeForPath(c.path);
        if (c.mime == nullptr) {
            EXPECT_EQ(mime, nullptr);
        } else {
            ASSERT_NE(mime, nullptr);
            EXPECT_EQ(std::u16string(mime), std::u16string(c.mime));
        }
    }
}

TEST(ImageSave, FindImageEncoderMatchesExactly) {
    uint8_t png[16] = {};
    uint8_t jpeg[16] = {};
    EXPECT_GE(FindImageEncoder(u"image/png", png), 0);
    EXPECT_GE(FindImageEncoder(u"image/jpeg", jpeg), 0);
    EXPECT_NE(FindImageEncoder(u"image/png", png), FindImageEncoder(u"image/jpeg", jpeg));
    EXPECT_NE(std::memcmp(png, jpeg, 16), 0);
    uint8_t none[16] = {};
    EXPECT_EQ(FindImageEncoder(u"image/PNG", none), -1);
    EXPECT_EQ(FindImageEncoder(u"image/gif", none), -1);
}

class ImageSaveFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ctx_ = kaToMediaSnapshotOpen(FixturePath("ms_quadrants_plain.mp4").c_str());
        ASSERT_NE(ctx_, nullptr);
    }
    void TearDown() override { kaToMediaSnapshotClose(ctx_); }
    int32_t Save(const std::string &path) { return kaToMediaSnapshot(ctx_, 1, 100000, 64, 48, path.c_str()); }
    // The fixture: blue top-left quadrant, the rest red.
    static void ExpectQuadrants(const std::string &path, AVCodecID codec) {
        const DecodedImage image = ReadImageFile(path);
        ASSERT_TRUE(image.ok) << path;
        EXPECT_EQ(image.codec, codec);
        EXPECT_EQ(image.width, 64);
        EXPECT_EQ(image.height, 48);
        EXPECT_EQ(image.Quadrants(), "BRRR");
    }
    SnapshotCtx *ctx_ = nullptr;
    ScratchDir dir_;
};

TEST_F(ImageSaveFiles, PngAndBmpReadBackWithSizeAndColours) {
    ASSERT_EQ(Save(dir_.File("shot.png")), 1);
    ExpectQuadrants(dir_.File("shot.png"), AV_CODEC_ID_PNG);
    ASSERT_EQ(Save(dir_.File("shot.bmp")), 1);
    ExpectQuadrants(dir_.File("shot.bmp"), AV_CODEC_ID_BMP);
    // Both lossless: the same picture.
    EXPECT_EQ(ReadImageFile(dir_.File("shot.png")).rgb, ReadImageFile(dir_.File("shot.bmp")).rgb);
}

TEST_F(ImageSaveFiles, UpperCaseJpegExtensionWritesJpeg) {
    ASSERT_EQ(Save(dir_.File("shot.JPEG")), 1);
    EXPECT_EQ(ReadFileBytes(dir_.File("shot.JPEG")).substr(0, 3), std::string("\xFF\xD8\xFF"));
    ExpectQuadrants(dir_.File("shot.JPEG"), AV_CODEC_ID_MJPEG);
}

TEST_F(ImageSaveFiles, UnknownExtensionOrMissingDirectoryWritesNothing) {
    EXPECT_EQ(Save(dir_.File("shot.gif")), 0);
    EXPECT_EQ(Save(dir_.File("shot")), 0);
    EXPECT_EQ(Save(dir_.File("missing/shot.png")), 0);
    // A path longer than 259 UTF-16 units does not fit the save's path buffer.
    EXPECT_EQ(Save(dir_.File(std::string(300, 'a') + ".png")), 0);
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(ImageSaveFiles, PictureFailuresComeThroughAndTheCodecsStartOnce) {
    EXPECT_EQ(static_cast<uint32_t>(kaToMediaSnapshot(nullptr, 1, 0, 8, 8, dir_.File("a.png").c_str())), 0xFEADFFEFu);
    EXPECT_EQ(static_cast<uint32_t>(kaToMediaSnapshot(ctx_, 1, 0, 0, 8, dir_.File("a.png").c_str())), 0xFEAFFFEAu);
    ASSERT_EQ(Save(dir_.File("one.png")), 1);
    ASSERT_EQ(Save(dir_.File("two.bmp")), 1);
    EXPECT_EQ(ImageCodecsStartCount(), 1);
}

}  // namespace
