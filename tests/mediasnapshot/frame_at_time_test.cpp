// Pictures at a time: exact and fast modes against the CLI's decode, seeking
// decisions, the end of the video, rotation and sizes.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "mediasnapshot/snapshot_test_util.h"
#include "support/av_log_capture.h"
#include "support/image_files.h"

namespace {

const char *const kMain = "h264_aac_320x240_2s.mp4";  // key frames at 0 s and 1 s, no B-frames

class Handle {
public:
    explicit Handle(const std::string &fixture) : ctx_(kaToMediaSnapshotOpen(FixturePath(fixture).c_str())) {}
    ~Handle() { kaToMediaSnapshotClose(ctx_); }
    SnapshotCtx *get() const { return ctx_; }

private:
    SnapshotCtx *ctx_;
};

std::vector<uint8_t> Picture(SnapshotCtx *ctx, int accurate, double seconds, int w, int h, int32_t *result) {
    std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 4, 0);
    *result = kaToMediaSnapshotBGRA(ctx, accurate, static_cast<uint64_t>(seconds * 1000000.0), w, h, pixels.data());
    return pixels;
}

// ---- pure pieces ----

TEST(RotateBgra, MovesPixelsAsTheTableSays) {
    // 3 x 2 source; pixel value = index.
    std::vector<uint8_t> src(3 * 2 * 4);
    for (size_t i = 0; i < 6; ++i) {
        std::memset(src.data() + i * 4, static_cast<int>(i + 1), 4);
    }
    struct Case {
        int32_t rotation;
        std::vector<int> expected;  // destination pixels row by row (source index + 1)
    };
    const Case cases[] = {
        {90, {4, 1, 5, 2, 6, 3}},       // 2 wide, 3 high
        {-270, {4, 1, 5, 2, 6, 3}},
        {180, {6, 5, 4, 3, 2, 1}},
        {-180, {6, 5, 4, 3, 2, 1}},
        {270, {3, 6, 2, 5, 1, 4}},
        {-90, {3, 6, 2, 5, 1, 4}},
        {45, {1, 2, 3, 4, 5, 6}},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> dst(src.size(), 0);
        EXPECT_EQ(RotateBgra(3, 2, src.data(), dst.data(), c.rotation), 1);
        for (size_t i = 0; i < 6; ++i) {
            EXPECT_EQ(dst[i * 4], c.expected[i]) << "rotation " << c.rotation << " pixel " << i;
        }
    }
}

TEST(ContinueWithoutSeek, DistanceToTheNearestKeyFrameDecides) {
    KeyframeEntry k30{30.0, nullptr};
    KeyframeEntry k10{10.0, &k30};
    KeyframeEntry k0{0.0, &k10};
    KeyframeEntry late{5.0, nullptr};
    struct Case {
        const KeyframeEntry *list;
        bool finished;
        double t, last;
        bool expected;
    };
    const Case cases[] = {
        {&k0, true, 2.0, 1.0, true},     // 2 s after the key frame at 0, step 1 s
        {&k0, true, 2.0, 0.5, true},
        {&k0, true, 9.0, 7.0, false},    // 1 s before the key frame at 10, step 2 s
        {&k0, true, 12.0, 9.5, false},   // 2 s < 2.5 s
        {&k0, true, 12.0, 10.0, true},   // 2 s >= 2 s
        {&k0, true, 20.0, 0.0, false},   // 10 s < 20 s
        {&k0, true, 60.0, 41.0, true},   // after the last key frame: 30 s, capped at 20 s >= 19 s
        {&k0, true, 60.0, 39.0, false},  // 20 s < 21 s
        {&k0, true, 2.0, 2.0, false},    // not later than the last picture
        {&k0, false, 2.0, 1.0, false},   // list not finished
        {nullptr, true, 2.0, 1.0, false},
        {&late, true, 3.0, 1.0, false},  // before the first key frame: distance 0
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ContinueWithoutSeek(c.list, c.finished, c.t, c.last), c.expected) << c.t << " after " << c.last;
    }
}

// ---- pictures by content ----

