"""Result codes of the library as exceptions."""

from __future__ import annotations

import enum


class Kind(enum.IntEnum):
    """The kind of a failure: the low 16 bits of the library's ErrorCode."""

    NONE = 0
    NO_MEMORY = 1
    INVALID = 2
    BAD_SOURCE = 3
    NOT_A_FILE = 4
    SEEK_FAILED = 5
    NO_DECODER = 18
    DECODER_OPEN = 19
    TIMEOUT = 27
    NETWORK = 28
    READ = 29


class QuorvelError(Exception):
    """A call of the library failed.

    ``code`` is the library's 32-bit result, ``kind`` its low 16 bits (compare
    with :class:`Kind`), ``line`` its high 16 bits (which check failed: stable
    within one build of the library, not meant to be interpreted).
    """

    code: int
    kind: int
    line: int

    def __init__(self, call: str, code: int, detail: str = "") -> None:
        self.call = call
        self.code = code & 0xFFFFFFFF
        self.kind = self.code & 0xFFFF
        self.line = self.code >> 16
        try:
            name = Kind(self.kind).name.lower().replace("_", " ")
        except ValueError:
            name = "kind %d" % self.kind
        message = "%s failed: %s (0x%08x)" % (call, name, self.code)
        if detail:
            message += ": " + detail
        super().__init__(message)


def check(call: str, code: int) -> None:
    """Raises QuorvelError for a player call's non-zero ErrorCode."""
    if code != 0:
        raise QuorvelError(call, code)


def check_snapshot(call: str, result: int) -> None:
    """Raises QuorvelError for a media snapshot call's result other than 1.

    Those results are -((site << 16) | kind); 0 means nothing was written."""
    if result == 1:
        return
    if result == 0:
        raise QuorvelError(call, int(Kind.INVALID), "nothing was written")
    raise QuorvelError(call, (-result) & 0xFFFFFFFF)
