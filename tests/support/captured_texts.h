// A thread-safe list of captured texts (traces, log lines) with the lookups
// the tests use.
#pragma once

#include <mutex>
#include <string>
#include <vector>

class CapturedTexts {
public:
    void Add(const char *text);
    std::vector<std::string> Texts() const;
    // True when some text equals the text exactly.
    bool Contains(const std::string &text) const;
    // The first text that begins with the prefix, or "" when there is none.
    std::string FirstWithPrefix(const std::string &prefix) const;
    // How many texts begin with the prefix.
    size_t CountWithPrefix(const std::string &prefix) const;
    void Clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
};
