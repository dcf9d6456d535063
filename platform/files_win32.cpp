#include "platform/files.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cctype>
#include <cwctype>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// Paths are UTF-8 throughout the library; the wide calls take UTF-16.
std::wstring Wide(const char *path) {
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
    if (units <= 1) {
        return std::wstring();
    }
    std::wstring wide(static_cast<size_t>(units), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, &wide[0], units) != units) {
        return std::wstring();
    }
    wide.resize(static_cast<size_t>(units - 1));
    return wide;
}

std::string Utf8(const wchar_t *text, int units) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, units, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) {
        return std::string();
    }
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, units, &out[0], bytes, nullptr, nullptr);
    return out;
}

// A name of the device namespace ("\\.\pipe\x", "\\?\GLOBALROOT\...") or a
// reserved device name ("NUL", "COM1.txt", "C:\dir\con"): Windows opens the
// device whatever folder the name is in.
bool NamesADevice(const std::wstring &path) {
    if (path.rfind(L"\\\\.\\", 0) == 0 || path.rfind(L"//./", 0) == 0 ||
        (path.rfind(L"\\\\?\\", 0) == 0 && path.size() > 6 && path[5] != L':')) {
        return true;
    }
    const size_t slash = path.find_last_of(L"\\/:");
    std::wstring base = path.substr(slash == std::wstring::npos ? 0 : slash + 1);
    base = base.substr(0, base.find(L'.'));
    while (!base.empty() && (base.back() == L' ')) {
        base.pop_back();
    }
    for (wchar_t &c : base) {
        c = static_cast<wchar_t>(std::towupper(c));
    }
    static const wchar_t *const kDevices[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
    for (const wchar_t *device : kDevices) {
        if (base == device) {
            return true;
        }
    }
    return base.size() == 4 && (base.rfind(L"COM", 0) == 0 || base.rfind(L"LPT", 0) == 0) &&
           base[3] >= L'0' && base[3] <= L'9';
}

// A descriptor of the C runtime over a handle the wide call opened.
int Descriptor(HANDLE handle, int flags) {
    if (handle == INVALID_HANDLE_VALUE) {
        return -1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
    }
    return fd;
}

}  // namespace

std::string PlatformTempPath() {
    wchar_t buffer[MAX_PATH + 1];
    const DWORD units = GetTempPathW(MAX_PATH + 1, buffer);
    std::string path = units > 0 && units <= MAX_PATH ? Utf8(buffer, static_cast<int>(units)) : std::string();
    if (path.empty()) {
        path = ".\\";
    }
    if (path.back() != '\\' && path.back() != '/') {
        path.push_back('\\');
    }
    return path;
}

bool PlatformNameIsFree(const char *path) {
    const std::wstring wide = path != nullptr ? Wide(path) : std::wstring();
    if (wide.empty() || NamesADevice(wide)) {
        return false;
    }
    if (GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

int PlatformCreateNewFile(const char *path) {
    const std::wstring wide = path != nullptr ? Wide(path) : std::wstring();
    if (wide.empty() || NamesADevice(wide)) {
        return -1;
    }
    // Only when nothing has the name yet, shared with nobody while written.
    return Descriptor(CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr),
                      _O_WRONLY);
}

bool PlatformDeleteFile(const char *path) {
    const std::wstring wide = path != nullptr ? Wide(path) : std::wstring();
    return !wide.empty() && DeleteFileW(wide.c_str()) != 0;
}

PlatformFileKind PlatformKindOfFile(const char *path) {
    const std::wstring wide = path != nullptr ? Wide(path) : std::wstring();
    if (wide.empty()) {
        return PlatformFileKind::kMissing;
    }
    if (NamesADevice(wide)) {
        return PlatformFileKind::kOther;
    }
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return PlatformFileKind::kMissing;
    }
    return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0 ? PlatformFileKind::kOther
                                                                                   : PlatformFileKind::kRegular;
}

namespace {

// Opens a file that is a file on disk (looked up first, then checked on the
// handle in case the name was replaced meanwhile).
HANDLE OpenRegularFile(const char *path, DWORD access, DWORD disposition) {
    if (path == nullptr || PlatformKindOfFile(path) == PlatformFileKind::kOther) {
        return INVALID_HANDLE_VALUE;
    }
    const std::wstring wide = Wide(path);
    if (wide.empty()) {
        return INVALID_HANDLE_VALUE;
    }
    const DWORD share = access == GENERIC_READ ? FILE_SHARE_READ | FILE_SHARE_WRITE : FILE_SHARE_READ;
    HANDLE handle = CreateFileW(wide.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return handle;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        CloseHandle(handle);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

}  // namespace

int PlatformOpenForWrite(const char *path, int) {
    // CREATE_ALWAYS truncates a file that is there; the mode bits of the
    // Linux twin have no Windows meaning (the folder's rights apply).
    return Descriptor(OpenRegularFile(path, GENERIC_WRITE, CREATE_ALWAYS), _O_WRONLY);
}

bool PlatformReadFile(const char *path, size_t maxBytes, std::string *bytes) {
    if (path == nullptr || bytes == nullptr) {
        return false;
    }
    HANDLE handle = OpenRegularFile(path, GENERIC_READ, OPEN_EXISTING);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    LARGE_INTEGER size{};
    bool ok = GetFileSizeEx(handle, &size) != 0 && size.QuadPart >= 0 &&
              static_cast<uint64_t>(size.QuadPart) <= maxBytes;
    if (ok) {
        bytes->resize(static_cast<size_t>(size.QuadPart));
        size_t done = 0;
        while (done < bytes->size()) {
            const size_t left = bytes->size() - done;
            const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
            DWORD read = 0;
            if (!ReadFile(handle, &(*bytes)[done], chunk, &read, nullptr) || read == 0) {
                ok = false;
                break;
            }
            done += read;
        }
    }
    CloseHandle(handle);
    return ok;
}

bool PlatformWriteAll(int fd, const void *data, size_t bytes) {
    const char *at = static_cast<const char *>(data);
    while (bytes > 0) {
        const unsigned chunk = bytes > (1u << 30) ? (1u << 30) : static_cast<unsigned>(bytes);
        const int n = _write(fd, at, chunk);
        if (n <= 0) {
            return false;
        }
        at += n;
        bytes -= static_cast<size_t>(n);
    }
    return true;
}

void PlatformCloseFile(int fd) {
    if (fd >= 0) {
        _close(fd);
    }
}
