// The format the audio device plays and every decoded chunk is converted to:
// 44100 Hz, signed 16-bit, stereo interleaved.
#pragma once

#include <cstdint>

constexpr int32_t kDeviceSampleRate = 44100;
constexpr int32_t kDeviceFrameBytes = 4;

// 2 channels, 1024 frames a device buffer.
constexpr int kDeviceChannels = 2;
constexpr int kDeviceBufferFrames = 1024;

// Duration in seconds of a device-format chunk of the given byte length.
inline double ChunkSeconds(int32_t bytes) {
    return static_cast<double>(bytes / kDeviceFrameBytes) / kDeviceSampleRate;
}
