"""The debug flag word by name, and a logging handler that posts through the library's sink."""

from __future__ import annotations

import ctypes
import logging
import re
from ctypes import c_char_p, c_uint32
from typing import Optional, Union

from ._lib import lib, libc, text
from .status import InvalidArgument

COMP_MASK = 0xF0000000
BIT_ERR, BIT_WARN, BIT_INFO, BIT_ALL, BIT_HB = 0x01, 0x02, 0x04, 0x08, 0x10
_NO_NAME = "ERROR: no string defined for this debug level"


def _levels() -> dict[str, int]:
    table = {}
    candidates = [c << 28 | low for c in (0, 1, 2, 3, 4, 8) for low in range(0x20)]
    candidates += [0x1000 << shift for shift in range(5)]
    for word in candidates:
        name = text(lib.kez_debug_level_string(word))
        if name != _NO_NAME:
            table[name] = word
    return table


#: Every named debug flag word, as kez_debug_level_string names them.
DEBUG_LEVELS: dict[str, int] = _levels()


def debug_level(level: Union[str, int]) -> int:
    """The flag word of |level|: a name ("KEZM_DBG_INFO_ALL") or a number."""
    if isinstance(level, int):
        if not 0 <= level <= 0xFFFFFFFF:
            raise InvalidArgument(what=f"debug level {level}")
        return level
    try:
        return DEBUG_LEVELS[level]
    except KeyError:
        raise InvalidArgument(what=f"{level!r} is no debug level name") from None


def set_debug_level(level: Union[str, int]) -> None:
    """Sets the bits of |level| in the process's flag word (kez_set_debug_level)."""
    lib.kez_set_debug_level(debug_level(level))


def clear_debug_level(level: Union[str, int]) -> None:
    """Clears the bits of |level| in the process's flag word."""
    lib.kez_clear_debug_level(debug_level(level))


def get_debug_level() -> int:
    """The process's flag word."""
    return int(lib.kez_get_debug_level())


_program: list[ctypes.Array] = []  # the names set, kept alive for the C library
_NOT_IN_A_NAME = re.compile(r"[\s:\[\]\x00-\x1f\x7f]")


def set_program_name(name: str) -> None:
    """Names the process |name| in its log records, in place of "python3".

    The sink names the program by the C library's short invocation name,
    which for a script is its interpreter's; this sets that name for the
    whole process (the C library's own messages use it too). Set it up
    before other threads log. A name is 1 to 64 characters without
    spaces, colons, brackets or control characters, so that a record's
    level line stays readable.
    """
    if not 0 < len(name) <= 64 or _NOT_IN_A_NAME.search(name):
        raise InvalidArgument(what=f"{name!r} is no program name")
    buffer = ctypes.create_string_buffer(name.encode("utf-8"))
    _program.append(buffer)
    ctypes.c_void_p.in_dll(libc, "program_invocation_short_name").value = ctypes.addressof(buffer)


def level_bit(levelno: int) -> int:
    """The library's level bit for a Python logging level.

    ERROR and above: the error bit; WARNING: warn; INFO: info; DEBUG and
    below: the all bit, which passes only where the process has it on.
    """
    if levelno >= logging.ERROR:
        return BIT_ERR
    if levelno >= logging.WARNING:
        return BIT_WARN
    if levelno >= logging.INFO:
        return BIT_INFO
    return BIT_ALL


class Handler(logging.Handler):
    """Posts each record through kez_platform_debug, beside the stack's records.

    The flag word of a post is the component field of |component| (the
    process's own flag word when None) joined with the level bit of the
    record's level, so the process's debug level filters the records as it
    filters the library's. Each line of a formatted record is one post; the
    sink cuts a record at 319 characters. Bound: a post waits only for the
    sink's lock, which another thread holds for the time one record takes.
    """

    def __init__(self, level: int = logging.NOTSET, component: Optional[Union[str, int]] = None) -> None:
        super().__init__(level)
        self.component = None if component is None else debug_level(component) & COMP_MASK

    def emit(self, record: logging.LogRecord) -> None:
        try:
            message = self.format(record)
            component = self.component
            if component is None:
                component = get_debug_level() & COMP_MASK
            flags = c_uint32(component | level_bit(record.levelno))
            for line in message.splitlines() or [""]:
                lib.kez_platform_debug(flags, c_char_p(b"%s\n"), c_char_p(line.encode("utf-8", "replace")))
        except Exception:
            self.handleError(record)
