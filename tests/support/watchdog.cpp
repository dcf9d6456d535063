/*
 * A helper thread waits on a future that the destructor fulfils; if the time runs out first, it
 * ends the whole process.
 */
#include "support/watchdog.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

Watchdog::Watchdog(double seconds, std::string what) {
    thread_ = std::thread([finished = done_.get_future(), seconds, what = std::move(what)] {
        if (finished.wait_for(std::chrono::duration<double>(seconds)) != std::future_status::ready) {
            std::fprintf(stderr, "%s did not finish within %.0f s\n", what.c_str(), seconds);
            std::fflush(stderr);
            std::_Exit(1);
        }
    });
}

Watchdog::~Watchdog() {
    // Must precede the join, which would otherwise wait out the limit.
    done_.set_value();
    thread_.join();
}
