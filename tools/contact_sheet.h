// A contact sheet: thumbnails in a grid, each with its time printed below it,
// written as a PNG file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SheetThumbnail {
    std::vector<uint8_t> bgra;  // width * height * 4 bytes, rows top to bottom
    int64_t time = 0;           // microseconds
};

// Lays the thumbnails (all width x height) out in `columns` columns and
// writes the sheet; the sheet's size is returned through sheetWidth and
// sheetHeight. False when the file cannot be written.
bool WriteContactSheet(const std::string &path, const std::vector<SheetThumbnail> &thumbnails, int width,
                       int height, int columns, int *sheetWidth, int *sheetHeight);

// The sheet size for a layout, as WriteContactSheet makes it.
void ContactSheetSize(int count, int width, int height, int columns, int *sheetWidth, int *sheetHeight);
