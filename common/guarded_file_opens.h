// Every file a demultiplexer opens - its source, and the segments, playlists
// and references that source names - is looked up before it is opened: a
// local name that is no regular file (a named pipe, a device, a directory, a
// socket) is refused, as an open that cannot be done. An open of a named
// pipe would wait for a writer, and no interrupt callback reaches it there.
#pragma once

#include <atomic>
#include <cerrno>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include "platform/files.h"

namespace guarded_file_opens {

using IoOpen = int (*)(AVFormatContext *, AVIOContext **, const char *, int, AVDictionary **);

// The library's own open, as a new format context carries it.
inline std::atomic<IoOpen> &LibraryIoOpen() {
    static std::atomic<IoOpen> open{nullptr};
    return open;
}

inline int GuardedIoOpen(AVFormatContext *format, AVIOContext **pb, const char *url, int flags,
                         AVDictionary **options) {
    const IoOpen open = LibraryIoOpen().load();
    if (open == nullptr || !PlatformMediaPathAllowed(url)) {
        return AVERROR(EINVAL);
    }
    return open(format, pb, url, flags, options);
}

}  // namespace guarded_file_opens

// Installs the look-up in a new format context (before its open).
inline void GuardFileOpens(AVFormatContext *format) {
    using namespace guarded_file_opens;
    if (format == nullptr || format->io_open == nullptr || format->io_open == &GuardedIoOpen) {
        return;
    }
    LibraryIoOpen().store(format->io_open);
    format->io_open = &GuardedIoOpen;
}
