#include "platform/text.h"

#include <iconv.h>
#include <langinfo.h>
#include <strings.h>
#include <uchardet/uchardet.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

namespace {

// iconv conversion that keeps going over bad input: an input sequence that
// cannot be converted is replaced by `replacement` (encoded in the target) and
// skipped by `skipUnit` bytes.
bool ConvertWithReplacement(const char *fromCodeset, const char *toCodeset, const char *src,
                            size_t bytes, size_t skipUnit, const std::string &replacement,
                            std::string *out) {
    iconv_t cd = iconv_open(toCodeset, fromCodeset);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return false;
    }
    out->clear();
    std::vector<char> chunk(4096);
    char *in = const_cast<char *>(src);
    size_t inLeft = bytes;
    while (inLeft > 0) {
        char *outPtr = chunk.data();
        size_t outLeft = chunk.size();
        size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        out->append(chunk.data(), chunk.size() - outLeft);
        if (rc != static_cast<size_t>(-1)) {
            continue;
        }
        if (errno == E2BIG) {
            continue;
        }
        // EILSEQ (bad or unrepresentable) or EINVAL (cut sequence at the end).
        // For UTF-16 input a surrogate pair is skipped whole.
        size_t skip = skipUnit < inLeft ? skipUnit : inLeft;
        if (skipUnit == 2 && inLeft >= 4) {
            unsigned unit = static_cast<unsigned char>(in[0]) | (static_cast<unsigned char>(in[1]) << 8);
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                skip = 4;
            }
        }
        out->append(replacement);
        in += skip;
        inLeft -= skip;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    char *outPtr = chunk.data();
    size_t outLeft = chunk.size();
    iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
    out->append(chunk.data(), chunk.size() - outLeft);
    iconv_close(cd);
    return true;
}

std::string CodesetOf(unsigned codePage) {
    if (codePage == kCodePageUtf8) {
        return "UTF-8";
    }
    if (codePage == kCodePageAnsi) {
        return AnsiCodeset();
    }
    return std::string();
}

struct UchardetDeleter {
    void operator()(uchardet_t detector) const { uchardet_delete(detector); }
};
using UchardetHolder = std::unique_ptr<std::remove_pointer_t<uchardet_t>, UchardetDeleter>;

// The detector's guess for the text, "" when it has none.
std::string DetectCodeset(const char *text, size_t bytes) {
    UchardetHolder detector(uchardet_new());
    if (!detector || uchardet_handle_data(detector.get(), text, bytes) != 0) {
        return std::string();
    }
    uchardet_data_end(detector.get());
    const char *name = uchardet_get_charset(detector.get());
    return name != nullptr ? std::string(name) : std::string();
}

// A code page a system could have as its legacy one: not a Unicode form, not
// plain ASCII, and known to iconv.
bool IsUsableLegacyCodeset(const std::string &name) {
    if (name.empty() || strncasecmp(name.c_str(), "UTF-", 4) == 0 || strcasecmp(name.c_str(), "ASCII") == 0) {
        return false;
    }
    iconv_t cd = iconv_open("UTF-8", name.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return false;
    }
    iconv_close(cd);
    return true;
}

}  // namespace

std::string AnsiCodeset() {
    const char *codeset = nl_langinfo(CODESET);
    return codeset != nullptr && codeset[0] != '\0' ? std::string(codeset) : std::string("ANSI_X3.4-1968");
}

bool AnsiCodesetIsUnicodeOrAscii() {
    const std::string codeset = AnsiCodeset();
    return codeset == "UTF-8" || codeset == "utf8" || codeset == "ANSI_X3.4-1968" ||
           codeset == "ASCII" || codeset == "US-ASCII";
}

int MultiByteToWide(unsigned codePage, const char *src, int srcBytes, char16_t *dst, int dstUnits) {
    const std::string codeset = CodesetOf(codePage);
    if (src == nullptr || codeset.empty() || dstUnits < 0) {
        return 0;
    }
    const size_t bytes = srcBytes < 0 ? std::strlen(src) + 1 : static_cast<size_t>(srcBytes);
    std::string wide;
    const std::string replacement("\xFD\xFF", 2);  // U+FFFD, little-endian
    if (!ConvertWithReplacement(codeset.c_str(), "UTF-16LE", src, bytes, 1, replacement, &wide)) {
        return 0;
    }
    const int units = static_cast<int>(wide.size() / 2);
    if (dst == nullptr || dstUnits == 0) {
        return units;
    }
    if (units > dstUnits) {
        return 0;
    }
    for (int i = 0; i < units; ++i) {
        dst[i] = static_cast<char16_t>(static_cast<unsigned char>(wide[2 * i]) |
                                       (static_cast<unsigned char>(wide[2 * i + 1]) << 8));
    }
    return units;
}

int WideToMultiByte(unsigned codePage, const char16_t *src, int srcUnits, char *dst, int dstBytes) {
    const std::string codeset = CodesetOf(codePage);
    if (src == nullptr || codeset.empty() || dstBytes < 0) {
        return 0;
    }
    size_t units = 0;
    if (srcUnits < 0) {
        while (src[units] != 0) {
            ++units;
        }
        ++units;
    } else {
        units = static_cast<size_t>(srcUnits);
    }
    std::string bytesLe(units * 2, '\0');
    for (size_t i = 0; i < units; ++i) {
        bytesLe[2 * i] = static_cast<char>(src[i] & 0xFF);
        bytesLe[2 * i + 1] = static_cast<char>(src[i] >> 8);
    }
    std::string text;
    if (!ConvertWithReplacement("UTF-16LE", codeset.c_str(), bytesLe.data(), bytesLe.size(), 2, "?", &text)) {
        return 0;
    }
    const int size = static_cast<int>(text.size());
    if (dst == nullptr || dstBytes == 0) {
        return size;
    }
    if (size > dstBytes) {
        return 0;
    }
    std::memcpy(dst, text.data(), text.size());
    return size;
}

bool ConvertCodeset(const char *fromCodeset, const char *toCodeset, const char *src, size_t bytes,
                    std::string *out) {
    if (fromCodeset == nullptr || toCodeset == nullptr || out == nullptr || (src == nullptr && bytes > 0)) {
        return false;
    }
    // Through UTF-16 so that a character the target cannot hold becomes one
    // '?', whatever its length in the source.
    std::string wide;
    const std::string replacement("\xFD\xFF", 2);
    if (!ConvertWithReplacement(fromCodeset, "UTF-16LE", src, bytes, 1, replacement, &wide)) {
        return false;
    }
    return ConvertWithReplacement("UTF-16LE", toCodeset, wide.data(), wide.size(), 2, "?", out);
}

std::string LegacyTextCodeset(const char *text, size_t bytes) {
    if (!AnsiCodesetIsUnicodeOrAscii()) {
        return AnsiCodeset();
    }
    const std::string detected = text != nullptr ? DetectCodeset(text, bytes) : std::string();
    return IsUsableLegacyCodeset(detected) ? detected : std::string("WINDOWS-1252");
}
