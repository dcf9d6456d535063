// The platform image codecs: encoders by MIME type, a bitmap over the
// caller's buffer, saving as JPEG, PNG and BMP.
#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/image_codecs.h"
#include "support/fixtures.h"

namespace {

// Asks for the count and byte size first, then has an array of exactly that size filled. The
// second call gets both numbers back unchanged.
std::vector<ImageCodecInfo> Encoders() {
    uint32_t count = 0;
    uint32_t size = 0;
    EXPECT_EQ(ImageCodecsGetEncodersSize(&count, &size), kImageStatusOk);
    // The size must cover the entries alone. If it included extra room behind them, the vector of
    // count entries would be too small for the next call.
    EXPECT_EQ(size, count * sizeof(ImageCodecInfo));
    std::vector<ImageCodecInfo> encoders(count);
    EXPECT_EQ(ImageCodecsGetEncoders(count, size, encoders.data()), kImageStatusOk);
    return encoders;
}

// Gives null when no encoder has the MIME type. The loop binds by reference, so the result does
// not come from a temporary copy of the entry.
const uint8_t *ClsidOf(const std::vector<ImageCodecInfo> &encoders, const std::u16string &mime) {
    for (const auto &e : encoders) {
        if (mime == e.mimeType) {
            return e.clsid;
        }
    }
    return nullptr;
}

// An unreadable file gives an empty string, which the callers' size or header checks then catch.
// The stream iterators copy raw bytes and skip no whitespace.
std::string ReadFileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every byte of a PNG file as BGRA; empty when it cannot be read.
std::vector<uint8_t> ReadPngBgra(const std::string &path, png_uint_32 *width, png_uint_32 *height) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&png, path.c_str()) == 0) {
        return {};
    }
    // Must be set before the buffer is sized, since PNG_IMAGE_SIZE depends on it: 4 x 2 pixels of
    // 4 bytes make 32.
    png.format = PNG_FORMAT_BGRA;
    *width = png.width;
    *height = png.height;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(png));
    // A row stride of 0 means tightly packed rows, top row first. After a failed decode the pixels
    // are cleared, so a partial picture can't pass as a result.
    if (png_image_finish_read(&png, nullptr, pixels.data(), 0, nullptr) == 0) {
        pixels.clear();
    }
    // Needed when the read stopped early; it does nothing if libpng has already released its
    // state.
    png_image_free(&png);
    return pixels;
}

// Turns each byte into one UTF-16 unit, which is right for ASCII only. A path with other
// characters would name a different file.
std::u16string Wide(const std::string &s) { return std::u16string(s.begin(), s.end()); }

// Starts the codecs and lists the encoders before each test, and holds one small picture that the
// tests wrap in bitmaps. A bitmap reads pixels_ when it is saved, so the array has to outlive it.
class ImageCodecs : public ::testing::Test {
protected:
    void SetUp() override {
        uintptr_t token = 0;
        ASSERT_EQ(ImageCodecsStartup(&token), kImageStatusOk);
        encoders_ = Encoders();
        // 4 x 2 picture with distinct pixels, alpha included.
        for (int i = 0; i < 8; ++i) {
            // In memory order B, G, R, A. Pixel 3 is 90, 140, 22, 252, and the last one, 210, 60,
            // 50, 248, still fits in bytes.
            const uint8_t px[4] = {static_cast<uint8_t>(i * 30), static_cast<uint8_t>(200 - i * 20),
                                   static_cast<uint8_t>(i * 7 + 1), static_cast<uint8_t>(255 - i)};
            std::memcpy(pixels_ + i * 4, px, 4);
        }
    }
    // Wraps pixels_ with a stride of 16, which is 4 pixels of 4 bytes. The bitmap must be created,
    // but the save status is returned unchecked so that callers can expect a failure. The bitmap
    // is disposed of in both cases.
    int Save(const std::string &mime, const std::string &path) {
        ImageBitmap *bitmap = nullptr;
        EXPECT_EQ(ImageCodecsCreateBitmapFromScan0(4, 2, 16, kPixelFormat32bppArgb, pixels_, &bitmap), kImageStatusOk);
        const int status = ImageCodecsSaveImageToFile(bitmap, Wide(path).c_str(), ClsidOf(encoders_, Wide(mime)));
        ImageCodecsDisposeImage(bitmap);
        return status;
    }
    std::vector<ImageCodecInfo> encoders_;
    uint8_t pixels_[32];
    ScratchDir dir_;
};

