#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "core/error_code.h"
#include "core/player_ctx.h"
#include "support/fixtures.h"
#include "support/image_files.h"

namespace {

// A handle with only what the snapshot reads: its pending pictures.
struct PendingPlayer {
    PlayerCtx player;
    ~PendingPlayer() { FreePendingPictures(player.pending_pictures); }

    void Pend(const std::vector<uint8_t> &bytes, int width, int height, int32_t format, int32_t angle) {
        auto *pending = new PendingPicture;
        pending->record.width = width;
        pending->record.height = height;
        pending->record.angle = angle;
        pending->record.format = format;
        pending->record.pitch = format == kFrameModeYuv ? width : width * 4;
        pending->record.size = static_cast<int32_t>(bytes.size());
        pending->record.data = static_cast<uint8_t *>(av_malloc(bytes.size()));
        pending->capacity = pending->record.size;
        std::memcpy(pending->record.data, bytes.data(), bytes.size());
        FreePendingPictures(player.pending_pictures);
        player.pending_pictures = pending;
    }
};

}  // namespace

TEST(QuorvelSnapshot, NullHandleIsKindTwo) {
    EXPECT_EQ(ErrorKind(Quorvel_Snapshot(nullptr, "/tmp/x.bmp")), kKindInvalid);
}

TEST(QuorvelSnapshot, WritesThePendingPictureAndLeavesItInPlace) {
    ScratchDir dir;
    PendingPlayer pending;
    const std::string path = dir.File("shot.png");
    EXPECT_EQ(Quorvel_Snapshot(&pending.player, path.c_str()), 0u);
    EXPECT_FALSE(std::filesystem::exists(path));

    const std::vector<uint8_t> bytes = MakeQuadrantPicture(64, 48);
    pending.Pend(bytes, 64, 48, kFrameModeYuv, 90);
    const uint8_t *kept = pending.player.pending_pictures->record.data;
    EXPECT_EQ(Quorvel_Snapshot(&pending.player, path.c_str()), 0u);
    const DecodedImage image = ReadImageFile(path);
    ASSERT_TRUE(image.ok);
    EXPECT_EQ(image.width, 48);
    EXPECT_EQ(image.height, 64);
    EXPECT_EQ(image.Quadrants(), "BRWG");
    ASSERT_NE(pending.player.pending_pictures, nullptr);
    EXPECT_EQ(pending.player.pending_pictures->record.data, kept);
    EXPECT_EQ(std::memcmp(kept, bytes.data(), bytes.size()), 0);
}

TEST(QuorvelSnapshot, ReturnsZeroAndWritesNothingItCannot) {
    ScratchDir dir;
    PendingPlayer pending;
    pending.Pend(std::vector<uint8_t>(32 * 24 * 4, 0x80), 32, 24, kFrameModeBgra, 0);
    EXPECT_EQ(Quorvel_Snapshot(&pending.player, dir.File("bgra.bmp").c_str()), 0u);
    pending.Pend(MakeQuadrantPicture(64, 48), 64, 48, kFrameModeYuv, 0);
    EXPECT_EQ(Quorvel_Snapshot(&pending.player, dir.File("missing/shot.jpg").c_str()), 0u);
    EXPECT_EQ(Quorvel_Snapshot(&pending.player, nullptr), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}
