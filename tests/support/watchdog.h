// Ends the test program when a guarded stretch of a test does not finish in
// time: threads stuck waiting for each other can be neither joined nor
// destroyed, so the only clean failure is to leave.
#pragma once

#include <future>
#include <string>
#include <thread>

class Watchdog {
public:
    // Starts guarding; `what` names the stretch in the failure message.
    Watchdog(double seconds, std::string what);
    // Ends guarding (the stretch finished).
    ~Watchdog();
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

private:
    std::promise<void> done_;
    std::thread thread_;
};
