// Under ThreadSanitizer, with the project's suppression file: a race of ours
// on memory FFmpeg owns (a picture freed, a packet freed, a picture written
// by the library while another of our threads reads it) is reported, not
// suppressed along with the library. Each race runs in a child run of this
// program, whose exit status and report the test reads.
#include <gtest/gtest.h>


#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include "common/frame_thread_call.h"
#include "support/tool_run.h"

namespace {

constexpr const char *kChildVariable = "QUORVEL_RACE_CHILD";
constexpr int kReportedStatus = 66;
constexpr int kBytes = 64 * 64;

// What this thread does to the memory our reader thread copies.
const char *const kCases[] = {"picture_freed_while_read", "packet_freed_while_read", "picture_written_while_read"};

// Our reader thread copies the bytes out; once it says so (a relaxed flag,
// which orders nothing) this thread hands the memory to FFmpeg to free or to
// overwrite. Nothing orders the two accesses.
void RunRace(int index) {
    AVFrame *frame = av_frame_alloc();
    AVPacket *packet = av_packet_alloc();
    if (frame == nullptr || packet == nullptr) {
        std::exit(2);
    }
    frame->format = AV_PIX_FMT_GRAY8;
    frame->width = 64;
    frame->height = 64;
    if (av_frame_get_buffer(frame, 0) < 0 || av_new_packet(packet, kBytes) < 0) {
        std::exit(2);
    }
    std::memset(frame->data[0], 1, static_cast<size_t>(frame->linesize[0]) * 64);
    std::memset(packet->data, 2, kBytes);
    const uint8_t *source = index == 1 ? packet->data : frame->data[0];
    // A size known only at run time, as in the player: the compiler expands a
    // copy of a constant size inline, where the checker does not see it.
    const size_t bytes = static_cast<size_t>(index == 1 ? packet->size : frame->linesize[0] * 64);
    std::vector<uint8_t> copy(bytes);
    std::vector<uint8_t> fresh(kBytes, 3);
    std::atomic<int> copied{0};
    std::thread reader([&] {
        std::memcpy(copy.data(), source, bytes);
        copied.store(1, std::memory_order_relaxed);
    });
    while (copied.load(std::memory_order_relaxed) == 0) {
        std::this_thread::yield();
    }
    switch (index) {
        case 0: av_frame_unref(frame); break;
        case 1: av_packet_unref(packet); break;
        default: av_image_copy_plane(frame->data[0], frame->linesize[0], fresh.data(), 64, 64, 64); break;
    }
    reader.join();
    av_packet_free(&packet);
    av_frame_free(&frame);
}

class RaceOfOurs : public ::testing::TestWithParam<int> {};

TEST_P(RaceOfOurs, IsReportedThroughTheSuppressions) {
    const char *child = std::getenv(kChildVariable);
    if (child != nullptr) {
        RunRace(std::atoi(child));
        return;
    }
#ifndef QUORVEL_THREAD_SANITIZER
    GTEST_SKIP() << "only meaningful under ThreadSanitizer";
#else
    const std::string suppressions = std::string(QUORVEL_TEST_SOURCE_DIR) + "/tsan.supp";
    const char *race = kCases[GetParam()];
    const std::string command = std::string(kChildVariable) + "=" + std::to_string(GetParam()) +
                                " TSAN_OPTIONS=suppressions=" + suppressions +
                                ":halt_on_error=1:exitcode=" + std::to_string(kReportedStatus) + " " +
                                std::filesystem::read_symlink("/proc/self/exe").string() + " --gtest_filter=" +
                                ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "." +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name() + "";
    const ToolRun run = RunCommand(command);
    const std::string &output = run.output;
    EXPECT_EQ(run.exit_code, kReportedStatus) << race << "\n" << output;
    EXPECT_NE(output.find("WARNING: ThreadSanitizer: data race"), std::string::npos) << race << "\n" << output;
    // The library's side of the race is in the report.
    EXPECT_NE(output.find("(libavutil.so"), std::string::npos) << race << "\n" << output;
#endif
}

INSTANTIATE_TEST_SUITE_P(Checker, RaceOfOurs, ::testing::Range(0, 3),
                         [](const ::testing::TestParamInfo<int> &info) { return kCases[info.param]; });

}  // namespace
