// Result codes of the player calls: (line of the failing check << 16) | kind.
#pragma once

#include <cstdint>

#include "quorvel.h"

constexpr uint32_t kKindNoMemory = QUORVEL_KIND_NO_MEMORY;
constexpr uint32_t kKindInvalid = QUORVEL_KIND_INVALID;
constexpr uint32_t kKindBadSource = QUORVEL_KIND_BAD_SOURCE;
constexpr uint32_t kKindNotAFile = QUORVEL_KIND_NOT_A_FILE;
constexpr uint32_t kKindSeekFailed = QUORVEL_KIND_SEEK_FAILED;
constexpr uint32_t kKindNoDecoder = QUORVEL_KIND_NO_DECODER;
constexpr uint32_t kKindDecoderOpen = QUORVEL_KIND_DECODER_OPEN;
constexpr uint32_t kKindTimeout = QUORVEL_KIND_TIMEOUT;
constexpr uint32_t kKindNetwork = QUORVEL_KIND_NETWORK;
constexpr uint32_t kKindRead = QUORVEL_KIND_READ;

// Builds the code of a failing check at the place where it is written.
#define QV_ERROR(kind) (static_cast<ErrorCode>((static_cast<uint32_t>(__LINE__) << 16) | (kind)))

inline uint32_t ErrorKind(ErrorCode code) { return code & 0xFFFFu; }
