// What the video tests share: engines, synthetic pictures and a frame
// callback that records what it was handed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "common/av_holders.h"
#include "core/media_ctx.h"
#include "engine/engine_lifetime.h"

struct EngineDestroyer {
    void operator()(MediaCtx *media) const { EngineDestroy(media); }
};
using EngineHolder = std::unique_ptr<MediaCtx, EngineDestroyer>;

inline EngineHolder MakeEngine() { return EngineHolder(EngineCreate()); }

// A planar 4:2:0 picture of one colour.
inline FrameHolder MakeYuvPicture(int width, int height, uint8_t y, uint8_t u, uint8_t v) {
    FrameHolder frame(av_frame_alloc());
    frame->width = width;
    frame->height = height;
    frame->format = AV_PIX_FMT_YUV420P;
    if (av_frame_get_buffer(frame.get(), 0) < 0) {
        return nullptr;
    }
    const int chroma_width = (width + 1) / 2;
    const int chroma_height = (height + 1) / 2;
    for (int row = 0; row < height; ++row) {
        std::memset(frame->data[0] + row * frame->linesize[0], y, width);
    }
    for (int row = 0; row < chroma_height; ++row) {
        std::memset(frame->data[1] + row * frame->linesize[1], u, chroma_width);
        std::memset(frame->data[2] + row * frame->linesize[2], v, chroma_width);
    }
    return frame;
}

// Allocates the engine's picture buffer the way the open does.
inline void GivePictureBuffer(MediaCtx *media, int width, int height) {
    const int32_t size = (width * height * 3) / 2;
    media->picture_buffer.reset(static_cast<uint8_t *>(av_mallocz(size + 1)));
    media->picture_buffer_size = size;
}

// Records every picture handed to the frame callback, with a copy of its bytes.
struct RecordedPictures {
    std::mutex mutex;
    std::vector<PictureRecord> records;
    std::vector<std::vector<uint8_t>> bytes;

    static int32_t Callback(const PictureRecord *picture, void *user) {
        auto *self = static_cast<RecordedPictures *>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->records.push_back(*picture);
        self->bytes.emplace_back(picture->data, picture->data + picture->size);
        return 0;
    }
    void Install(MediaCtx *media) {
        media->frame_callback = &RecordedPictures::Callback;
        media->callback_user = this;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return records.size();
    }
};

// Records the status codes sent to the host, and the packet records of code 8.
struct StatusLog {
    std::mutex mutex;
    std::vector<int32_t> codes;
    std::vector<VideoPacketInfo> packets;

    static void Callback(int32_t code, void *data, void *user) {
        auto *self = static_cast<StatusLog *>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->codes.push_back(code);
        if (code == QUORVEL_STATUS_VIDEO_PACKET) {
            VideoPacketInfo info = *static_cast<VideoPacketInfo *>(data);
            info.pData = nullptr;
            self->packets.push_back(info);
        }
    }
    void Install(MediaCtx *media) {
        media->status_callback = &StatusLog::Callback;
        media->status_user = this;
    }
    int CountOf(int32_t code) {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<int>(std::count(codes.begin(), codes.end(), code));
    }
};
