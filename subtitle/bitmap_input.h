// The bitmap input of the renderer: the decoded pictures of a bitmap
// subtitle stream. Called with the renderer's mutex held.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "subtitle/renderer_state.h"

// True for the codecs of bitmap subtitles (DVD, DVB, PGS).
bool IsBitmapCodec(AVCodecID id);

// Decodes a packet of a bitmap stream and keeps its picture, timed on the
// media's scale (offsetSeconds is the media's start).
void DecodeBitmapPacket(SubtitleRenderer *r, AVCodecContext *decoder, AVPacket *packet, AVRational timeBase,
                        double offsetSeconds);
