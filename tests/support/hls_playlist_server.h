// An HLS VOD playlist on loopback, made of two HttpServers: one hands out the
// playlist as a plain file server does (no byte ranges), rewritten so that
// its segment lines name the second server, which serves the one segment
// file of a single-file playlist (-hls_flags single_file) with byte ranges.
//
// Typical use:
//   ScratchDir dir;
//   HlsPlaylistServer hls;
//   ASSERT_TRUE(hls.Start(FixturePath("clip_hls.m3u8"), FixturePath("clip_hls.ts"), dir));
//   EngineOpen(hls.Url().c_str(), media);
#pragma once

#include <memory>
#include <string>

#include "support/fixtures.h"
#include "support/http_server.h"

class HlsPlaylistServer {
public:
    // Serves the playlist (its rewritten copy goes into the directory) and
    // its segment file; false when either server does not start.
    bool Start(const std::string &playlist, const std::string &segments, const ScratchDir &dir);
    // The playlist's URL.
    std::string Url() const;

private:
    std::unique_ptr<HttpServer> segments_;
    std::unique_ptr<HttpServer> playlist_;
};
