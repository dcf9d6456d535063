/*
 * Writes generated pictures to disk through CYUV2Pic and checks what lands there. WriteQuadrants
 * wraps the picture bytes in an AVFrame, fills in the writer's fields and hands back
 * WritePicture's result, 1 for a file written and 0 for none. BMP files are then checked byte by
 * byte, while the other formats are decoded again and judged by codec, size and the colours of
 * their four quarters. The path limit and the pixel format choice are tested without writing a
 * file.
 */
#include "snapshot/image_file_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/fixtures.h"
#include "support/image_files.h"
#include "support/trace_capture.h"

extern "C" {
#include <libavutil/imgutils.h>
}

namespace {

// A planar 4:2:0 quadrant picture held as an AVFrame over its own bytes.
struct QuadrantFrame {
    // The frame's plane pointers lead into bytes, so the struct must outlive whatever reads the
    // frame, and a copy's frame would still point into the first one's bytes.
    QuadrantFrame(int width, int height) : bytes(MakeQuadrantPicture(width, height)) {
        frame.width = width;
        frame.height = height;
        frame.format = AV_PIX_FMT_YUV420P;
        // Alignment 1 leaves no padding at row ends. At 64 by 48 the luma takes 3072 bytes and
        // each chroma plane 768, 4608 in all.
        av_image_fill_arrays(frame.data, frame.linesize, bytes.data(), AV_PIX_FMT_YUV420P, width, height, 1);
    }
    std::vector<uint8_t> bytes;
    AVFrame frame{};
};

int32_t WriteQuadrants(const std::string &path, int width, int height) {
    QuadrantFrame source(width, height);
    CYUV2Pic writer;
    // An empty path has to be accepted here too: the test that passes one expects the refusal to
    // come from WritePicture.
    EXPECT_TRUE(writer.SetOutputPath(path.c_str()));
    writer.picture = &source.frame;
    writer.picture_format = AV_PIX_FMT_YUV420P;
    // With output and source sizes equal nothing is scaled, so the quadrants still meet at half
    // the width and height.
    writer.picture_width = writer.output_width = width;
    writer.picture_height = writer.output_height = height;
    return writer.WritePicture();
}

uint32_t Le32(const std::string &bytes, size_t at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        // The highest byte goes in first and is shifted up. Without the cast a byte above 127
        // would be sign-extended where char is signed and overwrite the higher bits.
        value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
    }
    return value;
}

struct BmpCase {
    const char *name;
    int width;
    int height;
};

}  // namespace

TEST(ImageFileWriter, BmpInAnyLetterCaseIsBottomUp32BitWithItsHeader) {
    // 66 wide: the converted rows are padded in memory, the file's are not.
    const BmpCase cases[] = {{"a.bmp", 640, 480}, {"b.BMP", 64, 48}, {"c.bMp", 66, 50}};
    ScratchDir dir;
    for (const BmpCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File(c.name);
        ASSERT_EQ(WriteQuadrants(path, c.width, c.height), 1);
        const std::string bmp = ReadFileBytes(path);
        const uint32_t imageBytes = static_cast<uint32_t>(c.width * c.height * 4);
        // Fatal on a mismatch, because the checks below read at fixed offsets. 640 by 480 gives
        // 1228800 pixel bytes plus 54 of header.
        ASSERT_EQ(bmp.size(), imageBytes + 54u);
        EXPECT_EQ(bmp.substr(0, 2), "BM");
        EXPECT_EQ(Le32(bmp, 2), imageBytes + 54);
        EXPECT_EQ(Le32(bmp, 6), 0u);
        EXPECT_EQ(Le32(bmp, 10), 54u);
        EXPECT_EQ(Le32(bmp, 14), 40u);
        EXPECT_EQ(Le32(bmp, 18), static_cast<uint32_t>(c.width));
        // A positive height is how a BMP says that its rows are stored bottom first.
        EXPECT_EQ(Le32(bmp, 22), static_cast<uint32_t>(c.height));
        EXPECT_EQ(Le32(bmp, 26), 1u | (32u << 16));  // planes, bits per pixel
        EXPECT_EQ(Le32(bmp, 30), 0u);
        EXPECT_EQ(Le32(bmp, 34), imageBytes);
        EXPECT_EQ(Le32(bmp, 38), 100u);
        EXPECT_EQ(Le32(bmp, 42), 100u);
        EXPECT_EQ(Le32(bmp, 46), 0u);
        EXPECT_EQ(Le32(bmp, 50), 0u);
        // Rows bottom first: blue | white, then red | green (rows next to the
        // edge between the halves are blurred by the conversion).
        const int left = c.width / 4, right = c.width * 3 / 4;
        for (int stored = 0; stored < c.height; ++stored) {
            // Five rows are left out; at height 48 they are 22 to 26.
            if (std::abs(stored - c.height / 2) <= 2) {
                continue;
            }
            const bool bottom = stored < c.height / 2;
            ASSERT_EQ(BmpColourAt(bmp, c.width, stored, left), bottom ? 'B' : 'R') << stored;
            ASSERT_EQ(BmpColourAt(bmp, c.width, stored, right), bottom ? 'W' : 'G') << stored;
        }
        EXPECT_EQ(static_cast<uint8_t>(bmp[54 + 3]), 255);  // alpha
    }
}

