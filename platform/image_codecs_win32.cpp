// The image codecs on Windows: GDI+ itself, through its flat interface.
#include "platform/image_codecs.h"

#include <windows.h>
// GDI+ needs the min and max of the Windows headers.
#include <algorithm>
using std::max;
using std::min;
#include <gdiplus.h>

#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

struct ImageBitmap {
    Gdiplus::GpBitmap *bitmap = nullptr;
};

namespace {

std::mutex g_lock;
int g_startCount = 0;          // guarded by g_lock
ULONG_PTR g_token = 0;         // guarded by g_lock: GDI+ stays started for the process

// The encoders with their MIME types copied out of GDI+'s answer, made once
// and kept: the enumeration's records point at them.
struct EncoderTable {
    std::vector<ImageCodecInfo> records;
    std::vector<std::u16string> mimeTypes;
    bool made = false;
};
EncoderTable g_encoders;       // guarded by g_lock

// Caller holds g_lock and has started GDI+.
bool MakeEncoderTable() {
    if (g_encoders.made) {
        return true;
    }
    UINT count = 0;
    UINT size = 0;
    if (Gdiplus::DllExports::GdipGetImageEncodersSize(&count, &size) != Gdiplus::Ok) {
        return false;
    }
    std::vector<uint8_t> buffer(size == 0 ? 1 : size);
    auto *codecs = reinterpret_cast<Gdiplus::ImageCodecInfo *>(buffer.data());
    if (count > 0 && Gdiplus::DllExports::GdipGetImageEncoders(count, size, codecs) != Gdiplus::Ok) {
        return false;
    }
    g_encoders.mimeTypes.reserve(count);
    for (UINT i = 0; i < count; ++i) {
        const wchar_t *mime = codecs[i].MimeType != nullptr ? codecs[i].MimeType : L"";
        g_encoders.mimeTypes.emplace_back(reinterpret_cast<const char16_t *>(mime));
    }
    g_encoders.records.resize(count);
    for (UINT i = 0; i < count; ++i) {
        std::memcpy(g_encoders.records[i].clsid, &codecs[i].Clsid, sizeof g_encoders.records[i].clsid);
        g_encoders.records[i].mimeType = g_encoders.mimeTypes[i].c_str();
    }
    g_encoders.made = true;
    return true;
}

int StatusOf(Gdiplus::GpStatus status) {
    switch (status) {
        case Gdiplus::Ok:
            return kImageStatusOk;
        case Gdiplus::OutOfMemory:
            return kImageStatusOutOfMemory;
        case Gdiplus::GdiplusNotInitialized:
            return kImageStatusNotInitialized;
        case Gdiplus::Win32Error:
        case Gdiplus::AccessDenied:
        case Gdiplus::FileNotFound:
            return kImageStatusWriteFailed;
        default:
            return kImageStatusInvalidParameter;
    }
}

// {1d5be4b5-fa4a-452d-9cdd-5db35105e7eb}: the JPEG encoder's quality.
const GUID kEncoderQuality = {0x1d5be4b5, 0xfa4a, 0x452d, {0x9c, 0xdd, 0x5d, 0xb3, 0x51, 0x05, 0xe7, 0xeb}};
// The quality the JPEG files are written with, as on Linux.
constexpr ULONG kJpegQuality = 90;

bool IsJpegEncoder(const uint8_t clsid[16]) {
    std::lock_guard<std::mutex> lock(g_lock);
    for (const ImageCodecInfo &record : g_encoders.records) {
        if (std::memcmp(record.clsid, clsid, sizeof record.clsid) == 0) {
            return std::u16string(record.mimeType) == u"image/jpeg";
        }
    }
    return false;
}

}  // namespace

