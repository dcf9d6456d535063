// The codeset chosen for legacy text: detected when the locale has no legacy
// code page, the locale's own otherwise.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include "platform/text.h"
#include "support/fixtures.h"

namespace {

// Lets the tests keep their sample as UTF-8 in the source and still feed real GBK bytes to the
// detection.
std::string Gbk(const std::string &utf8) {
    std::string gbk;
    EXPECT_TRUE(ConvertCodeset("UTF-8", "GBK", utf8.data(), utf8.size(), &gbk));
    return gbk;
}

const std::string kChinese = "你好，世界。这是一个中文字幕文件的测试。我们正在检查编码转换是否正确。\n";

}  // namespace

TEST(LegacyTextCodeset, DetectsALegacyCodePageOrFallsBackToWindows1252) {
    // The "C" locale names no legacy code page, which is what sends LegacyTextCodeset to
    // detection. The assertion stops the test if that precondition does not hold.
    std::setlocale(LC_CTYPE, "C");
    ASSERT_TRUE(AnsiCodesetIsUnicodeOrAscii());
    struct Case {
        const char *what;
        std::string text;
        const char *codeset;
    };
    // GB18030 is a superset of GBK, so decoding with it covers the GBK sample. The UTF-16 sample
    // passes its length of 8, because its zero bytes would otherwise end the string after two.
    const Case cases[] = {
        {"GBK text", Gbk(kChinese), "GB18030"},
        {"nothing detected", "AB\x80\x81\n", "WINDOWS-1252"},
        {"UTF-16 is no legacy code page", std::string("\xFE\xFF\x00\x41\x00\x42\x00\x0A", 8), "WINDOWS-1252"},
        {"UTF-8 with a bad byte is no legacy code page", "\xEF\xBB\xBF" "abc \xC3\xA9\xC3\xA8 \xFF", "WINDOWS-1252"},
        {"empty", "", "WINDOWS-1252"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(LegacyTextCodeset(c.text.data(), c.text.size()), c.codeset) << c.what;
    }
}

TEST(LegacyTextCodeset, ALegacyLocaleCodesetIsTakenAsItIs) {
    ScratchDir locales;
    // Builds the locale in the scratch folder, so the test does not depend on which locales the
    // system has installed.
    const std::string command =
        "localedef -i en_US -f ISO-8859-1 --no-archive " + locales.File("en_US.ISO-8859-1") + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // Has to come before setlocale, which looks in this folder for the locale.
    setenv("LOCPATH", locales.path().c_str(), 1);
    ASSERT_NE(std::setlocale(LC_CTYPE, "en_US.ISO-8859-1"), nullptr);

    EXPECT_EQ(AnsiCodeset(), "ISO-8859-1");
    EXPECT_FALSE(AnsiCodesetIsUnicodeOrAscii());
    const std::string gbk = Gbk(kChinese);
    // The same GBK bytes are detected as GB18030 in the test above; here the locale decides and
    // the content does not.
    EXPECT_EQ(LegacyTextCodeset(gbk.data(), gbk.size()), "ISO-8859-1");

    std::setlocale(LC_CTYPE, "C");
    unsetenv("LOCPATH");
}
