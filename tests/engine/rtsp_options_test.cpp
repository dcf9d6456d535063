// The URL options of RTSP paths that go to FFmpeg's RTSP demultiplexer
// instead of to the server.
#include <gtest/gtest.h>

#include <memory>
#include <string>

extern "C" {
#include <libavutil/dict.h>
}

#include "engine/error_code.h"
#include "engine/media_ctx.h"
#include "engine/open_source.h"

namespace {

// Runs SplitDemuxerOptions over a table of paths, comparing the URL left over, the options taken
// and the returned count, then opens an engine on an RTSP URL with a bad transport value and
// checks the kind of error. Joined flattens the option dictionary to text, so that a row can state
// its options, order included, as one string.
struct SplitCase {
    const char *path;
    const char *url;        // what goes to the demultiplexer as the URL
    const char *options;    // the options taken, "name=value" joined by ";"
};

std::string Joined(const AVDictionary *options) {
    std::string text;
    const AVDictionaryEntry *entry = nullptr;
    // The empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and passing the previous entry
    // back moves the search on; a null dictionary gives an empty text.
    while ((entry = av_dict_get(options, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
        text += (text.empty() ? "" : ";") + std::string(entry->key) + "=" + entry->value;
    }
    return text;
}

class SplitDemuxerOptionsTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitDemuxerOptionsTest, TakesTheDemultiplexersOptionsOnly) {
    std::string url;
    AVDictionary *options = nullptr;
    const int taken = SplitDemuxerOptions(GetParam().path, &url, &options);
    // These checks are EXPECT, not ASSERT, so a mismatch still reaches the av_dict_free below.
    EXPECT_EQ(url, GetParam().url);
    EXPECT_EQ(Joined(options), GetParam().options);
    EXPECT_EQ(taken, av_dict_count(options));
    av_dict_free(&options);
}

// An option moves only with an RTSP scheme, in either case, and with a value:
// "?&rtsp_transport=tcp&" leaves no query at all, while a bare "rtsp_transport" stays in the URL.
INSTANTIATE_TEST_SUITE_P(
    Paths, SplitDemuxerOptionsTest,
    ::testing::Values(
        SplitCase{"rtsp://127.0.0.1:8554/live?rtsp_transport=tcp", "rtsp://127.0.0.1:8554/live", "rtsp_transport=tcp"},
        SplitCase{"RTSP://cam.local/a.sdp?token=x&rtsp_transport=udp&max_delay=0",
                  "RTSP://cam.local/a.sdp?token=x", "rtsp_transport=udp;max_delay=0"},
        SplitCase{"rtsp://cam.local/live?channel=1&subtype=0", "rtsp://cam.local/live?channel=1&subtype=0", ""},
        SplitCase{"rtsp://cam.local/live?rtsp_transport", "rtsp://cam.local/live?rtsp_transport", ""},
        SplitCase{"rtsp://cam.local/live?&rtsp_transport=tcp&", "rtsp://cam.local/live", "rtsp_transport=tcp"},
        SplitCase{"http://127.0.0.1/clip.mp4?rtsp_transport=tcp", "http://127.0.0.1/clip.mp4?rtsp_transport=tcp", ""},
        SplitCase{"/media/clip?x.mp4", "/media/clip?x.mp4", ""}));

TEST(RtspOptions, ABadTransportIsRefusedAsABadSource) {
    MediaCtx *media = EngineCreate();
    ASSERT_NE(media, nullptr);
    // The option is refused before any connection is tried.
    const ErrorCode result = EngineOpen("rtsp://127.0.0.1:9/live.sdp?rtsp_transport=pigeon", media);
    // Only the kind is compared, so the rest of the code may vary.
    EXPECT_EQ(ErrorKind(result), kKindBadSource);
    EngineDestroy(media);
}

}  // namespace
