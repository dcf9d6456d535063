// Pictures of known content for tests that write image files, and a reader
// that decodes such a file back with FFmpeg.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

// The four quadrant colours of a test picture, as the letters that name them
// in an expected layout: Red, Green, Blue, White; '?' for none of them.
constexpr char kQuadrantColours[] = "RGBW";

// A packed planar 4:2:0 picture (Y plane w*h, then U and V of
// ((w+1)/2)*((h+1)/2) each) whose quadrants are, top-left, top-right,
// bottom-left, bottom-right: red, green, blue, white.
std::vector<uint8_t> MakeQuadrantPicture(int width, int height);

struct DecodedImage {
    bool ok = false;
    AVCodecID codec = AV_CODEC_ID_NONE;
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;  // RGB24 rows, top to bottom

    // The letter of kQuadrantColours nearest to the pixel, '?' when the pixel is
    // far from all of them.
    char ColourAt(int x, int y) const;
    // The colours at the centres of the four quadrants, TL TR BL BR.
    std::string Quadrants() const;
};

// Decodes the first picture of an image file.
DecodedImage ReadImageFile(const std::string &path);

// The letter of kQuadrantColours nearest to an RGB value ('?' when far from all).
char NearestQuadrantColour(int red, int green, int blue);

// The whole content of a file; empty when it cannot be read.
std::string ReadFileBytes(const std::string &path);

// The quadrant colour of pixel x of a stored row (0 = the first row in the
// file) of a 32-bit BMP held in bmp.
char BmpColourAt(const std::string &bmp, int width, int storedRow, int x);