TEST(ImageFileWriter, OtherNamesGoThroughTheMuxerWithTheEncoderOfTheirExtension) {
    struct MuxCase {
        const char *name;
        AVCodecID codec;
    };
    // In this order: a JPEG after a PNG is written with the default encoder again.
    const MuxCase cases[] = {{"a.png", AV_CODEC_ID_PNG},   {"b.jpg", AV_CODEC_ID_MJPEG},
                             {"c.JPEG", AV_CODEC_ID_MJPEG}, {"noextension", AV_CODEC_ID_MJPEG},
                             {"d.PNG", AV_CODEC_ID_PNG},   {"e.png.jpg", AV_CODEC_ID_MJPEG}};
    ScratchDir dir;
    // Each case gets a new writer, so the order can only expose an encoder choice that is kept
    // outside the writer object. The name e.png.jpg shows that the last extension decides.
    for (const MuxCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File(c.name);
        TraceCapture traces;
        ASSERT_EQ(WriteQuadrants(path, 64, 48), 1);
        EXPECT_TRUE(traces.Contains(path));
        const DecodedImage image = ReadImageFile(path);
        ASSERT_TRUE(image.ok);
        EXPECT_EQ(image.codec, c.codec);
        EXPECT_EQ(image.width, 64);
        EXPECT_EQ(image.height, 48);
        EXPECT_EQ(image.Quadrants(), "RGBW");
    }
}

TEST(ImageFileWriter, FrameNumberPatternInThePathNamesThatFileLiterally) {
    ScratchDir dir;
    const std::string path = dir.File("shot%d.png");
    ASSERT_EQ(WriteQuadrants(path, 64, 48), 1);
    EXPECT_TRUE(std::filesystem::exists(path));
    // FFmpeg's image muxer can replace %d with a frame number, counting from 1 by default.
    EXPECT_FALSE(std::filesystem::exists(dir.File("shot1.png")));
    EXPECT_FALSE(std::filesystem::exists(dir.File("shot0.png")));
    // Read back under a plain name: the reader would take "%d" as a pattern.
    std::filesystem::copy_file(path, dir.File("plain.png"));
    EXPECT_EQ(ReadImageFile(dir.File("plain.png")).Quadrants(), "RGBW");
}

TEST(ImageFileWriter, WritesNothingWithoutPictureNameOrDirectory) {
    ScratchDir dir;
    for (const char *name : {"none.bmp", "none.png", "none.jpg"}) {
        SCOPED_TRACE(name);
        CYUV2Pic writer;
        ASSERT_TRUE(writer.SetOutputPath(dir.File(name).c_str()));
        writer.picture_format = AV_PIX_FMT_YUV420P;
        writer.picture_width = writer.output_width = 64;
        writer.picture_height = writer.output_height = 48;
        // Path, format and sizes are all set, which leaves the absent picture as the reason for
        // the 0.
        EXPECT_EQ(writer.WritePicture(), 0);
        EXPECT_EQ(WriteQuadrants(dir.File("missing/") + name, 64, 48), 0);
    }
    EXPECT_EQ(WriteQuadrants("", 64, 48), 0);
    // This also rules out a partial file and a newly created "missing" directory.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(ImageFileWriter, PathLongerThanItsFieldIsRefused) {
    CYUV2Pic writer;
    const std::string fits(kSnapshotPathCapacity - 1, 'a');
    EXPECT_TRUE(writer.SetOutputPath(fits.c_str()));
    EXPECT_EQ(std::string(writer.output_path), fits);
    const std::string tooLong(kSnapshotPathCapacity, 'a');
    // The capacity includes the terminating null, so a text of exactly that length is one too
    // long. A refusal empties the field; it neither keeps the earlier path nor cuts the new one
    // short.
    EXPECT_FALSE(writer.SetOutputPath(tooLong.c_str()));
    EXPECT_STREQ(writer.output_path, "");
}

TEST(ImageFileWriter, EncoderPixelFormatChoice) {
    const AVPixelFormat jpeg[] = {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE};
    const AVPixelFormat planar[] = {AV_PIX_FMT_RGB24, AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE};
    const AVPixelFormat other[] = {AV_PIX_FMT_RGB24, AV_PIX_FMT_RGBA, AV_PIX_FMT_NONE};
    EXPECT_EQ(ChooseEncoderPixelFormat(jpeg), AV_PIX_FMT_YUVJ420P);
    // YUV420P wins although RGB24 is listed first. When no preferred format is offered the first
    // entry is taken, and a null list gives YUV420P.
    EXPECT_EQ(ChooseEncoderPixelFormat(planar), AV_PIX_FMT_YUV420P);
    EXPECT_EQ(ChooseEncoderPixelFormat(other), AV_PIX_FMT_RGB24);
    EXPECT_EQ(ChooseEncoderPixelFormat(nullptr), AV_PIX_FMT_YUV420P);
}
