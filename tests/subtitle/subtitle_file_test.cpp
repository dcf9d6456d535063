// UTF-8 checking, legacy text conversion and the kind of an extension.
#include <gtest/gtest.h>

#include <string>

#include "platform/text.h"
#include "subtitle/subtitle_file.h"

namespace {

bool WellFormed(const std::string &bytes) {
    return IsWellFormedUtf8(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

}  // namespace

TEST(Utf8Check, AcceptsWellFormedAndRejectsEveryIllFormedClass) {
    struct Case {
        const char *what;
        std::string bytes;
        bool wellFormed;
    };
    const Case cases[] = {
        {"ascii with a zero byte", std::string("ab\0c", 4), true},
        {"two, three and four byte forms", "\xC2\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
        {"edges: U+0080 U+07FF U+0800 U+D7FF U+E000 U+FFFF", "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", true},
        {"edges: U+10000 U+10FFFF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true},
        {"lone tail byte", "a\x80", false},
        {"overlong two byte", "\xC0\xAF", false},
        {"overlong C1", "\xC1\xBF", false},
        {"overlong three byte", "\xE0\x9F\xBF", false},
        {"overlong four byte", "\xF0\x8F\xBF\xBF", false},
        {"surrogate U+D800", "\xED\xA0\x80", false},
        {"surrogate U+DFFF", "\xED\xBF\xBF", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"F5 lead", "\xF5\x80\x80\x80", false},
        {"FF byte", "abc\xFF", false},
        {"cut off at the end", "ab\xE2\x82", false},
        {"cut four byte", "\xF0\x9F\x98", false},
        {"lead followed by ascii", "\xC3" "A", false},
        {"UTF-16LE mark", "\xFF\xFE" "A", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(WellFormed(c.bytes), c.wellFormed) << c.what;
    }
}

TEST(AnsiToUtf8, ReportsTheSizeFirstThenConverts) {
#ifdef _WIN32
    // "café" in Windows-1252, the ANSI code page of the test system.
    ASSERT_EQ(AnsiCodeset(), "CP1252");
#else
    // "café" in Windows-1252: no legacy locale here, so the code page is
    // detected or falls back to Windows-1252; both read E9 as U+00E9.
    ASSERT_TRUE(AnsiCodesetIsUnicodeOrAscii());
#endif
    const std::string text = "caf\xE9";
    int32_t capacity = 0;
    EXPECT_EQ(AnsiToUtf8(text.data(), static_cast<int32_t>(text.size()), nullptr, &capacity), 0);
    EXPECT_EQ(capacity, 6);  // "caf" C3 A9 and the terminating zero

    char small[5] = {'x', 'x', 'x', 'x', 'x'};
    int32_t smallCapacity = 5;
    EXPECT_EQ(AnsiToUtf8(text.data(), static_cast<int32_t>(text.size()), small, &smallCapacity), 0);
    EXPECT_EQ(smallCapacity, 6);
    EXPECT_EQ(std::string(small, 5), "xxxxx");

    char out[8] = {};
    EXPECT_EQ(AnsiToUtf8(text.data(), static_cast<int32_t>(text.size()), out, &capacity), 5);
    EXPECT_EQ(std::string(out), "caf\xC3\xA9");
}

TEST(SubtitleExtension, KindFromTheFileNameExtension) {
    struct Case {
        const char *path;
        const char *extension;
        int32_t kind;
    };
    const Case cases[] = {
        {"/m/film.srt", ".srt", kSubtitleSrt}, {"/m/x.SRT", ".SRT", kSubtitleSrt},
        {"/m/a.b.ass", ".ass", kSubtitleAss},  {"/m/x.Ssa", ".Ssa", kSubtitleSsa},
        {"/m/x.srtx", ".srtx", kSubtitleSrt},  {"/m/x.sub", ".sub", kSubtitleNone},
        {"/m/x.sr", ".sr", kSubtitleNone},     {"/m.srt/noext", "", kSubtitleNone},
        {"plain", "", kSubtitleNone},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(SubtitleExtension(c.path), c.extension) << c.path;
        EXPECT_EQ(SubtitleKindOfExtension(SubtitleExtension(c.path)), c.kind) << c.path;
    }
}
