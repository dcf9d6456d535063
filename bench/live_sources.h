// The sources of the wall and live benchmarks: a 640x360 live RTSP stream
// from the loopback RTSP test server, and a 640x360 30 fps H.264/AAC clip
// made with the ffmpeg CLI and served over loopback HTTP.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/http_server.h"
#include "support/rtsp_server.h"

class LiveSources {
public:
    ~LiveSources() { Stop(); }

    // Makes the clip (of the given length) and starts both servers.
    bool Start(double clip_seconds) {
        char dir[] = "/tmp/quorvel-wall-XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            return false;
        }
        dir_ = dir;
        clip_ = dir_ + "/clip640x360.mp4";
        const std::string length = std::to_string(static_cast<int>(clip_seconds + 0.5));
        const std::string make = std::string(QUORVEL_FFMPEG_CLI) +
                                 " -nostdin -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=30:duration=" +
                                 length + " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=" + length +
                                 " -c:v libx264 -preset veryfast -g 30 -pix_fmt yuv420p -c:a aac -ac 2 " + clip_;
        if (std::system(make.c_str()) != 0) {
            return false;
        }
        http_ = std::make_unique<HttpServer>(clip_);
        if (!http_->Start()) {
            return false;
        }
        RtspServerOptions options;
        options.width = 640;
        options.height = 360;
        options.fps = 30;
        rtsp_ = std::make_unique<RtspServer>(options);
        return rtsp_->Start();
    }

    void Stop() {
        if (rtsp_ != nullptr) {
            rtsp_->Kill();
            rtsp_.reset();
        }
        if (http_ != nullptr) {
            http_->Stop();
            http_.reset();
        }
        if (!clip_.empty()) {
            std::remove(clip_.c_str());
            clip_.clear();
        }
        if (!dir_.empty()) {
            rmdir(dir_.c_str());
            dir_.clear();
        }
    }

    std::string ClipUrl() const { return http_->Url("clip640x360.mp4"); }
    double ClipRate() const { return 30.0; }
    std::string LiveUrl() const { return rtsp_->LiveUrl(); }
    double LiveRate() const { return 30.0; }
    std::vector<RtspSendTime> SendTimes() const { return rtsp_->SendTimes(); }

private:
    std::string dir_;
    std::string clip_;
    std::unique_ptr<HttpServer> http_;
    std::unique_ptr<RtspServer> rtsp_;
};
