// The orientation filter graph of the video: rotation and mirroring done by
// the filter library while a subtitle is active, so that the picture handed
// on is already turned; otherwise the renderer turns it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/media_ctx.h"

// True when orientation goes into the graph: an external or in-memory
// subtitle is attached (kind > 0) or a subtitle stream is chosen (index >= 0).
bool OrientationInGraph(int32_t subtitle_kind, int32_t subtitle_stream_index);

// The filter chain for the orientation: the rotation of (user angle + stream
// rotation) remainder 360 ("transpose=1", "transpose=1,transpose=1",
// "transpose=2" for 90, 180, 270), then "hflip", then "vflip", joined by ",".
// Empty when orientation is not in the graph.
std::string VideoFilterDescription(int32_t user_angle, int32_t stream_rotation, int32_t hflip,
                                   int32_t vflip, bool in_graph);

// Builds the graph "src" (buffer, time base 1/1000000) -> description ->
// "out" (buffersink, the decoder's pixel format) from the description stored
// in the engine. Returns 1 when the graph was built and configured, else the
// library's negative error; an empty or missing description is an error. The
// graph stays in the engine even on failure; the caller frees it.
int BuildVideoFilterGraph(MediaCtx *media);

// Recomputes the orientation-in-graph flag and the description from the
// settings, rebuilds the graph (dropping it when it cannot be built, so that
// pictures bypass filtering) and clears the rebuild request.
void RebuildVideoFilter(MediaCtx *media);

// Passes the picture (pts in microseconds) through the graph and calls
// deliver for each picture the graph yields. Returns 0, or a negative error
// when the picture could not be pushed. The picture itself is left intact.
int FilterVideoPicture(MediaCtx *media, AVFrame *picture,
                       const std::function<void(AVFrame *)> &deliver);

// The seek preview's hand-over: through the graph when there is one, then
// converted by the frame mode without the picture slot.
void PresentPreviewPicture(MediaCtx *media, AVFrame *picture);
