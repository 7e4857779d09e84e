"""TLV messages: a builder over the library's put_tlv_* and a reader over its readers.

An element is a 4-byte big-endian tag, a 4-byte big-endian length and the
value; a message is elements back to back.
"""

from __future__ import annotations

import ctypes
from ctypes import byref, c_uint8, c_uint16, c_uint32, c_uint64
from typing import Any, Callable, Iterator, NamedTuple, Protocol, Union

from ._lib import Owned, lib, libc, u8p
from .status import DamagedMessage, InvalidArgument, NoResources, Released, check

_U32 = 0xFFFFFFFF
# A first block this size holds a typical request without growing.
_FIRST_SIZE = 256
_HEAD = 8


def _tag(tag: int) -> int:
    if not 0 <= tag <= _U32:
        raise InvalidArgument(what=f"tag {tag} is no unsigned 32-bit number")
    return tag


def _fits(value: int, width: int) -> int:
    if not 0 <= value < 1 << (8 * width):
        raise InvalidArgument(what=f"{value} does not fit {width} unsigned byte(s)")
    return value


class Builder(Owned):
    """A message under construction, in a library builder buffer.

    Each ``put_*`` appends one element through the library's own put_tlv_*
    call, so the bytes are those a C program builds; the buffer grows as the
    library grows it. Appends return the builder, to chain them. The buffer
    is wiped when the builder is released (:meth:`release`, ``with``, or when
    it is collected).
    """

    _held = "_buf"

    def __init__(self, size: int = _FIRST_SIZE) -> None:
        if not 4 <= size <= 0x7FFFFFFF:
            raise InvalidArgument(what=f"a builder buffer of {size} bytes")
        block = libc.calloc(1, size)
        if not block:
            raise NoResources(what="a builder buffer")
        self._buf = ctypes.cast(block, u8p)
        self._cur = ctypes.cast(block, u8p)
        lib.put4bytes(byref(self._cur), size)

    def _live(self) -> None:
        if not self._buf:
            raise Released(what="the builder was released")

    def _put(self, fn: Callable[..., Any], tag: int, value: object, what: str) -> "Builder":
        self._live()
        check(fn(byref(self._buf), byref(self._cur), _tag(tag), value), what)
        return self

    def put_uint8(self, tag: int, value: int) -> "Builder":
        """Appends a 1-byte number element."""
        return self._put(lib.put_tlv_uint8, tag, _fits(value, 1), f"put_tlv_uint8 tag {tag}")

    def put_uint16(self, tag: int, value: int) -> "Builder":
        """Appends a 2-byte number element."""
        return self._put(lib.put_tlv_uint16, tag, _fits(value, 2), f"put_tlv_uint16 tag {tag}")

    def put_uint32(self, tag: int, value: int) -> "Builder":
        """Appends a 4-byte number element."""
        return self._put(lib.put_tlv_uint32, tag, _fits(value, 4), f"put_tlv_uint32 tag {tag}")

    def put_uint64(self, tag: int, value: int) -> "Builder":
        """Appends an 8-byte number element."""
        return self._put(lib.put_tlv_uint64, tag, _fits(value, 8), f"put_tlv_uint64 tag {tag}")

    def put_bytes(self, tag: int, value: Union[bytes, bytearray, memoryview]) -> "Builder":
        """Appends an element whose value is |value|'s bytes (any length, 0 too)."""
        self._live()
        data = bytes(value)
        if len(data) > 0x7FFFFFFF - _HEAD:
            raise InvalidArgument(what=f"a value of {len(data)} bytes")
        st = lib.put_tlv_data(byref(self._buf), byref(self._cur), _tag(tag), len(data), data or None)
        check(st, f"put_tlv_data tag {tag}")
        return self

    def put_str(self, tag: int, value: str, encoding: str = "utf-8") -> "Builder":
        """Appends an element whose value is |value| encoded, without a terminator."""
        return self.put_bytes(tag, value.encode(encoding))

    @property
    def used(self) -> int:
        """The used count, the 4-byte capacity header included (what send takes)."""
        self._live()
        return ctypes.addressof(self._cur.contents) - ctypes.addressof(self._buf.contents)

    @property
    def capacity(self) -> int:
        """The buffer's size, as its capacity header holds it."""
        self._live()
        return int.from_bytes(ctypes.string_at(self._buf, 4), "big")

    def __len__(self) -> int:
        """The number of element bytes (the used count without the header)."""
        return self.used - 4

    def __bytes__(self) -> bytes:
        """The elements, as the wire carries them behind the frame's length."""
        self._live()
        return ctypes.string_at(ctypes.addressof(self._buf.contents) + 4, len(self))

    def view(self) -> memoryview:
        """The elements in place, without a copy: valid until the next append
        (which may move the buffer) or the release."""
        used = self.used
        return memoryview((c_uint8 * (used - 4)).from_address(ctypes.addressof(self._buf.contents) + 4)).cast("B")

    def buffer(self) -> tuple[ctypes._Pointer, int]:
        """The builder buffer and its used count, for kez_ipc_send."""
        self._live()
        return self._buf, self.used

    def release(self) -> None:
        """Wipes and frees the buffer (kez_free_z); later appends raise."""
        if self._buf:
            used = c_uint32(self.capacity)
            lib.kez_free_z(byref(self._buf), byref(used))

    _end = release


