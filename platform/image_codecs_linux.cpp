#include "platform/image_codecs.h"

#include <fcntl.h>
#include <png.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <atomic>
#include <csetjmp>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"

struct ImageBitmap {
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride = 0;
    uint8_t *scan0 = nullptr;
};

namespace {

std::atomic<int> g_startCount{0};

using Encoder = bool (*)(const ImageBitmap &bitmap, std::vector<uint8_t> *out);

bool EncodeJpeg(const ImageBitmap &bitmap, std::vector<uint8_t> *out) {
    tjhandle handle = tjInitCompress();
    if (handle == nullptr) {
        return false;
    }
    unsigned char *jpeg = nullptr;
    unsigned long jpegSize = 0;
    const int rc = tjCompress2(handle, bitmap.scan0, bitmap.width, bitmap.stride, bitmap.height, TJPF_BGRA,
                               &jpeg, &jpegSize, TJSAMP_420, 90, 0);
    if (rc == 0 && jpeg != nullptr) {
        out->assign(jpeg, jpeg + jpegSize);
    }
    tjFree(jpeg);
    tjDestroy(handle);
    return rc == 0;
}

void PngWriteToVector(png_structp png, png_bytep data, png_size_t length) {
    auto *out = static_cast<std::vector<uint8_t> *>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

void PngFlushNothing(png_structp) {}

bool EncodePng(const ImageBitmap &bitmap, std::vector<uint8_t> *out) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) {
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    std::vector<png_bytep> rows(static_cast<size_t>(bitmap.height));
    for (int32_t y = 0; y < bitmap.height; ++y) {
        rows[static_cast<size_t>(y)] = bitmap.scan0 + static_cast<ptrdiff_t>(y) * bitmap.stride;
    }
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, &PngWriteToVector, &PngFlushNothing);
    png_set_IHDR(png, info, static_cast<png_uint_32>(bitmap.width), static_cast<png_uint_32>(bitmap.height), 8,
                 PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_set_bgr(png);  // the buffer holds blue, green, red, alpha
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

void PutLe16(std::vector<uint8_t> *out, uint32_t v) {
    out->push_back(static_cast<uint8_t>(v));
    out->push_back(static_cast<uint8_t>(v >> 8));
}

void PutLe32(std::vector<uint8_t> *out, uint32_t v) {
    PutLe16(out, v & 0xFFFFu);
    PutLe16(out, v >> 16);
}

// 32 bits per pixel, uncompressed, rows bottom to top.
bool EncodeBmp(const ImageBitmap &bitmap, std::vector<uint8_t> *out) {
    const uint64_t rowBytes = static_cast<uint64_t>(bitmap.width) * 4;
    const uint64_t pixelBytes = rowBytes * static_cast<uint64_t>(bitmap.height);
    const uint64_t headerBytes = 14 + 40;
    if (headerBytes + pixelBytes > 0xFFFFFFFFull) {
        return false;
    }
    out->reserve(static_cast<size_t>(headerBytes + pixelBytes));
    out->push_back('B');
    out->push_back('M');
    PutLe32(out, static_cast<uint32_t>(headerBytes + pixelBytes));
    PutLe32(out, 0);
    PutLe32(out, static_cast<uint32_t>(headerBytes));
    PutLe32(out, 40);
    PutLe32(out, static_cast<uint32_t>(bitmap.width));
    PutLe32(out, static_cast<uint32_t>(bitmap.height));
    PutLe16(out, 1);   // planes
    PutLe16(out, 32);  // bits per pixel
    PutLe32(out, 0);   // uncompressed
    PutLe32(out, static_cast<uint32_t>(pixelBytes));
    PutLe32(out, 3780);  // 96 dots per inch
    PutLe32(out, 3780);
    PutLe32(out, 0);
    PutLe32(out, 0);
    for (int32_t y = bitmap.height - 1; y >= 0; --y) {
        const uint8_t *row = bitmap.scan0 + static_cast<ptrdiff_t>(y) * bitmap.stride;
        out->insert(out->end(), row, row + rowBytes);
    }
    return true;
}

struct EncoderEntry {
    ImageCodecInfo info;
    Encoder encode;
};

const EncoderEntry kEncoders[] = {
    {{{0x51, 0x76, 0x72, 0x6A, 0x70, 0x65, 0x67, 0x01, 0x8C, 0x4E, 0x11, 0xD3, 0x9A, 0x73, 0x00, 0x00}, u"image/jpeg"},
     &EncodeJpeg},
    {{{0x51, 0x76, 0x72, 0x70, 0x6E, 0x67, 0x00, 0x02, 0x8C, 0x4E, 0x11, 0xD3, 0x9A, 0x73, 0x00, 0x00}, u"image/png"},
     &EncodePng},
    {{{0x51, 0x76, 0x72, 0x62, 0x6D, 0x70, 0x00, 0x03, 0x8C, 0x4E, 0x11, 0xD3, 0x9A, 0x73, 0x00, 0x00}, u"image/bmp"},
     &EncodeBmp},
};
constexpr uint32_t kEncoderCount = sizeof kEncoders / sizeof kEncoders[0];

bool WriteWholeFile(const std::string &path, const std::vector<uint8_t> &bytes) {
    // Only a regular file (new or replaced): a named pipe nobody reads would
    // hold the writes for ever, and it is never removed below.
    const int fd = PlatformOpenForWrite(path.c_str(), 0644);
    if (fd < 0) {
        return false;
    }
    bool ok = PlatformWriteAll(fd, bytes.data(), bytes.size());
    if (close(fd) != 0) {
        ok = false;
    }
    if (!ok) {
        unlink(path.c_str());
    }
    return ok;
}

}  // namespace

int ImageCodecsStartup(uintptr_t *token) {
    const int count = g_startCount.fetch_add(1) + 1;
    if (token != nullptr) {
        *token = static_cast<uintptr_t>(count);
    }
    return kImageStatusOk;
}

int ImageCodecsStartCount() { return g_startCount.load(); }

int ImageCodecsGetEncodersSize(uint32_t *count, uint32_t *size) {
    if (count == nullptr || size == nullptr) {
        return kImageStatusInvalidParameter;
    }
    *count = kEncoderCount;
    *size = static_cast<uint32_t>(kEncoderCount * sizeof(ImageCodecInfo));
    return kImageStatusOk;
}

int ImageCodecsGetEncoders(uint32_t count, uint32_t size, ImageCodecInfo *encoders) {
    if (encoders == nullptr || count != kEncoderCount || size < count * sizeof(ImageCodecInfo)) {
        return kImageStatusInvalidParameter;
    }
    for (uint32_t i = 0; i < count; ++i) {
        encoders[i] = kEncoders[i].info;
    }
    return kImageStatusOk;
}

int ImageCodecsCreateBitmapFromScan0(int32_t width, int32_t height, int32_t stride, int32_t format,
                                     uint8_t *scan0, ImageBitmap **bitmap) {
    if (bitmap == nullptr) {
        return kImageStatusInvalidParameter;
    }
    *bitmap = nullptr;
    if (g_startCount.load() == 0) {
        return kImageStatusNotInitialized;
    }
    if (!ImageBitmapArgumentsValid(width, height, stride, format, scan0)) {
        return kImageStatusInvalidParameter;
    }
    auto *made = new (std::nothrow) ImageBitmap;
    if (made == nullptr) {
        return kImageStatusOutOfMemory;
    }
    made->width = width;
    made->height = height;
    made->stride = stride;
    made->scan0 = scan0;
    *bitmap = made;
    return kImageStatusOk;
}

int ImageCodecsSaveImageToFile(ImageBitmap *bitmap, const char16_t *path, const uint8_t clsid[16]) {
    if (bitmap == nullptr || path == nullptr || path[0] == 0 || clsid == nullptr) {
        return kImageStatusInvalidParameter;
    }
    const EncoderEntry *entry = nullptr;
    for (const EncoderEntry &e : kEncoders) {
        if (std::memcmp(e.info.clsid, clsid, sizeof e.info.clsid) == 0) {
            entry = &e;
        }
    }
    if (entry == nullptr) {
        return kImageStatusInvalidParameter;
    }
    const int bytes = WideToMultiByte(kCodePageUtf8, path, -1, nullptr, 0);
    if (bytes <= 1) {
        return kImageStatusInvalidParameter;
    }
    std::string narrow(static_cast<size_t>(bytes), '\0');
    if (WideToMultiByte(kCodePageUtf8, path, -1, narrow.data(), bytes) != bytes) {
        return kImageStatusInvalidParameter;
    }
    narrow.resize(std::strlen(narrow.c_str()));
    std::vector<uint8_t> encoded;
    if (!entry->encode(*bitmap, &encoded)) {
        return kImageStatusOutOfMemory;
    }
    return WriteWholeFile(narrow, encoded) ? kImageStatusOk : kImageStatusWriteFailed;
}

int ImageCodecsDisposeImage(ImageBitmap *bitmap) {
    if (bitmap == nullptr) {
        return kImageStatusInvalidParameter;
    }
    delete bitmap;
    return kImageStatusOk;
}
