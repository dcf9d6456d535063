// Media that would make a player hold unbounded memory for its subtitles.
#pragma once

#include <string>

// Copies the clip's video and audio into a Matroska file and adds a DVD
// subtitle stream (stream 2) of `count` opaque subpictures of size x size
// pixels in a frame of that size, one after the other over `seconds`: a few
// kilobytes of run-length code each, size x size x 4 bytes once in colour.
bool WriteLargeDvdSubtitles(const std::string &clip, const std::string &out, int count, int size,
                            double seconds);
