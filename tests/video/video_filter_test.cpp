// The orientation filter description and the graph built from it.
#include <gtest/gtest.h>

#include "video/video_filter.h"
#include "video/video_test_util.h"

namespace {

TEST(VideoFilterDescription, AngleFlipAndSubtitleCombinations) {
    struct Case {
        int angle, rotation, hflip, vflip;
        bool in_graph;
        const char *description;
    };
    const Case cases[] = {
        {90, 0, 1, 1, true, "transpose=1,hflip,vflip"},
        {360, 90, 0, 0, true, "transpose=1"},             // 450 -> 90
        {0, -90, 0, 0, true, ""},                         // remainder -90: no rotation
        {45, 0, 0, 0, true, ""},
        {45, 0, 1, 0, true, "hflip"},                     // an unknown angle adds an empty piece
        {90, 90, 0, 0, true, "transpose=1,transpose=1"},
        {180, 90, 0, 1, true, "transpose=2,vflip"},
        {0, 0, 1, 1, true, "hflip,vflip"},
        {0, 0, 0, 1, true, "vflip"},
        {90, 0, 1, 1, false, ""},                         // no subtitle: the renderer turns
        {-450, 0, 0, 0, true, ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(VideoFilterDescription(c.angle, c.rotation, c.hflip, c.vflip, c.in_graph),
                  c.description)
            << c.angle << "+" << c.rotation << " h" << c.hflip << " v" << c.vflip;
    }
}

TEST(OrientationInGraph, SubtitleKindOrStream) {
    EXPECT_FALSE(OrientationInGraph(0, -1));
    EXPECT_TRUE(OrientationInGraph(1, -1));
    EXPECT_TRUE(OrientationInGraph(0, 0));
    EXPECT_TRUE(OrientationInGraph(2, 3));
}

class FilterGraphTest : public ::testing::Test {
protected:
    void SetUp() override {
        media = MakeEngine();
        ASSERT_NE(media, nullptr);
        media->video_decoder.reset(avcodec_alloc_context3(nullptr));
        AVCodecContext *decoder = media->video_decoder.get();
        decoder->width = 8;
        decoder->height = 4;
        decoder->pix_fmt = AV_PIX_FMT_YUV420P;
        decoder->sample_aspect_ratio = AVRational{1, 1};
        // Luma: the left half dark, the right half bright; top row marked.
        picture = MakeYuvPicture(8, 4, 16, 128, 128);
        for (int row = 0; row < 4; ++row)
            for (int col = 4; col < 8; ++col) picture->data[0][row * picture->linesize[0] + col] = 235;
        picture->data[0][0] = 100;  // top-left pixel
    }

    // The luma of the pictures the graph yields, row by row.
    std::vector<std::vector<uint8_t>> Filter(int *width, int *height) {
        std::vector<std::vector<uint8_t>> rows;
        picture->pts = 0;
        EXPECT_EQ(FilterVideoPicture(media.get(), picture.get(), [&](AVFrame *out) {
            *width = out->width;
            *height = out->height;
            for (int r = 0; r < out->height; ++r)
                rows.emplace_back(out->data[0] + r * out->linesize[0],
                                  out->data[0] + r * out->linesize[0] + out->width);
        }), 0);
        return rows;
    }

    EngineHolder media;
    FrameHolder picture;
};

TEST_F(FilterGraphTest, ClockwiseTurnInTheGraph) {
    media->subtitle_kind = 1;
    media->user_angle = 90;
    media->rebuild_filter = 1;
    RebuildVideoFilter(media.get());
    EXPECT_EQ(media->rebuild_filter.load(), 0);
    EXPECT_EQ(media->orientation_in_graph.load(), 1);
    ASSERT_TRUE(media->filter_graph);
    EXPECT_FALSE(media->filter_description);  // consumed by the build
    int w = 0, h = 0;
    auto rows = Filter(&w, &h);
    ASSERT_EQ(w, 4);
    ASSERT_EQ(h, 8);
    // Turned clockwise: the old left (dark) half is now the top, and the old
    // top-left pixel is at the top-right.
    EXPECT_EQ(rows[0][3], 100);
    EXPECT_EQ(rows[1][0], 16);
    EXPECT_EQ(rows[7][0], 235);
    EXPECT_EQ(picture->width, 8);  // the pushed picture stays usable
    ASSERT_NE(picture->data[0], nullptr);
}

TEST_F(FilterGraphTest, HalfTurnAndFlips) {
    media->subtitle_stream_index = 0;
    media->user_angle = 180;
    media->hflip = 1;
    RebuildVideoFilter(media.get());
    ASSERT_TRUE(media->filter_graph);
    int w = 0, h = 0;
    auto rows = Filter(&w, &h);
    ASSERT_EQ(w, 8);
    ASSERT_EQ(h, 4);
    // Half turn then mirror = vertical mirror: the marked pixel goes bottom-left.
    EXPECT_EQ(rows[3][0], 100);
    EXPECT_EQ(rows[0][7], 235);
}

TEST_F(FilterGraphTest, EmptyChainLeavesNoGraph) {
    media->user_angle = 90;  // no subtitle: orientation stays with the renderer
    media->hflip = 1;
    RebuildVideoFilter(media.get());
    EXPECT_FALSE(media->filter_graph);
    EXPECT_EQ(media->orientation_in_graph.load(), 0);

    media->subtitle_kind = 1;
    media->user_angle = 45;  // in the graph, but nothing to do
    media->hflip = 0;
    RebuildVideoFilter(media.get());
    EXPECT_FALSE(media->filter_graph);
    EXPECT_EQ(media->filter_source, nullptr);
}

TEST_F(FilterGraphTest, BuildReportsFailures) {
    media->filter_description.reset(new char[8]);
    std::strcpy(media->filter_description.get(), "bogus");
    EXPECT_LT(BuildVideoFilterGraph(media.get()), 0);
    EXPECT_TRUE(media->filter_graph);  // left for the caller to free
    media->filter_description.reset(new char[8]);
    std::strcpy(media->filter_description.get(), "vflip");
    EXPECT_EQ(BuildVideoFilterGraph(media.get()), 1);
    EXPECT_FALSE(media->filter_description);
    media->video_decoder.reset();
    EXPECT_LT(BuildVideoFilterGraph(media.get()), 0);
}

}  // namespace
