#include "platform/clock.h"

#include <windows.h>

void PlatformSleepMs(int milliseconds) { Sleep(milliseconds < 0 ? 0 : static_cast<DWORD>(milliseconds)); }

int64_t PlatformLocalTimeMs() {
    // The local date and time, turned back into a count the way the Linux
    // twin's mktime does: milliseconds since 1970 of the moment it names.
    SYSTEMTIME local{};
    GetLocalTime(&local);
    SYSTEMTIME universal{};
    FILETIME stamp{};
    if (!TzSpecificLocalTimeToSystemTime(nullptr, &local, &universal) || !SystemTimeToFileTime(&universal, &stamp)) {
        GetSystemTimeAsFileTime(&stamp);
    }
    const int64_t ticks = (static_cast<int64_t>(stamp.dwHighDateTime) << 32) | stamp.dwLowDateTime;
    constexpr int64_t kTicksFrom1601To1970 = 116444736000000000LL;  // 100 ns ticks
    return (ticks - kTicksFrom1601To1970) / 10000;
}

int32_t PlatformProcessorCount() {
    // A 32-bit process on 64-bit Windows sees only its emulated system's
    // processors through GetSystemInfo: the native system's count is asked for
    // there, both calls looked up by name as older systems lack them.
    SYSTEM_INFO info{};
    HMODULE kernel = GetModuleHandleA("kernel32");
    using IsWow64ProcessCall = BOOL(WINAPI *)(HANDLE, PBOOL);
    using GetNativeSystemInfoCall = void(WINAPI *)(LPSYSTEM_INFO);
    auto isWow64 = kernel != nullptr ? reinterpret_cast<IsWow64ProcessCall>(
                                           reinterpret_cast<void *>(GetProcAddress(kernel, "IsWow64Process")))
                                     : nullptr;
    auto nativeInfo = kernel != nullptr ? reinterpret_cast<GetNativeSystemInfoCall>(reinterpret_cast<void *>(
                                              GetProcAddress(kernel, "GetNativeSystemInfo")))
                                        : nullptr;
    BOOL wow64 = FALSE;
    if (isWow64 != nullptr && nativeInfo != nullptr && isWow64(GetCurrentProcess(), &wow64) && wow64) {
        nativeInfo(&info);
    } else {
        GetSystemInfo(&info);
    }
    return info.dwNumberOfProcessors < 1 ? 1 : static_cast<int32_t>(info.dwNumberOfProcessors);
}

int32_t PlatformUsableProcessorCount() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        int count = 0;
        for (DWORD_PTR mask = process; mask != 0; mask &= mask - 1) {
            ++count;
        }
        return count;
    }
    return PlatformProcessorCount();
}

int64_t PlatformProcessId() { return static_cast<int64_t>(GetCurrentProcessId()); }
