// Picture adjustment tables, the packed 4:2:0 layout and the two conversions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "video/picture_convert.h"
#include "video/video_test_util.h"

namespace {

// The luma formula written out: brightness (32-bit product, double division),
// then the contrast table computed in single precision.
int ReferenceLuma(int p, int b, int c) {
    // The steps follow one another on this value. With p 200 and b 255, 200 + 51000 / 510 = 300,
    // limited to 255 before the contrast is applied.
    int q = p;
    if (b > 0) {
        q = std::min(255, static_cast<int>(p + (b * p) / 510.0));
    } else if (b < 0) {
        // There is no lower limit at this step: b -510 takes any p exactly to 0, and anything
        // lower would go negative. The settings compared with this function stay within -510 to
        // 510.
        q = static_cast<int>(p - (-b * p) / 510.0);
    }
    // Contrast 100 gives factor 0, which leaves only the centre 128; contrast -100 gives 2, which
    // doubles the distance from it.
    const float f = static_cast<float>(100 - c) / 100;
    float value = (q - 128) * f;
    value += 128;
    // Adding a half makes the truncating cast round to the nearest value. Below zero the cast
    // truncates the other way, but the clamp turns those results into 0 anyway.
    value += 0.5f;
    return std::clamp(static_cast<int>(value), 0, 255);
}

// Scales the distance from the neutral 128 by (s + 100) / 100, multiplying in integers before the
// single-precision division. With i 0 and s -40, 60 x -128 = -7680, so -76.8 + 128.5 = 51.7, which
// is cut to 51.
int ReferenceChroma(int i, int s) {
    float value = static_cast<float>((s + 100) * (i - 128)) / 100;
    value += 128.5f;
    return std::clamp(static_cast<int>(value), 0, 255);
}

struct Bcs {
    int b, c, s;
};

TEST(AdjustPictureBcs, EveryByteFollowsTheFormulas) {
    // 32 x 32: the luma plane holds every value four times, each chroma plane
    // every value once.
    const int w = 32, h = 32;
    // The list has each setting alone at its extremes and then mixtures. Brightness 510 adds p to
    // itself and -510 takes all of it away, the ends of the range in which the reference needs no
    // extra limit.
    const Bcs settings[] = {{0, 0, 0},     {255, 0, 0},   {-255, 0, 0},  {0, 100, 0},
                            {0, -100, 0},  {0, 0, -100},  {0, 0, 100},   {37, 25, -40},
                            {-90, -33, 77}, {510, 50, 13}, {-510, -7, -3}, {3, 99, 1}};
    for (const Bcs &bcs : settings) {
        std::vector<uint8_t> y(w * h), u(256), v(256);
        // The cast wraps at 256, so the 1024 luma bytes run through all values four times.
        for (int i = 0; i < w * h; ++i) y[i] = static_cast<uint8_t>(i);
        for (int i = 0; i < 256; ++i) {
            u[i] = static_cast<uint8_t>(i);
            // V runs against U, so swapped chroma planes cannot go unnoticed: at index 16, U holds
            // 16 and V 239.
            v[i] = static_cast<uint8_t>(255 - i);
        }
        // The planes are changed in place, so the checks below work out each input value again
        // from its index.
        AdjustPictureBcs(y.data(), u.data(), v.data(), w, h, bcs.b, bcs.c, bcs.s);
        for (int i = 0; i < w * h; ++i) {
            ASSERT_EQ(y[i], ReferenceLuma(i % 256, bcs.b, bcs.c))
                << "luma " << i % 256 << " b " << bcs.b << " c " << bcs.c;
        }
        for (int i = 0; i < 256; ++i) {
            ASSERT_EQ(u[i], ReferenceChroma(i, bcs.s)) << "u " << i << " s " << bcs.s;
            ASSERT_EQ(v[i], ReferenceChroma(255 - i, bcs.s)) << "v " << i << " s " << bcs.s;
        }
    }
}

// The results are written out as numbers instead of being taken from the reference functions, so
// an error shared by the formulas there and the code under test would still show. For brightness
// 1000 and luma 1, the formula gives 1 + 1000 / 510 = 2.96, cut to 2.
TEST(AdjustPictureBcs, CornerValues) {
    struct Case {
        int b, c, s;
        uint8_t luma_in, luma_out, chroma_in, chroma_out;
    };
    const Case cases[] = {
        {0, 100, 0, 17, 128, 128, 128},    // contrast 100 flattens luma to 128
        {0, 100, 0, 250, 128, 128, 128},
        {0, 0, -100, 0, 0, 3, 128},        // saturation -100: chroma 128
        {0, 0, -100, 0, 0, 250, 128},
        {255, 0, 0, 200, 255, 128, 128},   // 200 + 100 clamped
        {-255, 0, 0, 200, 100, 128, 128},  // 200 - 100
        {0, 50, 0, 0, 64, 128, 128},       // half contrast: 128 - 64
        {0, -100, 0, 100, 72, 128, 128},   // double contrast: 128 - 56
        {0, 0, 100, 0, 0, 100, 72},        // double saturation: 128 - 56
        {0, 0, 100, 0, 0, 200, 255},       // 272 clamped
        {-1000, 0, 0, 200, 0, 128, 128},   // far below the range: clamped, not wrapped
        {1000, 0, 0, 1, 2, 128, 128},
        {1000, 0, 0, 200, 255, 128, 128},
    };
    for (const Case &t : cases) {
        uint8_t y[4], u[1], v[1];
        std::fill(y, y + 4, t.luma_in);
        // A 2 x 2 picture has a single sample in each chroma plane. Both get the same input, as
        // saturation has to treat them alike.
        u[0] = v[0] = t.chroma_in;
        AdjustPictureBcs(y, u, v, 2, 2, t.b, t.c, t.s);
        EXPECT_EQ(y[0], t.luma_out) << t.b << " " << t.c << " " << t.s;
        // The first and the last luma byte are checked, so a loop that ended early would be
        // caught.
        EXPECT_EQ(y[3], t.luma_out);
        EXPECT_EQ(u[0], t.chroma_out) << t.b << " " << t.c << " " << t.s;
        EXPECT_EQ(v[0], t.chroma_out);
    }
}

// In the 33 x 17 case luma takes 561 bytes and each chroma plane 17 x 9 = 153, so U starts at 561,
// V at 714, and the end is at 867.
TEST(PackedYuvLayout, EvenAndOddSizes) {
    struct Case {
        int w, h;
        int cw, ch, u, v, size;
    };
    const Case cases[] = {
        {320, 240, 160, 120, 76800, 96000, 115200},  // even: (w*h*3)/2
        {2, 2, 1, 1, 4, 5, 6},
        {33, 17, 17, 9, 561, 714, 867},              // odd: chroma rounded up
        {1, 1, 1, 1, 1, 2, 3},
    };
    for (const Case &t : cases) {
        const PackedYuvLayout l = PackedYuvLayoutOf(t.w, t.h);
        EXPECT_EQ(l.chroma_width, t.cw);
        EXPECT_EQ(l.chroma_height, t.ch);
        EXPECT_EQ(l.u_offset, t.u);
        EXPECT_EQ(l.v_offset, t.v);
        EXPECT_EQ(l.size, t.size);
    }
    // Size 0 stands for a picture that cannot be laid out. Besides empty and negative widths this
    // covers 60000 x 60000, whose 3.6 billion luma bytes alone do not fit a 32-bit signed size.
    EXPECT_EQ(PackedYuvLayoutOf(0, 10).size, 0);
    EXPECT_EQ(PackedYuvLayoutOf(-2, 10).size, 0);
    EXPECT_EQ(PackedYuvLayoutOf(60000, 60000).size, 0);
}

// Each test gets a new engine whose pictures go to the recorder, where a record and its bytes
// share the same index. The fixture provides no picture buffer; tests that need one for the packed
// YUV conversion call GivePictureBuffer themselves.
class ConvertTest : public ::testing::Test {
protected:
    void SetUp() override {
        media = MakeEngine();
        ASSERT_NE(media, nullptr);
        sink.Install(media.get());
    }
    EngineHolder media;
    RecordedPictures sink;
};

TEST_F(ConvertTest, BgraRecordCarriesColourPitchClockAndOrientation) {
    // Limited-range BT.601 red.
    FrameHolder red = MakeYuvPicture(64, 48, 81, 90, 240);
    // The clock is in seconds and the record's time in microseconds, so 1.25 becomes 1250000.
    media->stream->video_clock = 1.25;
    // More than a full turn: 450 - 360 leaves the 90 expected in the record.
    media->user_angle = 450;
    media->rotation = 0;
    media->hflip = 1;
    media->orientation_in_graph = 1;  // mode 1000 carries the orientation anyway
    ASSERT_EQ(ConvertPictureBgra(media.get(), red.get()), 0u);
    ASSERT_EQ(sink.Count(), 1u);
    const PictureRecord &r = sink.records[0];
    EXPECT_EQ(r.width, 64);
    EXPECT_EQ(r.height, 48);
    EXPECT_EQ(r.pitch, 64 * 4);
    EXPECT_EQ(r.format, 1000);
    EXPECT_EQ(r.size, 64 * 48 * 4);
    EXPECT_EQ(r.pts, 1250000);
    EXPECT_EQ(r.angle, 90);
    EXPECT_EQ(r.hflip, 1);
    EXPECT_EQ(r.vflip, 0);
    const std::vector<uint8_t> &px = sink.bytes[0];
    // Checks the first, a middle and the last pixel. Half of the 12288 bytes is 6144, a multiple
    // of 4, so each offset falls on a blue byte. The colours get some tolerance because the
    // conversion from YUV rounds.
    for (size_t i : {size_t{0}, px.size() / 2, px.size() - 4}) {
        EXPECT_LT(px[i + 0], 20) << "blue at " << i;
        EXPECT_LT(px[i + 1], 20) << "green at " << i;
        EXPECT_GT(px[i + 2], 235) << "red at " << i;
        EXPECT_EQ(px[i + 3], 255) << "alpha at " << i;
    }
}

TEST_F(ConvertTest, BgraTargetFollowsPictureSize) {
    FrameHolder small = MakeYuvPicture(32, 16, 81, 90, 240);
    FrameHolder large = MakeYuvPicture(48, 40, 41, 240, 110);  // blue
    ASSERT_EQ(ConvertPictureBgra(media.get(), small.get()), 0u);
    // The second picture is larger, so a target kept at the first size would give the wrong pitch
    // or too few bytes: 192 bytes a row and 7680 in all are expected.
    ASSERT_EQ(ConvertPictureBgra(media.get(), large.get()), 0u);
    ASSERT_EQ(sink.Count(), 2u);
    EXPECT_EQ(sink.records[1].size, 48 * 40 * 4);
    EXPECT_EQ(sink.records[1].pitch, 48 * 4);
    EXPECT_GT(sink.bytes[1][sink.bytes[1].size() - 4], 200);  // blue of the last pixel
}

TEST_F(ConvertTest, YuvPackedIntoBufferWithoutAdjustment) {
    media->frame_mode = kFrameModeYuv;
    GivePictureBuffer(media.get(), 32, 16);
    FrameHolder picture = MakeYuvPicture(32, 16, 0, 0, 0);
    // Rows are addressed through linesize because a frame's rows may be padded beyond the width.
    // The packed output has no padding, so its bytes must count on without a gap from row to row.
    for (int row = 0; row < 16; ++row)
        for (int col = 0; col < 32; ++col)
            picture->data[0][row * picture->linesize[0] + col] = static_cast<uint8_t>(row * 32 + col);
    for (int row = 0; row < 8; ++row)
        for (int col = 0; col < 16; ++col) {
            // U counts up and V counts down over the 128 samples of each plane, so a mix-up of the
            // two is visible.
            picture->data[1][row * picture->linesize[1] + col] = static_cast<uint8_t>(row * 16 + col);
            picture->data[2][row * picture->linesize[2] + col] = static_cast<uint8_t>(255 - row * 16 - col);
        }
    media->user_angle = 180;
    media->vflip = 1;
    ASSERT_EQ(ConvertPictureYuv(media.get(), picture.get()), 0u);
    ASSERT_EQ(sink.Count(), 1u);
    const PictureRecord &r = sink.records[0];
    EXPECT_EQ(r.format, 1003);
    EXPECT_EQ(r.pitch, 32);
    EXPECT_EQ(r.size, 32 * 16 * 3 / 2);
    EXPECT_EQ(r.pts, 0);
    // The engine was not told that the graph turns the picture, so the turn and the flip have to
    // travel with the record.
    EXPECT_EQ(r.angle, 180);
    EXPECT_EQ(r.vflip, 1);
    const std::vector<uint8_t> &b = sink.bytes[0];
    for (int i = 0; i < 32 * 16; ++i) ASSERT_EQ(b[i], static_cast<uint8_t>(i % 256)) << i;
    // The 32 x 16 luma bytes end at 512, where U begins; V follows 128 bytes later, at 640.
    for (int i = 0; i < 128; ++i) {
        ASSERT_EQ(b[512 + i], static_cast<uint8_t>(i)) << i;
        ASSERT_EQ(b[512 + 128 + i], static_cast<uint8_t>(255 - i)) << i;
    }
    // The kept picture is the unpacked conversion.
    ASSERT_TRUE(media->kept_picture);
    EXPECT_EQ(media->kept_picture->data[0][1 * media->kept_picture->linesize[0] + 3], 32 + 3);
}

TEST_F(ConvertTest, YuvAppliesBcsButKeepsThePictureUnadjusted) {
    media->frame_mode = kFrameModeYuv;
    GivePictureBuffer(media.get(), 16, 16);
    FrameHolder picture = MakeYuvPicture(16, 16, 200, 100, 200);
    // Brightness -255 takes luma 200 down by half to 100, and saturation -100 turns both chroma
    // values into 128.
    media->brightness = -255;
    media->saturation = -100;
    media->orientation_in_graph = 1;
    media->user_angle = 90;
    media->hflip = 1;
    ASSERT_EQ(ConvertPictureYuv(media.get(), picture.get()), 0u);
    const std::vector<uint8_t> &b = sink.bytes.at(0);
    EXPECT_EQ(b[0], 100);
    EXPECT_EQ(b[255], 100);
    // Byte 256 is the first after the 16 x 16 luma samples and so the first U sample; the last
    // byte of the picture belongs to V.
    EXPECT_EQ(b[256], 128);
    EXPECT_EQ(b[b.size() - 1], 128);
    EXPECT_EQ(sink.records[0].angle, 0);  // turned in the graph already
    EXPECT_EQ(sink.records[0].hflip, 0);
    // The adjustment may reach the packed bytes only. The kept picture still has its original luma
    // 200 and U 100.
    EXPECT_EQ(media->kept_picture->data[0][0], 200);
    EXPECT_EQ(media->kept_picture->data[1][0], 100);
}

// The same picture is converted twice, first with neutral settings and then with all three
// changed. Adjusting the first result afterwards must give the second byte for byte, whichever way
// the conversion combines packing and adjusting.
TEST_F(ConvertTest, YuvPackingWithBcsEqualsAdjustingThePackedPicture) {
    media->frame_mode = kFrameModeYuv;
    GivePictureBuffer(media.get(), 34, 18);
    FrameHolder picture = MakeYuvPicture(34, 18, 0, 0, 0);
    for (int plane = 0; plane < 3; ++plane)
        for (int row = 0; row < (plane ? 9 : 18); ++row)
            for (int col = 0; col < (plane ? 17 : 34); ++col)
                picture->data[plane][row * picture->linesize[plane] + col] =
                    static_cast<uint8_t>(row * 37 + col * 11 + plane * 50);
    ASSERT_EQ(ConvertPictureYuv(media.get(), picture.get()), 0u);
    media->brightness = 37;
    media->contrast = 25;
    media->saturation = -40;
    ASSERT_EQ(ConvertPictureYuv(media.get(), picture.get()), 0u);
    // A copy, because it is adjusted in place below while the recorder keeps the untouched bytes.
    std::vector<uint8_t> expected = sink.bytes.at(0);
    const PackedYuvLayout l = PackedYuvLayoutOf(34, 18);
    AdjustPictureBcs(expected.data(), expected.data() + l.u_offset, expected.data() + l.v_offset, 34,
                     18, 37, 25, -40);
    EXPECT_EQ(sink.bytes.at(1), expected);
}

TEST_F(ConvertTest, YuvOddSizeAndGrowingPicturesStayInsideTheBuffer) {
    media->frame_mode = kFrameModeYuv;
    // The buffer is meant for 384 bytes, but 33 x 17 needs 867 and 64 x 48 needs 4608. The last
    // size, 15 x 15, needs 353 and comes after the growth, so a smaller picture in a larger buffer
    // is covered too.
    GivePictureBuffer(media.get(), 16, 16);  // made for a smaller video
    struct Size {
        int w, h;
    };
    for (const Size s : {Size{33, 17}, Size{64, 48}, Size{15, 15}}) {
        FrameHolder picture = MakeYuvPicture(s.w, s.h, 50, 60, 70);
        // The last chroma column and row of an odd picture are real samples.
        const int cw = (s.w + 1) / 2, ch = (s.h + 1) / 2;
        // Marks the bottom right sample of each chroma plane, row 8 and column 16 at 33 x 17.
        // Rounding the chroma size down would lose it.
        picture->data[1][(ch - 1) * picture->linesize[1] + cw - 1] = 61;
        picture->data[2][(ch - 1) * picture->linesize[2] + cw - 1] = 71;
        media->contrast = 0;
        ASSERT_EQ(ConvertPictureYuv(media.get(), picture.get()), 0u) << s.w << "x" << s.h;
        const PackedYuvLayout l = PackedYuvLayoutOf(s.w, s.h);
        const PictureRecord &r = sink.records.back();
        const std::vector<uint8_t> &b = sink.bytes.back();
        EXPECT_EQ(r.width, s.w);
        EXPECT_EQ(r.height, s.h);
        EXPECT_EQ(r.size, l.size);
        EXPECT_LE(l.size, media->picture_buffer_size);
        // These bytes lie on both sides of each plane border. For 33 x 17 they are 560 and 561,
        // then 713 and 714, and finally 866, the last byte.
        EXPECT_EQ(b[l.u_offset - 1], 50);
        EXPECT_EQ(b[l.u_offset], 60);
        EXPECT_EQ(b[l.v_offset - 1], 61);
        EXPECT_EQ(b[l.v_offset], 70);
        EXPECT_EQ(b[l.size - 1], 71);
        // Planar 4:2:0 is packed straight from the picture, which is kept
        // by reference.
        EXPECT_FALSE(media->conversion_picture);
        EXPECT_EQ(media->kept_picture->height, s.h);
        // Equal data pointers show that the frame's samples are shared and not copied.
        EXPECT_EQ(media->kept_picture->data[0], picture->data[0]);
    }
}

// Another pixel format goes through the scaler, into a kept copy of its own;
// a kept reference from an earlier planar picture is never written.
TEST_F(ConvertTest, NonPlanarPictureIsConvertedAndKeptAsACopy) {
    media->frame_mode = kFrameModeYuv;
    GivePictureBuffer(media.get(), 32, 16);
    FrameHolder planar = MakeYuvPicture(32, 16, 50, 60, 70);
    // Converting a planar picture first leaves the engine with a reference to its samples. The
    // next conversion would spoil them if it wrote into the kept picture.
    ASSERT_EQ(ConvertPictureYuv(media.get(), planar.get()), 0u);

    // The same colour as packed 4:4:4.
    FrameHolder full(av_frame_alloc());
    full->width = 32;
    full->height = 16;
    // In 4:4:4 the chroma planes are as large as luma, so the fill below writes 16 rows of 32
    // bytes into each plane.
    full->format = AV_PIX_FMT_YUV444P;
    ASSERT_GE(av_frame_get_buffer(full.get(), 0), 0);
    for (int plane = 0; plane < 3; ++plane) {
        for (int row = 0; row < 16; ++row) {
            std::memset(full->data[plane] + row * full->linesize[plane], 80 + 10 * plane, 32);
        }
    }
    ASSERT_EQ(ConvertPictureYuv(media.get(), full.get()), 0u);
    const PackedYuvLayout l = PackedYuvLayoutOf(32, 16);
    const std::vector<uint8_t> &b = sink.bytes.back();
    // Each plane holds one value throughout, so halving the chroma size leaves it unchanged and
    // exact comparison is possible.
    EXPECT_EQ(b[0], 80);
    EXPECT_EQ(b[l.u_offset], 90);
    EXPECT_EQ(b[l.v_offset], 100);
    ASSERT_TRUE(media->conversion_picture);
    EXPECT_NE(media->kept_picture->data[0], full->data[0]);
    EXPECT_EQ(media->kept_picture->format, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(media->kept_picture->data[1][0], 90);
    // The earlier planar picture is as it was.
    EXPECT_EQ(planar->data[0][0], 50);
    EXPECT_EQ(planar->data[1][0], 60);
}

// Only the low 16 bits of the result are compared, so the test does not depend on what the upper
// bits hold. A missing buffer, a null engine and an unknown mode are expected to give the same low
// code, 2.
TEST_F(ConvertTest, YuvWithoutPictureBufferFails) {
    FrameHolder picture = MakeYuvPicture(16, 16, 50, 60, 70);
    EXPECT_EQ(ConvertPictureYuv(media.get(), picture.get()) & 0xFFFF, 2u);
    EXPECT_EQ(sink.Count(), 0u);
    EXPECT_EQ(ConvertPictureYuv(nullptr, picture.get()) & 0xFFFF, 2u);
    EXPECT_EQ(ConvertPictureBgra(nullptr, picture.get()) & 0xFFFF, 2u);
    media->frame_mode = 7;
    EXPECT_EQ(ConvertPictureForMode(media.get(), picture.get()) & 0xFFFF, 2u);
}

}  // namespace
