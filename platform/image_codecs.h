// Image codecs: the platform image library that saves 32-bit pictures as JPEG,
// PNG or BMP files. It keeps the four operations of the image library the
// thumbnail save was designed on: start the library, enumerate its encoders
// with their MIME types, make a 32-bit bitmap over a caller's buffer, and save
// a bitmap with a chosen encoder. Results are status values: 0 means success.
#pragma once

#include <cstdint>

// Status values of the operations.
constexpr int kImageStatusOk = 0;
constexpr int kImageStatusInvalidParameter = 2;
constexpr int kImageStatusOutOfMemory = 3;
constexpr int kImageStatusWriteFailed = 7;     // the file could not be written
constexpr int kImageStatusNotInitialized = 18; // the library was not started

// The 32-bit pixel format with blue, green, red, alpha in memory order; the
// only one the bitmaps take.
constexpr int32_t kPixelFormat32bppArgb = 0x0026200A;

// One encoder of the enumeration: its class identifier and MIME type.
struct ImageCodecInfo {
    uint8_t clsid[16];
    const char16_t *mimeType;  // null-terminated UTF-16, owned by the library
};

// A bitmap over a caller's pixel buffer; the buffer is not copied and must
// outlive the bitmap.
struct ImageBitmap;

// Starts the library; *token receives a value for a later shutdown.
// Status 0 means started. Safe to call again.
int ImageCodecsStartup(uintptr_t *token);

// How many times the library was started successfully in this process.
int ImageCodecsStartCount();

// Number of encoders and the byte size of their description array.
int ImageCodecsGetEncodersSize(uint32_t *count, uint32_t *size);

// Fills `size` bytes at `encoders` (count entries) with the descriptions.
int ImageCodecsGetEncoders(uint32_t count, uint32_t size, ImageCodecInfo *encoders);

// Whether a bitmap can be made over that buffer: a positive size, the one
// pixel format, rows of at least width * 4 bytes, a buffer.
bool ImageBitmapArgumentsValid(int32_t width, int32_t height, int32_t stride, int32_t format, const uint8_t *scan0);

// Makes a bitmap of width x height over `scan0` with the given stride and
// pixel format. Fails when the library is not started.
int ImageCodecsCreateBitmapFromScan0(int32_t width, int32_t height, int32_t stride, int32_t format,
                                     uint8_t *scan0, ImageBitmap **bitmap);

// Writes the bitmap to the UTF-16 path with the encoder of the identifier.
// A file that cannot be written completely is removed again.
int ImageCodecsSaveImageToFile(ImageBitmap *bitmap, const char16_t *path, const uint8_t clsid[16]);

// Releases the bitmap (not the caller's buffer).
int ImageCodecsDisposeImage(ImageBitmap *bitmap);