// Exact pictures at increasing and decreasing times on one handle against the
// CLI's; each also differs clearly from the picture 0.2 s later.
void ExpectExactPicturesMatchTheCli(const char *file, std::initializer_list<double> times) {
    Handle h(file);
    ASSERT_NE(h.get(), nullptr);
    ScratchDir dir;
    for (double t : times) {
        int32_t rc = 0;
        const std::vector<uint8_t> ours = Picture(h.get(), 1, t, 320, 240, &rc);
        ASSERT_EQ(rc, 1) << t;
        const std::vector<uint8_t> cli = CliPictureAt(FixturePath(file), t, 320, 240, dir);
        ASSERT_EQ(cli.size(), ours.size()) << t;
        EXPECT_GT(BgraPsnr(ours, cli), 35.0) << "time " << t;
        EXPECT_LT(BgraPsnr(ours, CliPictureAt(FixturePath(file), t + 0.2, 320, 240, dir)), 30.0) << "time " << t;
    }
}

TEST(FrameAtTime, ExactPicturesMatchTheCliDecode) {
    ExpectExactPicturesMatchTheCli(kMain, {0.13, 0.61, 1.05, 1.67, 0.3});
}

// Decode order differs from display order; unreferenced pictures before the
// time are skipped.
TEST(FrameAtTime, ExactPicturesOfAFileWithBFramesMatchTheCliDecode) {
    ExpectExactPicturesMatchTheCli("ms_bframes_320x240.mp4", {0.05, 0.53, 0.99, 1.01, 1.47});
}

// MPEG-4 part 2 in AVI keeps no presentation times: the decoder gives its
// pictures in display order, stamped one step behind. The exact picture is
// the one whose frame number the time selects, through both picture calls.
TEST(FrameAtTime, ExactPicturesOfAviWithBFramesAreChosenByPresentationTime) {
    const char *file = "ms_numbered_mpeg4_bframes.avi";  // 25 per second
    struct Case {
        double seconds;
        int frame;
    };
    const Case cases[] = {{1.0, 25}, {2.4, 60}, {4.2, 105}, {0.0, 0}, {0.5, 13}, {4.96, 124}};
    ScratchDir dir;
    // One strip on one handle (decoding on between the times), and each time
    // as an image file from a fresh handle.
    Handle strip(file);
    ASSERT_NE(strip.get(), nullptr);
    for (const Case &c : cases) {
        int32_t rc = 0;
        const std::vector<uint8_t> picture = Picture(strip.get(), 1, c.seconds, 128, 32, &rc);
        ASSERT_EQ(rc, 1) << c.seconds;
        EXPECT_EQ(NumberedFrame(picture), c.frame) << "strip at " << c.seconds;

        Handle fresh(file);
        ASSERT_NE(fresh.get(), nullptr);
        const std::string png = dir.File("exact.png");
        ASSERT_EQ(kaToMediaSnapshot(fresh.get(), 1, static_cast<uint64_t>(c.seconds * 1000000.0), 128, 32, png.c_str()),
                  1)
            << c.seconds;
        const DecodedImage image = ReadImageFile(png);
        ASSERT_TRUE(image.ok && image.width == 128 && image.height == 32) << c.seconds;
        std::vector<uint8_t> bgra(128 * 32 * 4, 0);
        for (size_t i = 0; i < 128 * 32; ++i) {
            bgra[i * 4 + 2] = image.rgb[i * 3];
        }
        EXPECT_EQ(NumberedFrame(bgra), c.frame) << "file at " << c.seconds;
    }
}

TEST(FrameAtTime, FastPictureIsTheKeyFrameAtOrBeforeWhenNoneFollows) {
    Handle h(kMain);
    ScratchDir dir;
    int32_t rc = 0;
    const std::vector<uint8_t> ours = Picture(h.get(), 0, 1.3, 320, 240, &rc);
    ASSERT_EQ(rc, 1);
    EXPECT_GT(BgraPsnr(ours, CliPictureAt(FixturePath(kMain), 1.0, 320, 240, dir)), 35.0);
    EXPECT_DOUBLE_EQ(h.get()->last_picture_time, 0.0);  // fast mode keeps the last exact time
}

TEST(FrameAtTime, StripWithinKeyFrameDistanceDoesNotSeek) {
    Handle h(kMain);
    ASSERT_TRUE(WaitForKeyframeList(h.get()));
    int32_t rc = 0;
    for (double t : {0.21, 0.45, 0.69}) {
        Picture(h.get(), 1, t, 80, 60, &rc);
        ASSERT_EQ(rc, 1);
    }
    EXPECT_EQ(h.get()->seek_count, 0);
    // 1.61 lies 0.61 s after the key frame at 1 s, but 0.9 s after the last picture.
    Picture(h.get(), 1, 1.61, 80, 60, &rc);
    ASSERT_EQ(rc, 1);
    EXPECT_EQ(h.get()->seek_count, 1);
}

