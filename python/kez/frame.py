"""The frame of the wire: its limits, its checksum and its time bound.

A frame is a 4-byte big-endian payload length P, the P payload bytes (the
message's elements) and one checksum byte, the one's complement of the
payload's byte sum modulo 256. A receiver accepts 5 <= P <= MAX_PAYLOAD
(1,049,856) and refuses every other length field: one of 0 to 4 still has a
known end, so the frame is read past and refused with the stream in step;
a longer one has none, and the connection is cut.

Every number here is kez.h's (KEZ_IPC_*), read by the package's build.
"""

from __future__ import annotations

import zlib
from typing import Union

from ._lib import facts

#: Bytes of the length field before the payload (KEZ_IPC_MSG_LEN_FIELD).
LENGTH_FIELD: int = facts.KEZ_IPC_MSG_LEN_FIELD
#: What a frame adds to its payload: the length field and the checksum byte.
OVERHEAD: int = LENGTH_FIELD + 1
#: The smallest and the largest payload a receiver accepts
#: (KEZ_IPC_MSG_MIN_PAYLOAD, KEZ_IPC_MSG_MAX_PAYLOAD); a sender sends no other.
MIN_PAYLOAD: int = facts.KEZ_IPC_MSG_MIN_PAYLOAD
MAX_PAYLOAD: int = facts.KEZ_IPC_MSG_MAX_PAYLOAD
#: The frame bound: a frame is given up when STALL seconds pass in which no
#: byte of it moved (KEZ_IPC_FRAME_STALL_MS), or when it has taken longer
#: than STALL plus its size at MIN_RATE bytes a second
#: (KEZ_IPC_FRAME_MIN_RATE): about 42 s for the largest frame.
STALL: float = facts.KEZ_IPC_FRAME_STALL_MS / 1000
MIN_RATE: int = facts.KEZ_IPC_FRAME_MIN_RATE
#: The wait of one write on a connection for room (KEZ_IPC_SEND_WAIT_MS),
#: and the whole of one open (KEZ_IPC_OPEN_WAIT_MS), in seconds.
SEND_WAIT: float = facts.KEZ_IPC_SEND_WAIT_MS / 1000
OPEN_WAIT: float = facts.KEZ_IPC_OPEN_WAIT_MS / 1000

# zlib's Adler-32 keeps A = 1 + the byte sum modulo 65521: exact over 256
# bytes, whose sum is at most 65,280. Adler-32 runs in C, about 3 times as
# fast as sum() over the same bytes (bench/python_bench.py measures both).
_CHUNK = 256

Bytes = Union[bytes, bytearray, memoryview]


def accepted(payload: int) -> bool:
    """True for a payload length that a receiver accepts (5 to MAX_PAYLOAD)."""
    return MIN_PAYLOAD <= payload <= MAX_PAYLOAD


def checksum(data: Bytes) -> int:
    """The checksum byte of the payload |data|: 0xFF for no bytes."""
    view = data if not isinstance(data, memoryview) or data.itemsize == 1 else data.cast("B")
    size = len(view)
    if size <= _CHUNK:
        return ~((zlib.adler32(view) & 0xFFFF) - 1) & 0xFF
    whole = 0
    adler32 = zlib.adler32
    if not isinstance(view, memoryview):
        view = memoryview(view)
    for at in range(0, size, _CHUNK):
        whole += adler32(view[at:at + _CHUNK]) & 0xFFFF
    # Each chunk's A carried its 1.
    whole -= (size + _CHUNK - 1) // _CHUNK
    return ~whole & 0xFF


def checksum_plain(data: Bytes) -> int:
    """The same checksum by sum(): the reference for checksum()."""
    return ~sum(memoryview(data).cast("B")) & 0xFF


def total_bound(frame_bytes: int, stall: float = STALL) -> float:
    """The longest one frame of |frame_bytes| bytes (length field and
    checksum included) may take in all, in seconds: |stall| plus its size at
    MIN_RATE bytes a second."""
    return stall + frame_bytes / MIN_RATE


class Bound:
    """The clock of one frame, started at its first byte: told of each byte
    that moves and of the frame's size once the length field is known
    (until then the field's own 4 bytes), it says when the frame is up."""

    __slots__ = ("start", "moved_at", "stall", "size")

    def __init__(self, start: float, stall: float = STALL) -> None:
        self.start = start
        self.moved_at = start
        self.stall = stall
        self.size = LENGTH_FIELD

    def moved(self, now: float) -> None:
        """A byte of the frame moved at |now| (time.monotonic())."""
        self.moved_at = now

    def deadline(self) -> float:
        """When the frame is given up if nothing moves before."""
        return min(self.moved_at + self.stall, self.start + total_bound(self.size, self.stall))


__all__ = ["LENGTH_FIELD", "MAX_PAYLOAD", "MIN_PAYLOAD", "MIN_RATE", "OPEN_WAIT", "OVERHEAD",
           "SEND_WAIT", "STALL", "Bound", "accepted", "checksum", "checksum_plain", "total_bound"]