TEST_F(ImageCodecs, TheThreeEncodersAreListed) {
    for (const char *mime : {"image/jpeg", "image/png", "image/bmp"}) {
        EXPECT_NE(ClsidOf(encoders_, Wide(mime)), nullptr) << mime;
    }
}

TEST_F(ImageCodecs, PngAndBmpKeepEveryByte) {
    ASSERT_EQ(Save("image/png", dir_.File("a.png")), kImageStatusOk);
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    // An exact match also shows that the colours were not multiplied by alpha on the way.
    EXPECT_EQ(ReadPngBgra(dir_.File("a.png"), &width, &height), std::vector<uint8_t>(pixels_, pixels_ + 32));
    EXPECT_EQ(width, 4u);
    EXPECT_EQ(height, 2u);

    ASSERT_EQ(Save("image/bmp", dir_.File("a.bmp")), kImageStatusOk);
    const std::string bmp = ReadFileBytes(dir_.File("a.bmp"));
    // A 14-byte file header and a 40-byte info header, then 32 bytes of pixels. Rows of 16 bytes
    // are already a multiple of 4 and need no padding.
    ASSERT_EQ(bmp.size(), 54u + 32u);
    EXPECT_EQ(bmp[28], 32);  // bits per pixel
    // Rows bottom to top.
    EXPECT_EQ(std::memcmp(bmp.data() + 54, pixels_ + 16, 16), 0);
    // Offset 70 is 54 + 16, the second stored row, which is the top row of the picture.
    EXPECT_EQ(std::memcmp(bmp.data() + 70, pixels_, 16), 0);
}

TEST_F(ImageCodecs, JpegDecodesToTheSameSize) {
    ASSERT_EQ(Save("image/jpeg", dir_.File("a.jpg")), kImageStatusOk);
    const std::string bytes = ReadFileBytes(dir_.File("a.jpg"));
    tjhandle handle = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    // JPEG is lossy, so only the size in the header is compared, not the pixels.
    EXPECT_EQ(tjDecompressHeader3(handle, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), &width,
                                  &height, &subsampling, &colourspace),
              0);
    tjDestroy(handle);
    EXPECT_EQ(width, 4);
    EXPECT_EQ(height, 2);
}

TEST_F(ImageCodecs, TheBitmapWrapsTheBufferWithoutCopying) {
    ImageBitmap *bitmap = nullptr;
    ASSERT_EQ(ImageCodecsCreateBitmapFromScan0(4, 2, 16, kPixelFormat32bppArgb, pixels_, &bitmap), kImageStatusOk);
    std::memset(pixels_, 0x42, sizeof pixels_);  // changed after the bitmap was made
    ASSERT_EQ(ImageCodecsSaveImageToFile(bitmap, Wide(dir_.File("b.png")).c_str(), ClsidOf(encoders_, u"image/png")),
              kImageStatusOk);
    ImageCodecsDisposeImage(bitmap);
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    // Had the pixels been copied at creation, the file would hold the picture from SetUp instead.
    EXPECT_EQ(ReadPngBgra(dir_.File("b.png"), &width, &height), std::vector<uint8_t>(32, 0x42));
}

TEST_F(ImageCodecs, BadBitmapsAndUnwritablePathsFail) {
    ImageBitmap *bitmap = nullptr;
    EXPECT_NE(ImageCodecsCreateBitmapFromScan0(0, 2, 16, kPixelFormat32bppArgb, pixels_, &bitmap), kImageStatusOk);
    // A stride of 8 is shorter than a row, which takes 16 bytes.
    EXPECT_NE(ImageCodecsCreateBitmapFromScan0(4, 2, 8, kPixelFormat32bppArgb, pixels_, &bitmap), kImageStatusOk);
    EXPECT_NE(ImageCodecsCreateBitmapFromScan0(4, 2, 16, 0x00021808, pixels_, &bitmap), kImageStatusOk);
    // None of the three failures may leave an object behind that someone would have to dispose of.
    EXPECT_EQ(bitmap, nullptr);
    // The folder "missing" does not exist and saving must not create it. Save still expects the
    // bitmap itself to be made, so the failure comes from the write.
    EXPECT_NE(Save("image/png", dir_.File("missing/a.png")), kImageStatusOk);
    EXPECT_NE(Save("image/png", ""), kImageStatusOk);
}

}  // namespace
