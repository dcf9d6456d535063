// The chapter list of a player's source: starts, ends and titles of a
// Matroska file with three chapters, the room convention, the refusals, and
// a seek to a chapter's start showing that chapter's first picture. The
// fixture's pictures carry their frame number.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "core/error_code.h"
#include "core/player_ctx.h"
#include "engine/engine_lifetime.h"
#include "engine/engine_stop.h"
#include "engine/open_source.h"
#include "source/track_records.h"
#include "support/av_log_capture.h"
#include "support/fixtures.h"
#include "support/numbered_pictures.h"

namespace {

constexpr int64_t kFrameMicros = 40000;  // the fixture runs at 25 pictures per second

int FrameNumber(const PictureRecord *picture) {
    return NumberedBgraFrame(picture->data, picture->width, picture->height, picture->pitch);
}

// A player handle whose engine has the fixture open, as Quorvel_OpenFile
// leaves it, with its pictures handed on as BGRA and recorded.
class OpenPlayer {
public:
    explicit OpenPlayer(const char *fixture) {
        player_.hMedia = EngineCreate();
        MediaCtx *media = player_.hMedia;
        if (media != nullptr) {
            media->frame_mode = kFrameModeBgra;
            media->frame_callback = &OpenPlayer::OnPicture;
            media->callback_user = this;
            if (fixture != nullptr) {
                result_ = EngineOpen(FixturePath(fixture).c_str(), media);
            }
        }
    }
    ~OpenPlayer() {
        if (player_.hMedia != nullptr) {
            player_.hMedia->abort_request = kAbortHostStop;
            EngineStop(player_.hMedia);
            EngineDestroy(player_.hMedia);
        }
    }
    PlayerCtx *get() { return &player_; }
    ErrorCode result() const { return result_; }
    struct Picture {
        int64_t pts;
        int number;
    };
    std::vector<Picture> Pictures() {
        std::lock_guard<std::mutex> lock(mutex_);
        return pictures_;
    }

private:
    static int32_t OnPicture(const PictureRecord *picture, void *user) {
        auto *self = static_cast<OpenPlayer *>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->pictures_.push_back({picture->pts, FrameNumber(picture)});
        return 0;
    }

