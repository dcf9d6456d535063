// Bitmap subtitles of a hostile file cost the player a bounded amount of
// memory: the quorvel tool plays a clip with a stream of huge opaque DVD
// subpictures, and its peak memory is held against the same clip played
// without the stream.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "support/fixtures.h"

namespace {

const char kClip[] = "pattern_tone_480x270_4s.mkv";

struct InputCloser {
    void operator()(AVFormatContext *format) const { avformat_close_input(&format); }
};
struct OutputCloser {
    void operator()(AVFormatContext *format) const {
        if (format->pb != nullptr) {
            avio_closep(&format->pb);
        }
        avformat_free_context(format);
    }
};
struct CodecFreer {
    void operator()(AVCodecContext *codec) const { avcodec_free_context(&codec); }
};
struct PacketFreer {
    void operator()(AVPacket *packet) const { av_packet_free(&packet); }
};

// Copies the clip's video and audio into a Matroska file and adds a DVD
// subtitle stream (stream 2) of `count` opaque subpictures of size x size
// pixels in a frame of that size, one after the other over `seconds`.
bool WriteLargeDvdSubtitles(const std::string &clip, const std::string &out, int count, int size,
                            double seconds) {
    AVFormatContext *rawInput = nullptr;
    if (avformat_open_input(&rawInput, clip.c_str(), nullptr, nullptr) < 0) {
        return false;
    }
    std::unique_ptr<AVFormatContext, InputCloser> input(rawInput);
    if (avformat_find_stream_info(input.get(), nullptr) < 0 || input->nb_streams != 2) {
        return false;
    }
    AVFormatContext *rawOutput = nullptr;
    if (avformat_alloc_output_context2(&rawOutput, nullptr, "matroska", out.c_str()) < 0) {
        return false;
    }
    std::unique_ptr<AVFormatContext, OutputCloser> output(rawOutput);
    for (unsigned i = 0; i < 2; ++i) {
        AVStream *copy = avformat_new_stream(output.get(), nullptr);
        if (copy == nullptr || avcodec_parameters_copy(copy->codecpar, input->streams[i]->codecpar) < 0) {
            return false;
        }
        copy->codecpar->codec_tag = 0;
        copy->time_base = input->streams[i]->time_base;
    }
    const AVCodec *encoder = avcodec_find_encoder(AV_CODEC_ID_DVD_SUBTITLE);
    std::unique_ptr<AVCodecContext, CodecFreer> subtitles(avcodec_alloc_context3(encoder));
    if (encoder == nullptr || !subtitles) {
        return false;
    }
    subtitles->width = size;
    subtitles->height = size;
    subtitles->time_base = AVRational{1, 1000};
    if (avcodec_open2(subtitles.get(), encoder, nullptr) < 0) {
        return false;
    }
    AVStream *subtitleOut = avformat_new_stream(output.get(), nullptr);
    if (subtitleOut == nullptr || avcodec_parameters_from_context(subtitleOut->codecpar, subtitles.get()) < 0) {
        return false;
    }
    subtitleOut->time_base = AVRational{1, 1000};
    if (avio_open(&output->pb, out.c_str(), AVIO_FLAG_WRITE) < 0 || avformat_write_header(output.get(), nullptr) < 0) {
        return false;
    }

    // Every pixel colour 1, opaque white.
    std::vector<uint8_t> indices(static_cast<size_t>(size) * size, 1);
    uint32_t palette[4] = {0x00000000, 0xFFFFFFFF, 0xFF000000, 0xFF808080};
    const int64_t stepMs = static_cast<int64_t>(seconds * 1000.0) / count;
    std::vector<std::unique_ptr<AVPacket, PacketFreer>> pictures;
    // The encoder asks for room by the picture's size; the code it writes is
    // a few bytes a line.
    std::vector<uint8_t> encoded(static_cast<size_t>(size) * size * 2 + (1 << 16));
    for (int i = 0; i < count; ++i) {
        AVSubtitleRect rect{};
        rect.type = SUBTITLE_BITMAP;
        rect.w = size;
        rect.h = size;
        rect.nb_colors = 4;
        rect.data[0] = indices.data();
        rect.linesize[0] = size;
        rect.data[1] = reinterpret_cast<uint8_t *>(palette);
        rect.linesize[1] = 4 * 4;
        AVSubtitleRect *rects[1] = {&rect};
        AVSubtitle subtitle{};
        subtitle.end_display_time = static_cast<uint32_t>(stepMs);
        subtitle.num_rects = 1;
        subtitle.rects = rects;
        subtitle.pts = i * stepMs * 1000;
        const int bytes =
            avcodec_encode_subtitle(subtitles.get(), encoded.data(), static_cast<int>(encoded.size()), &subtitle);
        std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
        if (bytes <= 0 || !packet || av_new_packet(packet.get(), bytes) != 0) {
            return false;
        }
        std::memcpy(packet->data, encoded.data(), static_cast<size_t>(bytes));
        packet->stream_index = 2;
        packet->pts = packet->dts = i * stepMs;
        packet->duration = stepMs;
        pictures.push_back(std::move(packet));
    }
    std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
    size_t next = 0;
    bool ok = packet != nullptr;
    while (ok && av_read_frame(input.get(), packet.get()) >= 0) {
        const int index = packet->stream_index;
        av_packet_rescale_ts(packet.get(), input->streams[index]->time_base, output->streams[index]->time_base);
        packet->pos = -1;
        while (ok && next < pictures.size() &&
               av_compare_ts(packet->dts, output->streams[index]->time_base, pictures[next]->dts,
                             AVRational{1, 1000}) >= 0) {
            ok = av_interleaved_write_frame(output.get(), pictures[next++].get()) >= 0;
        }
        ok = ok && av_interleaved_write_frame(output.get(), packet.get()) >= 0;
        av_packet_unref(packet.get());
    }
    while (ok && next < pictures.size()) {
        ok = av_interleaved_write_frame(output.get(), pictures[next++].get()) >= 0;
    }
    return ok && av_write_trailer(output.get()) >= 0;
}

struct ChildRun {
    int exit_code = -1;
    long peak_kb = 0;      // the child's largest resident set
    double seconds = 0.0;  // wall time from start to exit
};

// Runs the quorvel tool with these arguments as a child process and takes
// its peak resident memory from the kernel's account of it.
ChildRun RunToolMeasured(const std::vector<std::string> &arguments, const std::string &log) {
    ChildRun run;
    std::vector<std::string> words = {QUORVEL_TOOL_PATH};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &word : words) {
        argv.push_back(&word[0]);
    }
    argv.push_back(nullptr);
    // As RunTool: the tool's exit-time leak check is not this test's. Under
    // the address checker, freed memory waits in a quarantine of 256 MB
    // before it is reused; a small one keeps the peak to what the player
    // holds. The environment is made before the fork: the child only execs.
    const char *asan = std::getenv("ASAN_OPTIONS");
    std::string asanOptions = "ASAN_OPTIONS=";
    if (asan != nullptr && asan[0] != '\0') {
        asanOptions += std::string(asan) + ":";
    }
    asanOptions += "detect_leaks=0:quarantine_size_mb=16";
    std::vector<char *> envp;
    for (char **variable = environ; *variable != nullptr; ++variable) {
        if (std::strncmp(*variable, "ASAN_OPTIONS=", 13) != 0) {
            envp.push_back(*variable);
        }
    }
    envp.push_back(&asanOptions[0]);
    envp.push_back(nullptr);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        return run;
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(out);
    if (child < 0) {
        return run;
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child) {
        return run;
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.peak_kb = usage.ru_maxrss;
    return run;
}

std::string ReadAll(const std::string &path) {
    std::string text;
    if (std::FILE *file = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
            text.append(buffer, n);
        }
        std::fclose(file);
    }
    return text;
}

}  // namespace

