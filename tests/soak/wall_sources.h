// The sources the players of the wall run play: looping clips over loopback
// HTTP, and a live stream (over the transport the player chooses, over TCP
// and over UDP) and a recorded one from the loopback RTSP test server, whose
// live stream stalls and loses packets now and then.
#pragma once

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/http_server.h"
#include "support/rtsp_server.h"

struct WallSource {
    std::string url;
    bool live = false;      // a live stream: no end, no seeking
    const char *opening;    // the name of its open, for the watchdog and the timings
};

class WallSourceSet {
public:
    bool Start() {
        for (const char *clip : {"h264_aac_320x240_10s.mp4", "moving_tone_320x180_20s.mp4"}) {
            auto server = std::make_unique<HttpServer>(FixturePath(clip));
            if (!server->Start()) {
                return false;
            }
            sources_.push_back({server->Url(clip), false, "Quorvel_OpenFile (HTTP clip)"});
            http_.push_back(std::move(server));
        }
        // Small pictures: sixteen decoders run under the sanitizers too.
        RtspServerOptions &options = rtsp_options_;
        options.width = 320;
        options.height = 180;
        options.fps = 30;
        options.recorded_seconds = 8;
        rtsp_ = std::make_unique<RtspServer>(options);
        if (!rtsp_->Start()) {
            return false;
        }
        sources_.push_back({rtsp_->LiveUrl(), true, "Quorvel_OpenFile (live RTSP)"});
        sources_.push_back({rtsp_->Url("live", "rtsp_transport=tcp"), true, "Quorvel_OpenFile (live RTSP over TCP)"});
        sources_.push_back({rtsp_->Url("live", "rtsp_transport=udp"), true, "Quorvel_OpenFile (live RTSP over UDP)"});
        sources_.push_back({rtsp_->RecordedUrl(), false, "Quorvel_OpenFile (recorded RTSP)"});
        return true;
    }
    // The next disturbance of the live stream, chosen by `choice`: a stall,
    // packet loss, or back to normal.
    const char *Disturb(int choice) {
        if (rtsp_ == nullptr) {
            return "nothing";
        }
        if (!rtsp_->Running()) {
            return StartAgain();
        }
        // The server confirms commands on a thread of its own, so a command
        // left unconfirmed means the server has gone or is stuck; the run
        // notes it, and the players' opens then fail.
        const char *unanswered = "the RTSP server did not answer its command";
        switch (choice % 3) {
            case 0: return rtsp_->Stall() ? "the live stream stalls" : unanswered;
            case 1:
                return rtsp_->Resume() && rtsp_->Drop(5.0) ? "the live stream loses 5 % of its packets" : unanswered;
            default: return rtsp_->Resume() && rtsp_->Drop(0.0) ? "the live stream is back to normal" : unanswered;
        }
    }
    void Stop() {
        if (rtsp_ != nullptr) {
            rtsp_->Kill();
        }
        for (auto &server : http_) {
            server->Stop();
        }
    }
    const std::vector<WallSource> &Sources() const { return sources_; }

private:
    // GStreamer's RTSP server can end on an assertion of its own while
    // clients of several transports come and go on the shared stream; the
    // run notes why and starts it again on the same port, so the players'
    // addresses stay valid.
    const char *StartAgain() {
        std::string reason;
        {
            std::ifstream errors(rtsp_->stderr_path());
            for (std::string line; std::getline(errors, line);) {
                if (!line.empty() && line != "**") {
                    reason = line;
                }
            }
        }
        std::fprintf(stderr, "soak: the RTSP server ended: %s\n", reason.empty() ? "no message" : reason.c_str());
        rtsp_options_.port = rtsp_->port();
        rtsp_->Stop();
        rtsp_ = std::make_unique<RtspServer>(rtsp_options_);
        return rtsp_->Start() ? "the RTSP server had ended and is started again"
                              : "the RTSP server had ended and did not start again";
    }

    RtspServerOptions rtsp_options_;
    std::vector<std::unique_ptr<HttpServer>> http_;
    std::unique_ptr<RtspServer> rtsp_;
    std::vector<WallSource> sources_;
};
