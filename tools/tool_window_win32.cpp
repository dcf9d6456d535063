#include <windows.h>

#include <deque>

#include "tool_system.h"
#include "tool_window.h"

namespace {

const wchar_t kClassName[] = L"QuorvelPlayWindow";

// What the window procedure saw, taken by NextKey on the same thread.
struct WindowInput {
    std::deque<ToolKey> keys;
    bool closed = false;
};

bool KeyOfVirtualKey(WPARAM code, ToolKey *key) {
    switch (code) {
        case VK_ESCAPE: *key = ToolKey::kQuit; return true;
        case VK_SPACE: *key = ToolKey::kPause; return true;
        case VK_LEFT: *key = ToolKey::kBack; return true;
        case VK_RIGHT: *key = ToolKey::kForward; return true;
        case VK_PRIOR: *key = ToolKey::kNextChapter; return true;
        case VK_NEXT: *key = ToolKey::kPreviousChapter; return true;
        case VK_UP: *key = ToolKey::kLouder; return true;
        case VK_DOWN: *key = ToolKey::kQuieter; return true;
        default: return false;
    }
}

bool KeyOfCharacter(WPARAM character, ToolKey *key) {
    switch (character) {
        case L'q': case L'Q': *key = ToolKey::kQuit; return true;
        case L'.': *key = ToolKey::kStepOn; return true;
        case L',': *key = ToolKey::kStepBack; return true;
        case L'v': case L'V': *key = ToolKey::kSubtitles; return true;
        case L'a': case L'A': *key = ToolKey::kVisual; return true;
        case L's': case L'S': *key = ToolKey::kSnapshot; return true;
        default: return false;
    }
}

LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto *input = reinterpret_cast<WindowInput *>(GetWindowLongPtrW(window, GWLP_USERDATA));
    ToolKey key;
    switch (message) {
        case WM_KEYDOWN:
            if (input != nullptr && KeyOfVirtualKey(wparam, &key)) {
                input->keys.push_back(key);
                return 0;
            }
            break;
        case WM_CHAR:
            if (input != nullptr && KeyOfCharacter(wparam, &key)) {
                input->keys.push_back(key);
            }
            return 0;
        case WM_CLOSE:
            if (input != nullptr) {
                input->closed = true;
            }
            return 0;
        case WM_ERASEBKGND:
            return 1;  // the player draws the whole client area
        default:
            break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// The outer size of a window whose client area has the given size.
SIZE OuterSize(int width, int height) {
    RECT rect = {0, 0, width, height};
    AdjustWindowRect(&rect, WS_OVERLAPPEDWINDOW, FALSE);
    return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

class Win32Window : public ToolWindow {
public:
    explicit Win32Window(HWND window) : window_(window) {
        SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&input_));
    }
    ~Win32Window() override {
        SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
        DestroyWindow(window_);
    }
    QuorvelWindow Handle() const override { return reinterpret_cast<QuorvelWindow>(window_); }
    void Resize(int width, int height) override {
        const SIZE outer = OuterSize(width, height);
        SetWindowPos(window_, nullptr, 0, 0, outer.cx, outer.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    bool NextKey(ToolKey *key, bool *closed) override {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        if (input_.closed) {
            *closed = true;
        }
        if (input_.keys.empty()) {
            return false;
        }
        *key = input_.keys.front();
        input_.keys.pop_front();
        return true;
    }

private:
    HWND window_;
    WindowInput input_;
};

}  // namespace

bool ToolWindow::ScreenSize(int *width, int *height, std::string *why) {
    *width = GetSystemMetrics(SM_CXSCREEN);
    *height = GetSystemMetrics(SM_CYSCREEN);
    if (*width <= 0 || *height <= 0) {
        *why = "no screen to open a window on";
        return false;
    }
    return true;
}

std::unique_ptr<ToolWindow> ToolWindow::Open(const std::string &title, int width, int height, std::string *why) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = WindowProcedure;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    windowClass.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    windowClass.lpszClassName = kClassName;
    if (RegisterClassW(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        *why = "cannot register the window class";
        return nullptr;
    }
    const SIZE outer = OuterSize(width, height);
    HWND window = CreateWindowExW(0, kClassName, ToolWide(title).c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                  CW_USEDEFAULT, outer.cx, outer.cy, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) {
        *why = "cannot create a window";
        return nullptr;
    }
    ShowWindow(window, SW_SHOW);
    UpdateWindow(window);
    return std::unique_ptr<ToolWindow>(new Win32Window(window));
}