TEST(FrameAtTime, ExactAfterFastSeeksAgain) {
    Handle h(kMain);
    ASSERT_TRUE(WaitForKeyframeList(h.get()));
    ScratchDir dir;
    int32_t rc = 0;
    Picture(h.get(), 1, 0.21, 320, 240, &rc);
    ASSERT_EQ(rc, 1);
    Picture(h.get(), 0, 1.5, 320, 240, &rc);
    ASSERT_EQ(rc, 1);
    const std::vector<uint8_t> ours = Picture(h.get(), 1, 0.45, 320, 240, &rc);
    ASSERT_EQ(rc, 1);
    EXPECT_GT(BgraPsnr(ours, CliPictureAt(FixturePath(kMain), 0.45, 320, 240, dir)), 35.0);
}

TEST(FrameAtTime, AccurateTwoIsExact) {
    Handle a(kMain);
    Handle b(kMain);
    int32_t rcA = 0;
    int32_t rcB = 0;
    EXPECT_EQ(Picture(a.get(), 1, 0.77, 160, 120, &rcA), Picture(b.get(), 2, 0.77, 160, 120, &rcB));
    EXPECT_EQ(rcA, 1);
    EXPECT_EQ(rcB, 1);
}

TEST(FrameAtTime, PastTheEndIsServed25msBeforeAndTheEndIsLearned) {
    Handle h(kMain);
    ScratchDir dir;
    AvLogCapture log;
    int32_t rc = 0;
    const std::vector<uint8_t> ours = Picture(h.get(), 1, 5.0, 320, 240, &rc);
    ASSERT_EQ(rc, 1);
    EXPECT_TRUE(log.Contains("MediaSnapshot vst nDurationVideo:2000000 \n"));
    EXPECT_TRUE(log.Contains("MediaSnapshot time:5000000 more than nDurationVideo:2000000 \n"));
    // 1.975 s lies after the last picture (1.96 s): the end is reached and the
    // last picture is the result.
    EXPECT_GT(BgraPsnr(ours, CliPictureAt(FixturePath(kMain), 1.95, 320, 240, dir)), 35.0);
    EXPECT_EQ(h.get()->nMaxTime, 1960000);
    EXPECT_TRUE(log.Contains("MediaSnapshot nMaxTime:1960000 \n"));
    std::vector<uint8_t> untouched(4 * 4 * 4, 0xAB);
    EXPECT_EQ(static_cast<uint32_t>(kaToMediaSnapshotBGRA(h.get(), 1, 1970000, 4, 4, untouched.data())), 0xFEA8FFF1u);
    EXPECT_EQ(untouched, std::vector<uint8_t>(4 * 4 * 4, 0xAB));
    // Earlier times are still served.
    Picture(h.get(), 1, 0.5, 320, 240, &rc);
    EXPECT_EQ(rc, 1);
}

TEST(FrameAtTime, DecodingOnAfterTheLastPictureStillServesIt) {
    Handle h(kMain);
    ASSERT_TRUE(WaitForKeyframeList(h.get()));
    ScratchDir dir;
    int32_t rc = 0;
    Picture(h.get(), 1, 1.95, 320, 240, &rc);  // the last picture, at 1.96 s
    ASSERT_EQ(rc, 1);
    // 1.97 s is close enough to decode on without a seek, but nothing follows
    // in the file: the call starts again from the key frame.
    const std::vector<uint8_t> ours = Picture(h.get(), 1, 1.97, 320, 240, &rc);
    ASSERT_EQ(rc, 1);
    EXPECT_GT(BgraPsnr(ours, CliPictureAt(FixturePath(kMain), 1.95, 320, 240, dir)), 35.0);
    EXPECT_EQ(h.get()->nMaxTime, 1960000);
}

// The end of a file reached through its last picture, which comes out of the
// drained decoder without timestamps: the end learned is that picture's, and
// earlier times are still served.
TEST(FrameAtTime, EndReachedThroughAPictureWithoutTimestampsIsTheLastPicture) {
    const char *file = "ms_mpeg4_bframes.avi";  // last picture at 47/24 s
    Handle h(file);
    ASSERT_NE(h.get(), nullptr);
    ScratchDir dir;
    int32_t rc = 0;
    const std::vector<uint8_t> last = Picture(h.get(), 1, 1.975, 320, 240, &rc);
    ASSERT_EQ(rc, 1);
    // The last of all the pictures the CLI decodes (it has no timestamps to seek to).
    ASSERT_TRUE(RunFfmpeg("-i " + FixturePath(file) + " -sws_flags bicubic -s 320x240 -pix_fmt bgra -f rawvideo " +
                          dir.File("all.bgra")));
    const std::string all = ReadFileBytes(dir.File("all.bgra"));
    ASSERT_GE(all.size(), last.size());
    const std::vector<uint8_t> cliLast(all.end() - static_cast<std::ptrdiff_t>(last.size()), all.end());
    EXPECT_GT(BgraPsnr(last, cliLast), 35.0);
    EXPECT_EQ(h.get()->nMaxTime, 1958333);
    for (double t : {1.3, 0.4}) {
        const std::vector<uint8_t> ours = Picture(h.get(), 1, t, 320, 240, &rc);
        EXPECT_EQ(rc, 1) << t;
        EXPECT_LT(BgraPsnr(ours, last), 30.0) << t;
    }
}

