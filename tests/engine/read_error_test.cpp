// A local file that cannot be read to its end while it plays: a disk whose
// blocks start failing (the kernel answers EIO), or a file cut short. The run
// ends by itself with status code 6 carrying the read error; a file read to
// its end ends with no error. The engine is driven directly, headless.
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/clocks.h"
#include "core/error_code.h"
#include "engine/engine_lifetime.h"
#include "engine/engine_start.h"
#include "engine/engine_stop.h"
#include "engine/open_source.h"
#include "support/fixtures.h"
#include "support/tool_run.h"
#include "support/wait_for.h"

namespace {

constexpr int64_t kBlockBytes = 4096;

// The engine with its stops recorded; pictures come as BGRA and the audio
// through a push-mode sink.
class StopRecorder {
public:
    ~StopRecorder() {
        if (media_ != nullptr) {
            media_->abort_request = kAbortHostStop;
            EngineStop(media_);
            EngineDestroy(media_);
        }
    }

    ErrorCode Open(const std::string &path) {
        media_ = EngineCreate();
        if (media_ == nullptr) {
            return QV_ERROR(kKindNoMemory);
        }
        media_->frame_mode = kFrameModeBgra;
        media_->frame_callback = [](const PictureRecord *, void *) { return int32_t{0}; };
        media_->audio_sink = [](const uint8_t *, int32_t, void *) { return int32_t{0}; };
        media_->status_callback = &StopRecorder::OnStatus;
        media_->status_user = this;
        return EngineOpen(path.c_str(), media_);
    }

    MediaCtx *media() { return media_; }
    std::vector<int32_t> Stops() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stops_;
    }

private:
    static void OnStatus(int32_t code, void *data, void *user) {
        auto *self = static_cast<StopRecorder *>(user);
        if (code == QUORVEL_STATUS_STOPPED) {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->stops_.push_back(*static_cast<const int32_t *>(data));
        }
    }

    MediaCtx *media_ = nullptr;
    std::mutex mutex_;
    std::vector<int32_t> stops_;
};

// A copy of a file on an ext4 file system of its own, mounted read-only from
// a loop device without read-ahead. Cutting the device short makes the
// kernel fail every read of the file's blocks past the cut with EIO, as a
// failing disk does. Needs root; why it could not be made is told otherwise.
class FailingDisk {
public:
    FailingDisk(const ScratchDir &scratch, const std::string &source) {
        if (geteuid() != 0) {
            why_not_ = "mounting a loop device needs root";
            return;
        }
        const std::string content = scratch.File("content");
        const std::string name = std::filesystem::path(source).filename().string();
        std::error_code error;
        std::filesystem::create_directory(content, error);
        std::filesystem::copy_file(source, content + "/" + name, error);
        if (error) {
            why_not_ = "cannot copy " + source + ": " + error.message();
            return;
        }
        const std::string image = scratch.File("disk.img");
        image_fd_ = open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (image_fd_ < 0 || ftruncate(image_fd_, 4 * static_cast<off_t>(std::filesystem::file_size(source)) +
                                                       (8 << 20)) != 0) {
            why_not_ = "cannot make the disk image";
            return;
        }
        const ToolRun made =
            RunCommand("mkfs.ext4 -q -F -O ^has_journal -b 4096 -d '" + content + "' '" + image + "'");
        if (made.exit_code != 0) {
            why_not_ = "mkfs.ext4 -d failed: " + made.output;
            return;
        }
        if (!AttachLoopDevice()) {
            return;
        }
        // Without read-ahead the file's blocks are read only when asked for,
        // so the ones past a later cut are not in memory yet.
        ioctl(loop_fd_, BLKRASET, 0UL);
        mount_dir_ = scratch.File("mnt");
        std::filesystem::create_directory(mount_dir_, error);
        if (mount(loop_path_.c_str(), mount_dir_.c_str(), "ext4", MS_RDONLY, "noload") != 0) {
            why_not_ = "cannot mount " + loop_path_ + ": " + std::strerror(errno);
            mount_dir_.clear();
            return;
        }
        path_ = mount_dir_ + "/" + name;
        if (!ReadExtents()) {
            why_not_ = "cannot map the file's blocks: " + std::string(std::strerror(errno));
        }
    }

    ~FailingDisk() {
        if (!mount_dir_.empty() && umount2(mount_dir_.c_str(), 0) != 0) {
            umount2(mount_dir_.c_str(), MNT_DETACH);
        }
        if (loop_fd_ >= 0) {
            ioctl(loop_fd_, LOOP_CLR_FD, 0);
            close(loop_fd_);
        }
        if (image_fd_ >= 0) {
            close(image_fd_);
        }
    }
    FailingDisk(const FailingDisk &) = delete;
    FailingDisk &operator=(const FailingDisk &) = delete;

    // Empty when the disk is ready.
    const std::string &why_not() const { return why_not_; }
    const std::string &path() const { return path_; }

