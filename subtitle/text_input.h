// The text input of the renderer: subtitle text (a file, in-memory text or a
// text stream's packets) turned into the events of its libass track, and the
// track's styles. Called with the renderer's mutex held.
#pragma once

#include <cstdint>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "common/av_holders.h"
#include "subtitle/renderer_state.h"

// True for the codecs of text subtitles (turned into libass events).
bool IsTextCodec(AVCodecID id);

// Opens the decoder of a subtitle stream; null when there is none.
CodecContextHolder OpenDecoder(const AVCodecParameters *parameters, AVRational timeBase);

// Makes the libass library and track when there are none; false when libass
// could not be set up (then it is not tried again).
bool EnsureTrack(SubtitleRenderer *r);

// Decodes a packet of a text stream into events of the track, timed on the
// media's scale (offsetSeconds is the media's start).
void DecodeTextPacket(SubtitleRenderer *r, AVCodecContext *decoder, AVPacket *packet, AVRational timeBase,
                      double offsetSeconds);

// Takes a text decoder's header (the script's styles) into the track.
void TakeHeader(SubtitleRenderer *r, const AVCodecContext *decoder);

// Turns subtitle text (SRT, ASS or SSA bytes) into the track's events through
// FFmpeg's demuxer and decoder of its kind; other formats FFmpeg recognises
// in the bytes are taken too.
void LoadText(SubtitleRenderer *r, const std::vector<uint8_t> &bytes, int32_t kind);

// Sets the track's styles from the subtitle's own, then overrides the groups
// the host gave. Sizes are pixels of the shown picture, converted to the
// script's units.
void ApplyStyle(SubtitleRenderer *r, int32_t shownHeight);