    PlayerCtx player_;
    ErrorCode result_ = 0;
    std::mutex mutex_;
    std::vector<Picture> pictures_;
};

class ChapterInfoTest : public ::testing::Test {
protected:
    AvLogCapture log_;  // the engine logs at debug level
};

TEST_F(ChapterInfoTest, ListsStartsEndsAndTitlesWithinTheRoom) {
    OpenPlayer player("numbered_chapters_6s.mkv");
    ASSERT_EQ(player.result(), 0u);

    int32_t count = -7;
    ASSERT_EQ(Quorvel_GetChapterInfo(player.get(), nullptr, &count), 0u);
    EXPECT_EQ(count, 3);

    // Room for two of three: two are written, the record beyond is untouched.
    std::vector<ChapterInfo> chapters(4);
    std::memset(chapters.data(), 0xAB, chapters.size() * sizeof(ChapterInfo));
    count = 2;
    ASSERT_EQ(Quorvel_GetChapterInfo(player.get(), chapters.data(), &count), 0u);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(chapters[1].start, 2000000);
    const auto *beyond = reinterpret_cast<const uint8_t *>(&chapters[2]);
    for (size_t i = 0; i < sizeof(ChapterInfo); ++i) {
        ASSERT_EQ(beyond[i], 0xAB) << "byte " << i << " of the record beyond the room";
    }

    count = static_cast<int32_t>(chapters.size());
    ASSERT_EQ(Quorvel_GetChapterInfo(player.get(), chapters.data(), &count), 0u);
    ASSERT_EQ(count, 3);
    struct Expected {
        int64_t start;
        int64_t end;
        const char *title;
    };
    const Expected expected[] = {
        {0, 2000000, "Opening"}, {2000000, 4000000, "Straße – zwei"}, {4000000, 6000000, ""}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(chapters[i].start, expected[i].start);
        EXPECT_EQ(chapters[i].end, expected[i].end);
        EXPECT_STREQ(chapters[i].title, expected[i].title);
        const size_t length = std::strlen(chapters[i].title);
        for (size_t b = length; b < sizeof chapters[i].title; ++b) {
            ASSERT_EQ(chapters[i].title[b], '\0') << "title byte " << b;
        }
    }

    // Room for none writes none.
    count = 0;
    ASSERT_EQ(Quorvel_GetChapterInfo(player.get(), chapters.data(), &count), 0u);
    EXPECT_EQ(count, 0);
}

TEST_F(ChapterInfoTest, SeekToAChapterStartShowsItsFirstPicture) {
    OpenPlayer player("numbered_chapters_6s.mkv");
    ASSERT_EQ(player.result(), 0u);
    ChapterInfo chapters[3];
    int32_t count = 3;
    ASSERT_EQ(Quorvel_GetChapterInfo(player.get(), chapters, &count), 0u);
    ASSERT_EQ(count, 3);
    struct Case {
        int chapter;
        int frame;
    };
    for (const Case &c : {Case{1, 50}, Case{2, 100}, Case{0, 0}}) {
        SCOPED_TRACE(c.chapter);
        const size_t before = player.Pictures().size();
        // A seek while stopped shows its picture before it returns.
        ASSERT_EQ(Quorvel_Seek(player.get(), chapters[c.chapter].start), 0u);
        const std::vector<OpenPlayer::Picture> pictures = player.Pictures();
        ASSERT_EQ(pictures.size(), before + 1);
        EXPECT_EQ(pictures.back().number, c.frame);
        EXPECT_EQ(pictures.back().pts, c.frame * kFrameMicros);
    }
}

TEST_F(ChapterInfoTest, RefusesWithoutHandleSourceOrCountAndListsNoneForAFileWithout) {
    OpenPlayer idle(nullptr);
    OpenPlayer open("numbered_chapters_6s.mkv");
    ASSERT_EQ(open.result(), 0u);
    PlayerCtx no_engine;
    ChapterInfo chapter;
    int32_t count = 1;
    for (PlayerCtx *player : {static_cast<PlayerCtx *>(nullptr), &no_engine, idle.get()}) {
        EXPECT_EQ(ErrorKind(Quorvel_GetChapterInfo(player, &chapter, &count)), kKindInvalid);
        EXPECT_EQ(count, 1);
    }
    EXPECT_EQ(ErrorKind(Quorvel_GetChapterInfo(open.get(), nullptr, nullptr)), kKindInvalid);
    count = -1;
    EXPECT_EQ(ErrorKind(Quorvel_GetChapterInfo(open.get(), &chapter, &count)), kKindInvalid);
    EXPECT_EQ(count, -1);

    OpenPlayer plain("h264_aac_320x240_2s.mp4");
    ASSERT_EQ(plain.result(), 0u);
    count = 5;
    ASSERT_EQ(Quorvel_GetChapterInfo(plain.get(), nullptr, &count), 0u);
    EXPECT_EQ(count, 0);
    count = 1;
    ASSERT_EQ(Quorvel_GetChapterInfo(plain.get(), &chapter, &count), 0u);
    EXPECT_EQ(count, 0);
}

// Times on the host's scale (from the media's start, divided by the speed)
// and long titles cut whole characters.
TEST_F(ChapterInfoTest, RecordTimesFollowStartAndSpeedAndTitlesCutOnCharacters) {
    AVChapter chapter{};
    chapter.time_base = AVRational{1, 1000};
    chapter.start = 3000;
    chapter.end = 5000;
    // 254 ASCII bytes then a two-byte character: it does not fit whole.
    const std::string long_title = std::string(254, 'a') + "\xC3\x9F" + "tail";
    ASSERT_GE(av_dict_set(&chapter.metadata, "title", long_title.c_str(), 0), 0);
    struct Case {
        double start_time;
        double speed;
        int64_t start;
        int64_t end;
    };
    for (const Case &c : {Case{0.0, 1.0, 3000000, 5000000}, Case{1.4, 1.0, 1600000, 3600000},
                          Case{0.0, 2.0, 1500000, 2500000}, Case{4.0, 1.0, 0, 1000000}, Case{6.0, 1.0, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << c.start_time << " " << c.speed);
        ChapterInfo record;
        std::memset(&record, 0xAB, sizeof record);
        FillChapterRecord(&chapter, c.start_time, c.speed, &record);
        EXPECT_EQ(record.start, c.start);
        EXPECT_EQ(record.end, c.end);
        EXPECT_EQ(std::string(record.title), std::string(254, 'a'));
        EXPECT_EQ(record.title[254], '\0');
        EXPECT_EQ(record.title[255], '\0');
    }
    av_dict_free(&chapter.metadata);
}

}  // namespace
