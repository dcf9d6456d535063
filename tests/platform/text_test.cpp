/*
 * Checks conversion between byte strings and UTF-16 by code page, and between two codesets given
 * by name. ToWide and FromWide ask for the size, convert into a buffer of that size and drop the
 * terminator, and several tests compare their results. The ANSI test sets the locale to "C" first,
 * since its expected output holds for an ASCII codeset.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "platform/text.h"

namespace {

// A length of -1 marks zero-terminated input, and the count then includes the terminator: "abc"
// gives 4 units, of which 3 remain. The conversion has to succeed, as pop_back needs at least one
// unit.
std::u16string ToWide(unsigned codePage, const std::string &text) {
    const int units = MultiByteToWide(codePage, text.c_str(), -1, nullptr, 0);
    std::u16string wide(static_cast<size_t>(units), u'\0');
    EXPECT_EQ(MultiByteToWide(codePage, text.c_str(), -1, wide.data(), units), units);
    wide.pop_back();  // terminator
    return wide;
}

std::string FromWide(unsigned codePage, const std::u16string &wide) {
    const int bytes = WideToMultiByte(codePage, wide.c_str(), -1, nullptr, 0);
    std::string text(static_cast<size_t>(bytes), '\0');
    EXPECT_EQ(WideToMultiByte(codePage, wide.c_str(), -1, text.data(), bytes), bytes);
    text.pop_back();
    return text;
}

TEST(TextConversion, Utf8RoundTripsThroughUtf16) {
    const std::string samples[] = {"plain ascii", "caf\xC3\xA9", "\xE4\xB8\xAD\xE6\x96\x87",
                                   "emoji \xF0\x9F\x8E\xAC", ""};
    for (const std::string &text : samples) {
        const std::u16string wide = ToWide(kCodePageUtf8, text);
        EXPECT_EQ(FromWide(kCodePageUtf8, wide), text);
    }
    EXPECT_EQ(ToWide(kCodePageUtf8, "caf\xC3\xA9"), u"caf\u00e9");
    EXPECT_EQ(ToWide(kCodePageUtf8, "\xF0\x9F\x8E\xAC").size(), 2u) << "a surrogate pair";
}

TEST(TextConversion, SizeQueryCountsTheTerminator) {
    EXPECT_EQ(MultiByteToWide(kCodePageUtf8, "abc", -1, nullptr, 0), 4);
    // With an explicit length no terminator is read, so none is counted.
    EXPECT_EQ(MultiByteToWide(kCodePageUtf8, "abc", 3, nullptr, 0), 3);
    char16_t small[2];
    // Four units are needed and two are there; the call returns 0 rather than a shortened count.
    EXPECT_EQ(MultiByteToWide(kCodePageUtf8, "abc", -1, small, 2), 0) << "does not fit";
}

TEST(TextConversion, AnsiCodePageReplacesWhatItCannotHold) {
    std::setlocale(LC_CTYPE, "C");
    EXPECT_EQ(FromWide(kCodePageAnsi, u"ab\u00e9\u4e2d"), "ab??");
    EXPECT_EQ(FromWide(kCodePageAnsi, u"x\U0001F3ACy"), "x?y") << "a surrogate pair is one character";
    EXPECT_EQ(FromWide(kCodePageAnsi, u"plain"), "plain");
}

TEST(TextConversion, MalformedUtf8BecomesReplacementCharacters) {
    // The literal is split because "b" is a hex digit and would be read as part of the escape. The
    // bad byte costs one replacement character and the letter after it survives.
    EXPECT_EQ(ToWide(kCodePageUtf8, "a\xFF" "b"), u"a\uFFFDb");
}

TEST(TextConversion, NamedCodesets) {
    std::string out;
    // GBK bytes of two Chinese characters.
    ASSERT_TRUE(ConvertCodeset("GBK", "UTF-8", "\xD6\xD0\xCE\xC4", 4, &out));
    EXPECT_EQ(out, "\xE4\xB8\xAD\xE6\x96\x87");
    // One "?" stands for the whole three-byte character, and the call still succeeds. The earlier
    // content of out is replaced, not added to.
    ASSERT_TRUE(ConvertCodeset("UTF-8", "WINDOWS-1252", "\xE4\xB8\xAD" "a", 4, &out));
    EXPECT_EQ(out, "?a");
    EXPECT_FALSE(ConvertCodeset("NO-SUCH-CODESET", "UTF-8", "a", 1, &out));
}

}  // namespace
