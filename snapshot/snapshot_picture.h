// SnapshotPicture: writes a copy of the player's latest picture, turned and
// mirrored as it is displayed, to an image file (see image_file_writer.h).
#pragma once

#include <cstdint>
#include <string>

#include "core/media_ctx.h"

// The filter description that applies a rotation still to be done (90, 180
// or 270 degrees clockwise; other angles add nothing) and the mirrors:
// "transpose=1", "transpose=1,transpose=1" or "transpose=2", then "hflip",
// then "vflip", joined by ",". Empty when there is nothing to apply.
std::string SnapshotFilterDescription(int32_t angle, int32_t hflip, int32_t vflip);

// Size of the written image: the picture's, exchanged for 90 and 270.
void SnapshotOutputSize(const PictureRecord &picture, int32_t *width, int32_t *height);

// Writes the picture of one record (format 1003 only; any other format, or a
// record whose data does not hold the picture, writes nothing) to the path,
// whose extension chooses the file format. Runs on the caller's thread;
// nothing of the outcome is reported. With an engine whose subtitle drawing
// is on, its subtitle is drawn into the image as it is shown.
void SnapshotPicture(const PictureRecord *picture, const char *path, MediaCtx *subtitles = nullptr);