class Element(NamedTuple):
    """One element of a received message: its tag, its value, where it began."""

    tag: int
    value: bytes
    offset: int

    @property
    def is_number(self) -> bool:
        """True when the value is 1, 2, 4 or 8 bytes long, as numbers are."""
        return len(self.value) in (1, 2, 4, 8)

    @property
    def number(self) -> int:
        """The value as a 1-, 2-, 4- or 8-byte number (get_numeric_bytes)."""
        if not self.is_number:
            raise InvalidArgument(what=f"tag {self.tag}: {len(self.value)} bytes are no number")
        raw = (c_uint8 * len(self.value)).from_buffer_copy(self.value)
        cursor = ctypes.cast(raw, u8p)
        return int(lib.get_numeric_bytes(byref(cursor), len(self.value)))

    def text(self, encoding: str = "utf-8") -> str:
        """The value decoded as text."""
        return self.value.decode(encoding)


class Reader:
    """Reads the elements of a message in order, with its end checked.

    The heads and the numbers are read by the library's get_tl and
    get_tlv_uint*; before each read the reader checks that the bytes lie
    inside the message, and a message that ends inside an element raises
    :class:`DamagedMessage`, naming the element's offset. Iterating yields
    every :class:`Element` that is left.
    """

    def __init__(self, message: Union[bytes, bytearray, memoryview, "MessageLike"]) -> None:
        source = getattr(message, "_block", None)
        self._source = source
        if source is not None:  # a received message: read it in place
            self._keep: object = message
            self._base, self._size = source()
        else:
            try:
                data = bytes(memoryview(message))  # type: ignore[arg-type]
            except TypeError:
                raise InvalidArgument(what=f"a {type(message).__name__} is no message: bytes-like, "
                                      "a Builder's bytes or a received Message") from None
            array = (c_uint8 * max(len(data), 1)).from_buffer_copy(data or b"\0")
            self._keep = array
            self._base, self._size = ctypes.addressof(array), len(data)
        self._offset = 0

    def _alive(self) -> None:
        """Raises Released once the message read in place was released."""
        if self._source is not None:
            self._source()

    @property
    def offset(self) -> int:
        """Where the next element begins."""
        return self._offset

    @property
    def remaining(self) -> int:
        """The bytes not read yet."""
        return self._size - self._offset

    def at_end(self) -> bool:
        """True once every byte has been read."""
        return self._offset >= self._size

    def _cursor(self) -> ctypes._Pointer:
        return ctypes.cast(self._base + self._offset, u8p)

    def _head(self) -> tuple[int, int, int]:
        self._alive()
        start = self._offset
        if self.remaining < _HEAD:
            raise DamagedMessage(start, f"an element head of {_HEAD} bytes, {self.remaining} left")
        tag, length = c_uint32(), c_uint32()
        check(lib.get_tl(byref(self._cursor()), byref(tag), byref(length)), "get_tl")
        if length.value > self.remaining - _HEAD:
            raise DamagedMessage(
                start,
                f"tag {tag.value} has a value of {length.value} bytes, "
                f"{self.remaining - _HEAD} left",
            )
        return start, tag.value, length.value

    def next(self) -> Element:
        """The next element; DamagedMessage when the message ends inside it."""
        start, tag, length = self._head()
        value = ctypes.string_at(self._base + start + _HEAD, length)
        self._offset = start + _HEAD + length
        return Element(tag, value, start)

    def __iter__(self) -> Iterator[Element]:
        while not self.at_end():
            yield self.next()

    def _number(self, fn: Callable[..., Any], ctype: type, width: int) -> tuple[int, int]:
        start, tag, length = self._head()
        if length != width:
            raise InvalidArgument(
                what=f"at offset {start}: tag {tag} holds {length} bytes, not a {width}-byte number"
            )
        cursor, t, value = self._cursor(), c_uint32(), ctype()
        check(fn(byref(cursor), byref(t), byref(value)), f"reading tag {tag}")
        self._offset = start + _HEAD + width
        return t.value, int(value.value)

    def uint8(self) -> tuple[int, int]:
        """The next element as (tag, 1-byte number), by get_tlv_uint8."""
        return self._number(lib.get_tlv_uint8, c_uint8, 1)

    def uint16(self) -> tuple[int, int]:
        """The next element as (tag, 2-byte number), by get_tlv_uint16."""
        return self._number(lib.get_tlv_uint16, c_uint16, 2)

    def uint32(self) -> tuple[int, int]:
        """The next element as (tag, 4-byte number), by get_tlv_uint32."""
        return self._number(lib.get_tlv_uint32, c_uint32, 4)

    def uint64(self) -> tuple[int, int]:
        """The next element as (tag, 8-byte number), by get_tlv_uint64."""
        return self._number(lib.get_tlv_uint64, c_uint64, 8)

    def data(self) -> tuple[int, bytes]:
        """The next element as (tag, value bytes)."""
        element = self.next()
        return element.tag, element.value


class MessageLike(Protocol):
    """What a Reader reads in place: a block and its length (a received
    Message), which raises Released once the block is gone."""

    def _block(self) -> tuple[int, int]:  # pragma: no cover - interface only
        ...


__all__ = ["Builder", "Element", "Reader"]