TEST(FrameAtTime, RotationTurnsThenStretches) {
    Handle h("ms_matrix_rot90.mp4");
    ASSERT_EQ(h.get()->rotation, 90);
    int32_t rc = 0;
    const std::vector<uint8_t> p = Picture(h.get(), 1, 0.1, 100, 200, &rc);
    ASSERT_EQ(rc, 1);
    auto at = [&p](int x, int y) { return p.data() + (static_cast<size_t>(y) * 100 + x) * 4; };
    // The blue top-left quadrant of the coded picture turns to the top right.
    EXPECT_TRUE(IsColour(at(75, 50), 255, 0, 0));
    EXPECT_TRUE(IsColour(at(25, 50), 0, 0, 255));
    EXPECT_TRUE(IsColour(at(25, 150), 0, 0, 255));
    EXPECT_TRUE(IsColour(at(75, 150), 0, 0, 255));

    // Another size rebuilds only the output picture and converter.
    const SwsContext *rotationConverter = h.get()->rotation_converter.get();
    const AVFrame *decoded = h.get()->decoded_bgra.get();
    const AVFrame *rotated = h.get()->rotated_bgra.get();
    const std::vector<uint8_t> q = Picture(h.get(), 1, 0.2, 60, 40, &rc);
    ASSERT_EQ(rc, 1);
    EXPECT_EQ(h.get()->rotation_converter.get(), rotationConverter);
    EXPECT_EQ(h.get()->decoded_bgra.get(), decoded);
    EXPECT_EQ(h.get()->rotated_bgra.get(), rotated);
    EXPECT_EQ(h.get()->output_width, 60);
    EXPECT_EQ(h.get()->output_height, 40);
    EXPECT_TRUE(IsColour(q.data() + (10 * 60 + 45) * 4, 255, 0, 0));
    EXPECT_TRUE(IsColour(q.data() + (10 * 60 + 15) * 4, 0, 0, 255));
}

TEST(FrameAtTime, PlainPathKeepsConverterForTheSameSize) {
    Handle h("ms_quadrants_plain.mp4");
    int32_t rc = 0;
    const std::vector<uint8_t> p = Picture(h.get(), 1, 0.1, 64, 48, &rc);
    ASSERT_EQ(rc, 1);
    EXPECT_TRUE(IsColour(p.data() + (12 * 64 + 16) * 4, 255, 0, 0));  // top left blue
    EXPECT_TRUE(IsColour(p.data() + (12 * 64 + 48) * 4, 0, 0, 255));
    const SwsContext *converter = h.get()->output_converter.get();
    Picture(h.get(), 1, 0.2, 64, 48, &rc);
    ASSERT_EQ(rc, 1);
    EXPECT_EQ(h.get()->output_converter.get(), converter);
    EXPECT_EQ(h.get()->rotation_converter.get(), nullptr);
}

TEST(FrameAtTime, SizesThatCannotMakeAPictureAreRefused) {
    Handle h(kMain);
    std::vector<uint8_t> buffer(64, 0xCD);
    for (auto size : {std::pair<int, int>{0, 4}, {4, 0}, {-4, 4}, {4, -1}}) {
        EXPECT_EQ(static_cast<uint32_t>(kaToMediaSnapshotBGRA(h.get(), 1, 0, size.first, size.second, buffer.data())),
                  0xFEAFFFEAu);
    }
    EXPECT_EQ(static_cast<uint32_t>(kaToMediaSnapshotBGRA(h.get(), 1, 0, 4, 4, nullptr)), 0xFEAFFFEAu);
    EXPECT_EQ(buffer, std::vector<uint8_t>(64, 0xCD));
    EXPECT_FALSE(h.get()->decoder);  // nothing was set up
}

}  // namespace
