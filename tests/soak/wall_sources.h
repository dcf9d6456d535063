// The sources the players of the wall run play: looping clips over loopback
// HTTP and live RTSP streams.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/http_server.h"

struct WallSource {
    std::string url;
    bool live = false;  // a live stream: no end, no seeking
};

class WallSourceSet {
public:
    bool Start() {
        for (const char *clip : {"h264_aac_320x240_10s.mp4", "moving_tone_320x180_20s.mp4"}) {
            auto server = std::make_unique<HttpServer>(FixturePath(clip));
            if (!server->Start()) {
                return false;
            }
            sources_.push_back({server->Url(clip), false});
            http_.push_back(std::move(server));
        }
        return true;
    }
    void Stop() {
        for (auto &server : http_) {
            server->Stop();
        }
    }
    const std::vector<WallSource> &Sources() const { return sources_; }

private:
    std::vector<std::unique_ptr<HttpServer>> http_;
    std::vector<WallSource> sources_;
};