int ImageCodecsStartup(uintptr_t *token) {
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_startCount == 0) {
        Gdiplus::GdiplusStartupInput input;
        ULONG_PTR started = 0;
        const Gdiplus::GpStatus status = Gdiplus::GdiplusStartup(&started, &input, nullptr);
        if (status != Gdiplus::Ok) {
            return StatusOf(status);
        }
        g_token = started;
    }
    ++g_startCount;
    if (token != nullptr) {
        *token = static_cast<uintptr_t>(g_token);
    }
    return kImageStatusOk;
}

int ImageCodecsStartCount() {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_startCount;
}

int ImageCodecsGetEncodersSize(uint32_t *count, uint32_t *size) {
    if (count == nullptr || size == nullptr) {
        return kImageStatusInvalidParameter;
    }
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_startCount == 0) {
        return kImageStatusNotInitialized;
    }
    if (!MakeEncoderTable()) {
        return kImageStatusOutOfMemory;
    }
    *count = static_cast<uint32_t>(g_encoders.records.size());
    *size = static_cast<uint32_t>(g_encoders.records.size() * sizeof(ImageCodecInfo));
    return kImageStatusOk;
}

int ImageCodecsGetEncoders(uint32_t count, uint32_t size, ImageCodecInfo *encoders) {
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_startCount == 0) {
        return kImageStatusNotInitialized;
    }
    if (!MakeEncoderTable()) {
        return kImageStatusOutOfMemory;
    }
    if (encoders == nullptr || count != g_encoders.records.size() || size < count * sizeof(ImageCodecInfo)) {
        return kImageStatusInvalidParameter;
    }
    std::copy(g_encoders.records.begin(), g_encoders.records.end(), encoders);
    return kImageStatusOk;
}

int ImageCodecsCreateBitmapFromScan0(int32_t width, int32_t height, int32_t stride, int32_t format,
                                     uint8_t *scan0, ImageBitmap **bitmap) {
    if (bitmap == nullptr) {
        return kImageStatusInvalidParameter;
    }
    *bitmap = nullptr;
    if (ImageCodecsStartCount() == 0) {
        return kImageStatusNotInitialized;
    }
    if (!ImageBitmapArgumentsValid(width, height, stride, format, scan0)) {
        return kImageStatusInvalidParameter;
    }
    auto *made = new (std::nothrow) ImageBitmap;
    if (made == nullptr) {
        return kImageStatusOutOfMemory;
    }
    const Gdiplus::GpStatus status =
        Gdiplus::DllExports::GdipCreateBitmapFromScan0(width, height, stride, format, scan0, &made->bitmap);
    if (status != Gdiplus::Ok) {
        delete made;
        return StatusOf(status);
    }
    *bitmap = made;
    return kImageStatusOk;
}

int ImageCodecsSaveImageToFile(ImageBitmap *bitmap, const char16_t *path, const uint8_t clsid[16]) {
    if (bitmap == nullptr || path == nullptr || path[0] == 0 || clsid == nullptr) {
        return kImageStatusInvalidParameter;
    }
    CLSID encoder;
    std::memcpy(&encoder, clsid, sizeof encoder);
    Gdiplus::EncoderParameters quality{};
    ULONG value = kJpegQuality;
    quality.Count = 1;
    quality.Parameter[0].Guid = kEncoderQuality;
    quality.Parameter[0].NumberOfValues = 1;
    quality.Parameter[0].Type = Gdiplus::EncoderParameterValueTypeLong;
    quality.Parameter[0].Value = &value;
    const Gdiplus::GpStatus status = Gdiplus::DllExports::GdipSaveImageToFile(
        bitmap->bitmap, reinterpret_cast<const WCHAR *>(path), &encoder, IsJpegEncoder(clsid) ? &quality : nullptr);
    return StatusOf(status);
}

int ImageCodecsDisposeImage(ImageBitmap *bitmap) {
    if (bitmap == nullptr) {
        return kImageStatusInvalidParameter;
    }
    Gdiplus::DllExports::GdipDisposeImage(bitmap->bitmap);
    delete bitmap;
    return kImageStatusOk;
}