TEST(SubtitleBounds, LargeBitmapSubtitlesKeepThePlayersMemoryBounded) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X server";
    ScratchDir scratch;
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", scratch.File("device.pcm").c_str(), 1);
    // 36 subpictures of 4000 x 4000 opaque pixels, each a few kilobytes of
    // run-length code: 64 MB apiece once decoded to colour.
    const std::string hostile = scratch.File("large_dvd_subtitles.mkv");
    ASSERT_TRUE(WriteLargeDvdSubtitles(FixturePath(kClip), hostile, 36, 4000, 4.0));

    const ChildRun plain = RunToolMeasured({"play", hostile}, scratch.File("plain.log"));
    ASSERT_EQ(plain.exit_code, 0) << ReadAll(scratch.File("plain.log"));
    const ChildRun drawn = RunToolMeasured({"play", hostile, "--subtitle-track", "2"}, scratch.File("drawn.log"));
    ASSERT_EQ(drawn.exit_code, 0) << ReadAll(scratch.File("drawn.log"));

    std::printf("peak memory %ld kB without the subtitle stream, %ld kB with it; played in %.2f s and %.2f s\n",
                plain.peak_kb, drawn.peak_kb, plain.seconds, drawn.seconds);
    EXPECT_LT(drawn.peak_kb - plain.peak_kb, 300L * 1024) << "peak " << drawn.peak_kb << " kB against "
                                                           << plain.peak_kb << " kB";
}
