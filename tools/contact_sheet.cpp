#include "contact_sheet.h"

#include <png.h>

#include <cstdio>
#include <memory>

#include "cli_common.h"

namespace {

constexpr int kGap = 8;          // pixels between and around thumbnails
constexpr int kGlyphScale = 2;   // the 5x7 glyphs drawn at twice their size
constexpr int kLabelHeight = 7 * kGlyphScale + 6;

// 5x7 glyphs of the characters a time label uses: 0-9 and ':'. Each row is
// five bits, the most significant of them the leftmost pixel.
const uint8_t kGlyphs[11][7] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E},  // 0
    {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},  // 1
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F},  // 2
    {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},  // 3
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02},  // 4
    {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},  // 5
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E},  // 6
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},  // 7
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E},  // 8
    {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},  // 9
    {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00},  // :
};

struct Canvas {
    int width;
    int height;
    std::vector<uint8_t> rgb;
    void Put(int x, int y, uint8_t r, uint8_t g, uint8_t b) {
        if (x < 0 || y < 0 || x >= width || y >= height) {
            return;
        }
        uint8_t *p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
        p[0] = r;
        p[1] = g;
        p[2] = b;
    }
};

void DrawText(Canvas *canvas, int x, int y, const std::string &text) {
    for (char c : text) {
        const int glyph = c == ':' ? 10 : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (glyph >= 0) {
            for (int row = 0; row < 7; ++row) {
                for (int col = 0; col < 5; ++col) {
                    if (kGlyphs[glyph][row] & (0x10 >> col)) {
                        for (int dy = 0; dy < kGlyphScale; ++dy) {
                            for (int dx = 0; dx < kGlyphScale; ++dx) {
                                canvas->Put(x + col * kGlyphScale + dx, y + row * kGlyphScale + dy, 240, 240, 240);
                            }
                        }
                    }
                }
            }
        }
        x += 6 * kGlyphScale;
    }
}

struct FileCloser {
    void operator()(FILE *file) const { std::fclose(file); }
};

bool WritePng(const std::string &path, const Canvas &canvas) {
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (png == nullptr || info == nullptr) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file.get());
    png_set_IHDR(png, info, canvas.width, canvas.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < canvas.height; ++y) {
        png_write_row(png, const_cast<png_bytep>(&canvas.rgb[static_cast<size_t>(y) * canvas.width * 3]));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

void ContactSheetSize(int count, int width, int height, int columns, int *sheetWidth, int *sheetHeight) {
    const int rows = columns > 0 ? (count + columns - 1) / columns : 0;
    *sheetWidth = kGap + columns * (width + kGap);
    *sheetHeight = kGap + rows * (height + kLabelHeight + kGap);
}

bool WriteContactSheet(const std::string &path, const std::vector<SheetThumbnail> &thumbnails, int width,
                       int height, int columns, int *sheetWidth, int *sheetHeight) {
    if (thumbnails.empty() || width <= 0 || height <= 0 || columns <= 0) {
        return false;
    }
    Canvas canvas{};
    ContactSheetSize(static_cast<int>(thumbnails.size()), width, height, columns, &canvas.width, &canvas.height);
    canvas.rgb.assign(static_cast<size_t>(canvas.width) * canvas.height * 3, 24);
    for (size_t i = 0; i < thumbnails.size(); ++i) {
        const int x0 = kGap + static_cast<int>(i % columns) * (width + kGap);
        const int y0 = kGap + static_cast<int>(i / columns) * (height + kLabelHeight + kGap);
        const std::vector<uint8_t> &bgra = thumbnails[i].bgra;
        if (bgra.size() < static_cast<size_t>(width) * height * 4) {
            continue;
        }
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const uint8_t *p = &bgra[(static_cast<size_t>(y) * width + x) * 4];
                canvas.Put(x0 + x, y0 + y, p[2], p[1], p[0]);
            }
        }
        DrawText(&canvas, x0 + 2, y0 + height + 3, FormatTime(thumbnails[i].time));
    }
    *sheetWidth = canvas.width;
    *sheetHeight = canvas.height;
    return WritePng(path, canvas);
}
