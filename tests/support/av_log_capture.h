// Collects the engine's diagnostics written to the FFmpeg log (av_log with no
// context at level 48) while an instance lives. One instance at a time.
#pragma once

#include <mutex>
#include <string>
#include <vector>

class AvLogCapture {
public:
    AvLogCapture();
    ~AvLogCapture();
    AvLogCapture(const AvLogCapture &) = delete;
    AvLogCapture &operator=(const AvLogCapture &) = delete;

    std::vector<std::string> Texts() const;
    // True when some text equals the text exactly.
    bool Contains(const std::string &text) const;
    // The first text that begins with the prefix, or "" when there is none.
    std::string FirstWithPrefix(const std::string &prefix) const;
    // How many texts begin with the prefix.
    size_t CountWithPrefix(const std::string &prefix) const;
    void Clear();

private:
    friend struct AvLogCaptureSink;
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
};
