// The window `quorvel play` plays into, and the keys pressed in it: an X11
// window on Linux, a Win32 window on Windows.
#pragma once

#include <memory>
#include <string>

#include "quorvel.h"

enum class ToolKey {
    kQuit,       // q or Escape
    kPause,      // space
    kBack,       // Left: 10 s back
    kForward,    // Right: 10 s on
    kStepOn,     // '.'
    kStepBack,   // ','
    kNextChapter,      // Page Up
    kPreviousChapter,  // Page Down
    kLouder,     // Up
    kQuieter,    // Down
    kSubtitles,  // v
    kVisual,     // a
    kSnapshot,   // s
};

class ToolWindow {
public:
    virtual ~ToolWindow() = default;
    // Opens a window of that size, shown and ready to be drawn into; null
    // with *why set when the system has no display for it.
    static std::unique_ptr<ToolWindow> Open(const std::string &title, int width, int height, std::string *why);
    // The size of the screen the window opens on, before it opens: false
    // with *why set when there is no display.
    static bool ScreenSize(int *width, int *height, std::string *why);

    virtual QuorvelWindow Handle() const = 0;
    virtual void Resize(int width, int height) = 0;
    // The next key pressed since the last call; false when none is waiting.
    // *closed becomes true once the user closed the window.
    virtual bool NextKey(ToolKey *key, bool *closed) = 0;
};
