"""The debug flag word by name, and a logging handler that posts through the library's sink."""

from __future__ import annotations

import ctypes
import logging
import re
from ctypes import c_char_p, c_uint32
from typing import Optional, Union

from ._lib import facts, lib, libc, text
from .status import InvalidArgument

#: The component field of a debug flag word, and the level bits (kez.h's
#: KEZ_DBG_COMP_MASK and KEZ_DBG_BIT_*).
COMP_MASK: int = facts.KEZ_DBG_COMP_MASK
BIT_ERR: int = facts.KEZ_DBG_BIT_ERR
BIT_WARN: int = facts.KEZ_DBG_BIT_WARN
BIT_INFO: int = facts.KEZ_DBG_BIT_INFO
BIT_ALL: int = facts.KEZ_DBG_BIT_ALL
BIT_HB: int = facts.KEZ_DBG_BIT_HB
_NO_NAME = "ERROR: no string defined for this debug level"
# The sink's record: at most this many bytes, stamp and level line included.
_RECORD_MAX = 319
# The longest stamp ("YYYY-MM-DD HH:MM:SS.uuuuuuZ"), level tag ("[INFO] ") and
# process field ("[4194304] ") a record may carry before its text.
_STAMP, _TAG, _PID = 27, 7, 10
#: What ends a line that the handler cut to fit the sink's record.
CUT_MARK = " [cut]"
_CONTROL = re.compile(r"[\x00-\x1f\x7f]")


def _levels() -> dict[str, int]:
    """The debug words kez.h defines (KEZ?_DBG_*, KEZ_DBG_LIB_*), by the
    names kez_debug_level_string gives them."""
    table = {}
    for name, word in vars(facts).items():
        if not re.fullmatch(r"KEZ[CSMD]_DBG_\w+|KEZ_DBG_LIB_(?!MASK)\w+", name):
            continue
        named = text(lib.kez_debug_level_string(word))
        if named != _NO_NAME:
            table[named] = word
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


def level_bit(levelno: int, debug_bit: Optional[int] = None) -> int:
    """The library's level bit for a Python logging level.

    ======================  ===========  ==================================
    Python level            bit          passes where the process's word is
    ======================  ===========  ==================================
    CRITICAL, ERROR         BIT_ERR      *_DBG_ERR_ALL and above
    WARNING                 BIT_WARN     *_DBG_WARN_ALL and above
    INFO                    BIT_INFO     *_DBG_INFO_ALL and above
    DEBUG and below         BIT_ALL      *_DBG_ALL only
    ======================  ===========  ==================================

    DEBUG is the library's own tracing level (the all bit), which the sink
    passes only where the word has the all bit too: at *_DBG_INFO_ALL the
    library's tracing and Python's DEBUG records are both left out. A
    Handler made with ``debug_bit=BIT_INFO`` posts DEBUG records as info.
    """
    if levelno >= logging.ERROR:
        return BIT_ERR
    if levelno >= logging.WARNING:
        return BIT_WARN
    if levelno >= logging.INFO:
        return BIT_INFO
    return BIT_ALL if debug_bit is None else debug_bit


class Handler(logging.Handler):
    """Posts each record through kez_platform_debug, beside the stack's records.

    The flag word of a post is the component field of |component| (the
    process's own flag word when None) joined with the level bit of the
    record's level (see level_bit for the table; |debug_bit| is the bit of
    DEBUG records, BIT_ALL unless said), so the process's debug level
    filters the records as it filters the library's.

    Each line of a formatted record is one post. Control characters (tab,
    carriage return, escape, NUL, ...) are written as \\xNN, so that no
    record's layout is broken by its text. A record holds at most 319 bytes,
    stamp, level, program and process included: a line too long for what
    is left is cut at a character's end and ends with CUT_MARK (" [cut]").
    Bound: a post waits only for the sink's lock, which another thread holds
    for the time one record takes.
    """

    def __init__(self, level: int = logging.NOTSET, component: Optional[Union[str, int]] = None,
                 debug_bit: Optional[int] = None) -> None:
        super().__init__(level)
        self.component = None if component is None else debug_level(component) & COMP_MASK
        if debug_bit not in (None, BIT_ERR, BIT_WARN, BIT_INFO, BIT_ALL):
            raise InvalidArgument(what=f"debug bit {debug_bit!r}")
        self.debug_bit = debug_bit

    def emit(self, record: logging.LogRecord) -> None:
        """Posts |record|'s lines; a failure goes to logging's handleError."""
        try:
            message = self.format(record)
            component = self.component
            if component is None:
                component = get_debug_level() & COMP_MASK
            flags = c_uint32(component | level_bit(record.levelno, self.debug_bit))
            room = _room()
            for line in message.splitlines() or [""]:
                lib.kez_platform_debug(flags, c_char_p(b"%s\n"), c_char_p(fit(line, room)))
        except Exception:
            self.handleError(record)


def _room() -> int:
    """The bytes of text a record of this process has room for."""
    name = ctypes.c_char_p.in_dll(libc, "program_invocation_short_name").value or b""
    return _RECORD_MAX - _STAMP - _TAG - len(name) - len(": ") - _PID - len("\n")


def fit(line: str, room: int) -> bytes:
    """|line| as the handler posts it: control characters escaped, cut to
    |room| bytes (a character's end) with CUT_MARK when longer."""
    escaped = _CONTROL.sub(lambda m: f"\\x{ord(m.group()):02x}", line).encode("utf-8", "replace")
    if len(escaped) <= room:
        return escaped
    cut = escaped[:max(0, room - len(CUT_MARK))]
    return cut.decode("utf-8", "ignore").encode() + CUT_MARK.encode()


__all__ = ["BIT_ALL", "BIT_ERR", "BIT_HB", "BIT_INFO", "BIT_WARN", "COMP_MASK", "CUT_MARK", "DEBUG_LEVELS",
           "Handler", "clear_debug_level", "debug_level", "fit", "get_debug_level", "level_bit",
           "set_debug_level", "set_program_name"]
