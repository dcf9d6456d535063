// Sharing the pictures of a strip out among worker threads, one snapshot
// handle each.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

// Each worker owns a run of consecutive pictures and takes them in
// increasing time, so that its handle may decode on from one picture to the
// next when they are close. One whose run is done takes the last untaken
// picture of the run with the most left: a picture far from its key frame
// costs many times one next to it, so equal runs do not take equal time, and
// the run of a worker that never starts is taken by the others.
class PictureQueue {
public:
    PictureQueue(int count, int workers) {
        for (int w = 0; w < workers; ++w) {
            next_.push_back(count * w / workers);
            end_.push_back(count * (w + 1) / workers);
        }
    }

    // The next picture for worker w (0 <= w < workers), -1 when none is left.
    int Take(int w) {
        std::lock_guard<std::mutex> hold(lock_);
        const size_t own = static_cast<size_t>(w);
        if (own < next_.size() && next_[own] < end_[own]) {
            return next_[own]++;
        }
        size_t most = 0;
        int left = 0;
        for (size_t v = 0; v < next_.size(); ++v) {
            if (end_[v] - next_[v] > left) {
                left = end_[v] - next_[v];
                most = v;
            }
        }
        return left > 0 ? --end_[most] : -1;
    }

private:
    std::mutex lock_;
    std::vector<int> next_;  // per worker: its next untaken picture
    std::vector<int> end_;   // per worker: the end of its untaken run
};

// Holds the workers until every one of them has opened its handle: a
// handle's decoder takes its share of the processors by the number of
// handles open when it starts.
class OpenGate {
public:
    explicit OpenGate(int workers) : pending_(workers) {}

    // One worker has opened its handle, or failed to, or will never start.
    void Opened() {
        std::lock_guard<std::mutex> hold(lock_);
        if (--pending_ == 0) {
            allOpen_.notify_all();
        }
    }

    void Wait() {
        std::unique_lock<std::mutex> hold(lock_);
        allOpen_.wait(hold, [this] { return pending_ <= 0; });
    }

private:
    std::mutex lock_;
    std::condition_variable allOpen_;
    int pending_;
};
