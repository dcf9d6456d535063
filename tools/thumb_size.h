// The size of a thumbnail: the picture's shape fitted in a square box.
#pragma once

struct ThumbSize {
    int width = 0;
    int height = 0;
};

// Fits a picture of picture_width x picture_height pixels, shown at
// display_aspect (width / height; anything but a finite positive number means
// the pixels' own shape), inside box x box: the longer side is box, the
// shorter one even, at least 2 and never past box, whatever aspect the file
// claims. Box sizes below 2 are taken as 2; pictures without pixels give 0 x 0.
ThumbSize FitThumbnail(int picture_width, int picture_height, double display_aspect, int box);
