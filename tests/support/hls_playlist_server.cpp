/*
 * Starts the segment server first, because its port is known only then and has to go into the
 * rewritten playlist, which the second server hands out.
 */
#include "support/hls_playlist_server.h"

#include <fstream>

bool HlsPlaylistServer::Start(const std::string &playlist, const std::string &segments, const ScratchDir &dir) {
    segments_ = std::make_unique<HttpServer>(segments);
    if (!segments_->Start()) {
        return false;
    }
    std::ifstream in(playlist);
    if (!in) {
        return false;
    }
    std::string text;
    std::string line;
    while (std::getline(in, line)) {
        // Blank lines and lines starting with # are copied as they are.
        text += (!line.empty() && line[0] != '#') ? segments_->Url(line) : line;
        text += "\n";
    }
    playlist_ = std::make_unique<HttpServer>(dir.Write("playlist.m3u8", text));
    playlist_->IgnoreRanges();
    return playlist_->Start();
}

std::string HlsPlaylistServer::Url() const { return playlist_->Url("playlist.m3u8"); }
