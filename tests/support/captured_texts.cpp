/*
 * Keeps texts in the order they arrive and answers lookups by scanning from the oldest. The public
 * methods hold the mutex for their whole run, so threads may add texts while a test reads.
 */
#include "support/captured_texts.h"

void CapturedTexts::Add(const char *text) {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.emplace_back(text);
}

std::vector<std::string> CapturedTexts::Texts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The copy is made under the lock, so the caller can walk it while others add.
    return texts_;
}

bool CapturedTexts::Contains(const std::string &text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto &t : texts_) {
        if (t == text) {
            return true;
        }
    }
    return false;
}

std::string CapturedTexts::FirstWithPrefix(const std::string &prefix) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto &t : texts_) {
        // A text shorter than the prefix compares as unequal; an empty prefix matches any text.
        if (t.compare(0, prefix.size(), prefix) == 0) {
            return t;
        }
    }
    return std::string();
}

size_t CapturedTexts::CountWithPrefix(const std::string &prefix) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t count = 0;
    for (const auto &t : texts_) {
        if (t.compare(0, prefix.size(), prefix) == 0) {
            ++count;
        }
    }
    return count;
}

void CapturedTexts::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.clear();
}