    // Cuts the device at the block holding byte `share` of the file: that
    // block and every one after it on the device can no longer be read.
    bool CutAt(double share) {
        const auto byte = static_cast<uint64_t>(static_cast<double>(std::filesystem::file_size(path_)) * share);
        for (const fiemap_extent &extent : extents_) {
            if (byte >= extent.fe_logical && byte < extent.fe_logical + extent.fe_length) {
                const uint64_t physical = extent.fe_physical + (byte - extent.fe_logical);
                const auto cut = static_cast<off_t>(physical / kBlockBytes * kBlockBytes);
                return ftruncate(image_fd_, cut) == 0 && ioctl(loop_fd_, LOOP_SET_CAPACITY, 0) == 0;
            }
        }
        return false;
    }

private:
    bool AttachLoopDevice() {
        const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        if (control < 0) {
            why_not_ = std::string("no loop devices: ") + std::strerror(errno);
            return false;
        }
        // Another program may take the free device first: ask again.
        for (int attempt = 0; attempt < 10 && loop_fd_ < 0; ++attempt) {
            const int number = ioctl(control, LOOP_CTL_GET_FREE);
            if (number < 0) {
                break;
            }
            loop_path_ = "/dev/loop" + std::to_string(number);
            const int device = open(loop_path_.c_str(), O_RDWR | O_CLOEXEC);
            if (device >= 0 && ioctl(device, LOOP_SET_FD, image_fd_) == 0) {
                loop_fd_ = device;
            } else if (device >= 0) {
                close(device);
            }
        }
        close(control);
        if (loop_fd_ < 0) {
            why_not_ = std::string("cannot attach a loop device: ") + std::strerror(errno);
            return false;
        }
        return true;
    }

    bool ReadExtents() {
        const int file = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (file < 0) {
            return false;
        }
        constexpr unsigned kMaxExtents = 64;
        std::vector<unsigned char> buffer(sizeof(fiemap) + kMaxExtents * sizeof(fiemap_extent));
        auto *map = reinterpret_cast<fiemap *>(buffer.data());
        map->fm_start = 0;
        map->fm_length = FIEMAP_MAX_OFFSET;
        map->fm_flags = FIEMAP_FLAG_SYNC;
        map->fm_extent_count = kMaxExtents;
        const bool mapped = ioctl(file, FS_IOC_FIEMAP, map) == 0;
        close(file);
        if (mapped) {
            extents_.assign(map->fm_extents, map->fm_extents + map->fm_mapped_extents);
        }
        return mapped && !extents_.empty();
    }

    std::string why_not_;
    int image_fd_ = -1;
    int loop_fd_ = -1;
    std::string loop_path_;
    std::string mount_dir_;
    std::string path_;
    std::vector<fiemap_extent> extents_;
};

// Plays the file; once half a second has played `cut` takes the rest of the
// file away (nothing when null). Returns the codes of the status 6 calls.
std::vector<int32_t> PlayAndCut(const std::string &path, const std::function<bool()> &cut) {
    StopRecorder engine;
    EXPECT_EQ(engine.Open(path), 0u);
    EXPECT_EQ(EnginePlay(engine.media()), 0u);
    if (cut) {
        EXPECT_TRUE(WaitFor([&] { return GetPlayPosition(engine.media()) > 500000; }, 20.0));
        EXPECT_TRUE(engine.Stops().empty()) << "the run ended before the cut";
        EXPECT_TRUE(cut());
    }
    EXPECT_TRUE(WaitFor([&] { return !engine.Stops().empty(); }, 60.0)) << "the run never ended";
    EXPECT_EQ(engine.media()->status.load(), kStatusStopped);
    return engine.Stops();
}

TEST(LocalReadError, FailingDiskEndsTheRunWithAReadError) {
    ScratchDir scratch;
    FailingDisk disk(scratch, FixturePath("h264_aac_320x240_10s.mp4"));
    if (!disk.why_not().empty()) {
        GTEST_SKIP() << "no failing disk here: " << disk.why_not();
    }
    const std::vector<int32_t> stops = PlayAndCut(disk.path(), [&] { return disk.CutAt(0.5); });
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(ErrorKind(static_cast<ErrorCode>(stops[0])), kKindRead) << "code " << stops[0];
}

TEST(LocalReadError, FileCutShortWhilePlayingEndsTheRunWithAReadError) {
    ScratchDir scratch;
    const std::string copy = scratch.File("cut.mp4");
    std::filesystem::copy_file(FixturePath("h264_aac_320x240_10s.mp4"), copy);
    const auto size = static_cast<off_t>(std::filesystem::file_size(copy));
    const std::vector<int32_t> stops = PlayAndCut(copy, [&] { return truncate(copy.c_str(), size / 2) == 0; });
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(ErrorKind(static_cast<ErrorCode>(stops[0])), kKindRead) << "code " << stops[0];
}

TEST(LocalReadError, FileReadToItsEndEndsWithNoError) {
    const std::vector<int32_t> stops = PlayAndCut(FixturePath("h264_aac_320x240_2s.mp4"), nullptr);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0], 0);
}

}  // namespace
