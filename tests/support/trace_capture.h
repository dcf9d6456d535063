// Collects every trace text the library writes while an instance lives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

class TraceCapture {
public:
    TraceCapture();
    ~TraceCapture();
    TraceCapture(const TraceCapture &) = delete;
    TraceCapture &operator=(const TraceCapture &) = delete;

    std::vector<std::string> Texts() const;
    // True when some trace equals the text exactly.
    bool Contains(const std::string &text) const;
    // The first trace that begins with the prefix, or "" when there is none.
    std::string FirstWithPrefix(const std::string &prefix) const;
    void Clear();

private:
    static void Sink(const char *text, void *user);
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
};
