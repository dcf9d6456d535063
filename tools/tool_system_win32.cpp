#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <random>

#include "tool_system.h"

std::wstring ToolWide(const std::string &text) {
    const int units = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (units <= 0) {
        return std::wstring();
    }
    std::wstring wide(static_cast<size_t>(units), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &wide[0], units);
    wide.resize(static_cast<size_t>(units - 1));
    return wide;
}

int ToolUsableProcessors() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    int count = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
        for (DWORD_PTR mask = process; mask != 0; mask &= mask - 1) {
            ++count;
        }
    }
    if (count == 0) {
        SYSTEM_INFO info{};
        GetSystemInfo(&info);
        count = static_cast<int>(info.dwNumberOfProcessors);
    }
    return count < 1 ? 1 : count;
}

void ToolMakeDirectory(const std::string &path) { CreateDirectoryW(ToolWide(path).c_str(), nullptr); }

const char *ToolNullDevice() { return "NUL"; }

int ToolCreateTemporary(std::string *path) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device seed;
    std::mt19937 pick(seed());
    const size_t at = path->size() >= 6 ? path->size() - 6 : 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        for (size_t i = at; i < path->size(); ++i) {
            (*path)[i] = kLetters[pick() % (sizeof kLetters - 1)];
        }
        HANDLE file = CreateFileW(ToolWide(*path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                  nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY);
            if (fd < 0) {
                CloseHandle(file);
            }
            return fd;
        }
        if (GetLastError() != ERROR_FILE_EXISTS) {
            break;
        }
    }
    errno = EACCES;
    return -1;
}

bool ToolAbsolutePath(const std::string &path, std::string *absolute) {
    const std::wstring wide = ToolWide(path);
    const DWORD units = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    std::wstring full(units, L'\0');
    if (units == 0 || GetFullPathNameW(wide.c_str(), units, &full[0], nullptr) != units - 1 ||
        GetFileAttributesW(full.c_str()) == INVALID_FILE_ATTRIBUTES) {
        errno = ENOENT;
        return false;
    }
    full.resize(units - 1);
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, full.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<size_t>(bytes > 0 ? bytes : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, full.c_str(), -1, &text[0], bytes, nullptr, nullptr);
    text.resize(text.size() - 1);
    *absolute = text;
    return true;
}

bool ToolReplaceFile(const std::string &from, const std::string &to) {
    return MoveFileExW(ToolWide(from).c_str(), ToolWide(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}
