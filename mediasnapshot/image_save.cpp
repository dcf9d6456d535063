// Saving the picture of a snapshot handle as a JPEG, PNG or BMP file through
// the platform image codecs, chosen by the file name's extension.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "mediasnapshot/snapshot_ctx.h"
#include "platform/image_codecs.h"
#include "platform/text.h"
#include "platform/trace.h"

namespace {

// Takes one picture from a snapshot handle and writes it to an image file. The exported call
// allocates a BGRA buffer, has MediaSnapshot fill it, converts the UTF-8 path to UTF-16, starts
// the codec library if needed and passes pixels and path to SaveBgraImage. There the last
// extension of the path selects a MIME type, and the MIME type selects the installed encoder. The
// codec start state is shared by the whole process and changes only under SnapshotLock.
constexpr int32_t kNoBuffer = SnapshotFailure(69, 16);  // 0xFFBAFFF0
// Counts UTF-16 units including the terminator. A path whose conversion fails becomes empty, so it
// has no extension and the save returns 0.
constexpr int kPathUnits = 260;

// Written under the snapshot lock; atomic so that reading them needs none.
std::atomic<bool> g_codecsStarted{false};
std::atomic<uintptr_t> g_codecsToken{0};

char16_t LowerAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

bool EqualsIgnoringCase(const char16_t *a, const char16_t *b) {
    for (; *a != 0 && *b != 0; ++a, ++b) {
        if (LowerAscii(*a) != LowerAscii(*b)) {
            return false;
        }
    }
    return *a == 0 && *b == 0;
}

bool EqualsExactly(const char16_t *a, const char16_t *b) {
    for (; *a != 0 && *a == *b; ++a, ++b) {
    }
    // The loop stops at the first difference or at the end of `a`, so equality here means both
    // strings ended together. "image/pn" against "image/png" stops at 0 versus 'g' and gives
    // false.
    return *a == *b;
}

}  // namespace

// The result points to a string literal, so callers must not free it. "shot.v2.JPG" is matched by
// ".JPG" and gives "image/jpeg".
const char16_t *EncoderMimeTypeForPath(const char16_t *path) {
    if (path == nullptr) {
        return nullptr;
    }
    const char16_t *dot = nullptr;
    for (const char16_t *p = path; *p != 0; ++p) {
        if (*p == u'.') {
            dot = p;
        }
    }
    // The last dot is sought in the whole path, folders included. With "a.b/shot" the candidate is
    // ".b/shot", which matches no entry and also ends in null.
    if (dot == nullptr) {
        return nullptr;
    }
    static const struct {
        const char16_t *extension;
        const char16_t *mimeType;
    } kTable[] = {
        {u".jpg", u"image/jpeg"},
        {u".jpeg", u"image/jpeg"},
        {u".png", u"image/png"},
        {u".bmp", u"image/bmp"},
    };
    for (const auto &entry : kTable) {
        if (EqualsIgnoringCase(dot, entry.extension)) {
            return entry.mimeType;
        }
    }
    return nullptr;
}

void StartImageCodecs() {
    // The one thing all handles share: two first saves on different threads
    // start the library once.
    std::lock_guard<std::mutex> lock(SnapshotLock());
    uintptr_t token = 0;
    // A failed start leaves the flag false, so the next save tries again. Nothing is reported
    // here; the caller goes on and learns of trouble from the codec calls that follow.
    if (!g_codecsStarted.load() && ImageCodecsStartup(&token) == kImageStatusOk) {
        g_codecsToken.store(token);
        g_codecsStarted.store(true);
    }
}

// Returns the encoder's index, or -1 on any failure. `clsid` is written only on a match, so
// callers must test the result before using it.
int32_t FindImageEncoder(const char16_t *mimeType, uint8_t clsid[16]) {
    uint32_t count = 0;
    uint32_t size = 0;
    // The library is asked for count and byte size first, because the list needs one block of
    // `size` bytes rather than `count` records.
    if (mimeType == nullptr || ImageCodecsGetEncodersSize(&count, &size) != kImageStatusOk || size == 0) {
        return -1;
    }
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size]);
    if (!bytes) {
        return -1;
    }
    auto *encoders = reinterpret_cast<ImageCodecInfo *>(bytes.get());
    if (ImageCodecsGetEncoders(count, size, encoders) != kImageStatusOk) {
        return -1;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (encoders[i].mimeType != nullptr && EqualsExactly(encoders[i].mimeType, mimeType)) {
            std::memcpy(clsid, encoders[i].clsid, 16);
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

int32_t SaveBgraImage(int32_t width, int32_t height, uint8_t *pixels, const char16_t *path) {
    // The row stride is width * 4 and must fit an int32_t. The widest accepted picture is
    // 536870911 pixels, with a stride of 2147483644.
    if (width <= 0 || static_cast<int64_t>(width) * 4 > INT32_MAX) {
        return 0;
    }
    ImageBitmap *bitmap = nullptr;
    if (ImageCodecsCreateBitmapFromScan0(width, height, width * 4, kPixelFormat32bppArgb, pixels, &bitmap) !=
        kImageStatusOk) {
        return 0;
    }
    uint8_t clsid[16];
    const char16_t *mimeType = EncoderMimeTypeForPath(path);
    // The order matters: FindImageEncoder runs only with a MIME type, and `clsid` is uninitialised
    // until it succeeds. From here on, every way out must dispose of the bitmap.
    if (mimeType == nullptr || FindImageEncoder(mimeType, clsid) < 0) {
        ImageCodecsDisposeImage(bitmap);
        return 0;
    }
    const int status = ImageCodecsSaveImageToFile(bitmap, path, clsid);
    ImageCodecsDisposeImage(bitmap);
    return status == kImageStatusOk ? 1 : 0;
}

// Returns 1 when the file was saved, 0 when saving failed, and otherwise the result of
// MediaSnapshot unchanged. The path is looked at only after the picture is taken, so a null path
// still costs a full decode before it gives 0.
extern "C" QUORVEL_API int32_t kaToMediaSnapshot(SnapshotCtx *ctx, int32_t accurate, uint64_t time, int32_t width,
                                                  int32_t height, const char *path) {
    // Sizes that cannot make a picture are refused by MediaSnapshot; the
    // buffer is only sized for sizes it can take.
    const size_t bytes = (width > 0 && height > 0) ? static_cast<size_t>(width) * static_cast<size_t>(height) * 4 : 4;
    // `buffer` owns the pixels until this function returns, which is after SaveBgraImage has
    // disposed of the bitmap made over them. A 1920 x 1080 picture takes 8294400 bytes.
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[bytes]);
    if (!buffer) {
        return kNoBuffer;
    }
    const int64_t started = NowMilliseconds();
    const int32_t taken = MediaSnapshot(ctx, time, width, height, buffer.get(), accurate);
    TraceFormat("kaToMediaSnapshot time:%lld", static_cast<long long>(NowMilliseconds() - started));
    if (taken <= 0) {
        return taken;
    }
    char16_t widePath[kPathUnits] = {};
    if (path == nullptr || MultiByteToWide(kCodePageUtf8, path, -1, widePath, kPathUnits) == 0) {
        widePath[0] = 0;
    }
    StartImageCodecs();
    const int32_t saved = SaveBgraImage(width, height, buffer.get(), widePath);
    return saved > 0 ? 1 : saved;
}
