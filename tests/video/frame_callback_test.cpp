// cbVideoData: the host hand-over, its trace and the pending picture.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/trace_capture.h"
#include "video/frame_callback.h"
#include "video/picture_convert.h"
#include "video/video_test_util.h"

namespace {

// The tests hand picture records to cbVideoData and check its two outcomes. With a data callback
// set, the picture reaches HostPictures and a trace line is written; without one, the player keeps
// a copy as its pending picture. The fixture builds records over bytes the test owns and frees the
// player's pending and spare pictures afterwards. The last test installs cbVideoData as the
// engine's frame callback, so real conversions drive the same path.
struct HostPictures {
    struct Call {
        int32_t width, height, pitch;
        std::vector<uint8_t> bytes;
        int64_t pts;
        void *user;
    };
    std::vector<Call> calls;
    // The callback is given no byte count, so a test sets this before the call; left at 0, no
    // bytes are copied.
    int32_t size = 0;  // bytes to copy per call
    static void Callback(int32_t width, int32_t height, int32_t pitch, const uint8_t *pixels,
                         int64_t pts, void *user) {
        auto *self = static_cast<HostPictures *>(user);
        self->calls.push_back({width, height, pitch,
                               std::vector<uint8_t>(pixels, pixels + self->size), pts, user});
    }
};

class FrameCallbackTest : public ::testing::Test {
protected:
    // Both pictures hang on the player as raw pointers, so they are freed by hand and cleared,
    // leaving no pointer to freed memory.
    void TearDown() override {
        FreePendingPictures(player.pending_pictures);
        player.pending_pictures = nullptr;
        FreePendingPictures(player.spare_picture);
        player.spare_picture = nullptr;
    }
    // The record only borrows the vector's storage: the vector has to outlive the record and must
    // not be resized while the record is in use.
    PictureRecord Bgra(int w, int h, std::vector<uint8_t> &bytes, int64_t pts) {
        bytes.assign(static_cast<size_t>(w) * h * 4, 0);
        // The pattern runs through all 256 byte values before repeating, so a shifted copy is
        // noticed. Byte 37, for example, is 259, stored as 3.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
        PictureRecord r;
        r.width = w;
        r.height = h;
        // The turn and the flip are set to values other than zero so that a test can tell whether
        // they were carried over.
        r.angle = 270;
        r.hflip = 1;
        r.pitch = w * 4;
        r.format = 1000;
        r.data = bytes.data();
        r.size = static_cast<int32_t>(bytes.size());
        r.pts = pts;
        return r;
    }
    PlayerCtx player;
    HostPictures host;
};

TEST_F(FrameCallbackTest, HostGetsPictureAndTraceShowsTheMiddlePixel) {
    TraceCapture traces;
    player.data_callback = &HostPictures::Callback;
    player.data_user = &host;
    std::vector<uint8_t> bytes;
    PictureRecord r = Bgra(4, 2, bytes, 1250000);
    host.size = r.size;
    EXPECT_EQ(cbVideoData(&r, &player), 0);
    ASSERT_EQ(host.calls.size(), 1u);
    EXPECT_EQ(host.calls[0].width, 4);
    EXPECT_EQ(host.calls[0].height, 2);
    EXPECT_EQ(host.calls[0].pitch, 16);
    EXPECT_EQ(host.calls[0].pts, 1250000);
    EXPECT_EQ(host.calls[0].bytes, bytes);
    char expected[256];
    // Offset 2 x 4 x 2 = 16: pixel 4, the first of the second row.
    std::snprintf(expected, sizeof expected, "cbVideoData w:4 h:2 buff:%p (bgra %d %d %d %d) pts:1250000",
                  static_cast<void *>(bytes.data()), bytes[16], bytes[17], bytes[18], bytes[19]);
    // The fill makes the four traced bytes 112, 119, 126 and 133. The printed address ties the
    // line to this very buffer.
    EXPECT_TRUE(traces.Contains(expected)) << traces.FirstWithPrefix("cbVideoData");
}

TEST_F(FrameCallbackTest, PackedYuvTraceShowsZerosInsteadOfReadingPastTheBytes) {
    TraceCapture traces;
    player.data_callback = &HostPictures::Callback;
    player.data_user = &host;
    // 6 x 4 packed 4:2:0 takes 24 luma and 12 chroma bytes, 36 in all. The middle-pixel offset
    // used for BGRA, 2 x 6 x 4 = 48, lies beyond them, hence the zeros expected in the trace.
    std::vector<uint8_t> bytes(6 * 4 * 3 / 2, 0xAB);
    PictureRecord r;
    r.width = 6;
    r.height = 4;
    r.pitch = 6;
    r.format = 1003;
    r.data = bytes.data();
    r.size = static_cast<int32_t>(bytes.size());
    host.size = r.size;
    cbVideoData(&r, &player);
    char expected[256];
    std::snprintf(expected, sizeof expected, "cbVideoData w:6 h:4 buff:%p (bgra 0 0 0 0) pts:0",
                  static_cast<void *>(bytes.data()));
    EXPECT_TRUE(traces.Contains(expected)) << traces.FirstWithPrefix("cbVideoData");
    ASSERT_EQ(host.calls.size(), 1u);
    EXPECT_EQ(host.calls[0].pitch, 6);
}

TEST_F(FrameCallbackTest, KeepsOnlyTheLatestCopyAndNoTraceWithoutHost) {
    TraceCapture traces;
    std::vector<uint8_t> first_bytes, second_bytes;
    PictureRecord first = Bgra(4, 4, first_bytes, 10);
    PictureRecord second = Bgra(2, 2, second_bytes, 20);
    // The two records differ in size and time, so the checks below can tell which one was kept.
    cbVideoData(&first, &player);
    cbVideoData(&second, &player);
    second_bytes.assign(second_bytes.size(), 0);  // the copy is the player's own
    EXPECT_TRUE(traces.FirstWithPrefix("cbVideoData").empty());
    // Two pictures arrived, yet the value is 1: it does not count the calls.
    EXPECT_EQ(player.new_picture.load(), 1u);
    ASSERT_NE(player.pending_pictures, nullptr);
    const PictureRecord &kept = player.pending_pictures->record;
    EXPECT_EQ(player.pending_pictures->next, nullptr);
    EXPECT_EQ(kept.width, 2);
    EXPECT_EQ(kept.height, 2);
    EXPECT_EQ(kept.angle, 270);
    EXPECT_EQ(kept.hflip, 1);
    EXPECT_EQ(kept.pts, 20);
    EXPECT_EQ(kept.size, 16);
    ASSERT_NE(kept.data, nullptr);
    EXPECT_NE(kept.data, second.data);
    // The source was wiped above, so matching the original pattern, 0 up to 105, is possible only
    // if the bytes were copied during the call.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(kept.data[i], static_cast<uint8_t>(i * 7));
}

TEST_F(FrameCallbackTest, RecordWithoutBytesIsStoredWithoutDataAndNullIsIgnored) {
    EXPECT_EQ(cbVideoData(nullptr, &player), 0);
    EXPECT_EQ(player.pending_pictures, nullptr);
    EXPECT_EQ(player.new_picture.load(), 0u);
    // Only the size is set. The record has no bytes, and the pending picture must still take over
    // its width while its data stays null.
    PictureRecord empty;
    empty.width = 8;
    empty.height = 8;
    cbVideoData(&empty, &player);
    ASSERT_NE(player.pending_pictures, nullptr);
    EXPECT_EQ(player.pending_pictures->record.data, nullptr);
    EXPECT_EQ(player.pending_pictures->record.width, 8);
}


// The packed pictures of the engine reach the pending picture whole, and the
// pending picture is the player's own: the engine's next conversion, into
// whatever buffer it holds then, leaves it as it was.
TEST(FrameCallbackHandOver, PackedPicturesOfTheEngineStayIntactWhileItConvertsTheNext) {
    EngineHolder media = MakeEngine();
    ASSERT_TRUE(media);
    media->frame_mode = kFrameModeYuv;
    // A packed 64 x 48 picture takes 4608 bytes. The 65 x 49 steps need 3185 + 2 x 825 = 4835, and
    // the 32 x 24 step only 1152.
    GivePictureBuffer(media.get(), 64, 48);
    PlayerCtx player;
    player.hMedia = media.get();
    media->frame_callback = &cbVideoData;
    media->callback_user = &player;
    struct Step {
        int width, height;
        uint8_t y, u, v;
    };
    // The odd size grows the engine's buffer; the last one shrinks again.
    const Step steps[] = {{64, 48, 20, 30, 40}, {64, 48, 50, 60, 70}, {64, 48, 80, 90, 100},
                          {65, 49, 110, 120, 130}, {65, 49, 140, 150, 160}, {32, 24, 170, 180, 190}};
    for (const Step &step : steps) {
        SCOPED_TRACE(step.y);
        FrameHolder picture = MakeYuvPicture(step.width, step.height, step.y, step.u, step.v);
        ASSERT_TRUE(picture);
        ASSERT_EQ(ConvertPictureYuv(media.get(), picture.get()), 0u);
        ASSERT_NE(player.pending_pictures, nullptr);
        // This copies the record but not its bytes: kept.data points into the pending picture and
        // is good only until the next conversion replaces it.
        const PictureRecord kept = player.pending_pictures->record;
        const PackedYuvLayout layout = PackedYuvLayoutOf(step.width, step.height);
        ASSERT_EQ(kept.size, layout.size);
        ASSERT_NE(kept.data, nullptr);
        EXPECT_NE(kept.data, media->picture_buffer.get());
        // Greater is allowed because a reused picture can have more room than the current one
        // needs, as can happen at the smaller last step.
        EXPECT_GE(player.pending_pictures->capacity, kept.size);
        // The engine writes its buffer again, as the next conversion does.
        std::memset(media->picture_buffer.get(), 0xEE, static_cast<size_t>(media->picture_buffer_size) + 1);
        // The whole picture starts as luma, then the two chroma ranges are overwritten. At 64 x
        // 48, U takes bytes 3072 to 3839 and V the rest up to 4607.
        std::vector<uint8_t> expected(static_cast<size_t>(layout.size), step.y);
        std::fill(expected.begin() + layout.u_offset, expected.begin() + layout.v_offset, step.u);
        std::fill(expected.begin() + layout.v_offset, expected.end(), step.v);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), kept.data));
    }
    // The picture replaced last is kept for reuse, its bytes apart from both.
    ASSERT_NE(player.spare_picture, nullptr);
    EXPECT_NE(player.spare_picture->record.data, player.pending_pictures->record.data);
    EXPECT_NE(player.spare_picture->record.data, media->picture_buffer.get());
    // The player was declared after the engine and is destroyed first, so the links between the
    // two are cut before either goes away.
    media->frame_callback = nullptr;
    player.hMedia = nullptr;
    FreePendingPictures(player.pending_pictures);
    player.pending_pictures = nullptr;
    FreePendingPictures(player.spare_picture);
    player.spare_picture = nullptr;
}

}  // namespace
