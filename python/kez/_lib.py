"""The installed libkez.so.1 through ctypes: its functions with their C types.

Nothing here does the library's work; it only declares what each exported
function takes and returns, so that a wrong type fails at the call.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
from typing import TypeVar
from ctypes import (
    POINTER,
    Structure,
    c_char_p,
    c_int,
    c_int32,
    c_size_t,
    c_uint8,
    c_uint16,
    c_uint32,
    c_uint64,
    c_void_p,
)

SONAME = "libkez.so.1"

# The facts of kez.h (status codes, waits, limits, debug words): the build's
# reading of the header, else a reading of the header found beside the
# sources or on the system.
try:
    from . import _facts as facts
except ImportError:  # the source tree, or a package installed without its build
    import types

    from ._header import facts_namespace

    facts = types.SimpleNamespace(**facts_namespace())  # type: ignore[assignment]

u8p = POINTER(c_uint8)


class IpcMsg(Structure):
    """kez_ipc_msg: one queued received message (owned by the library)."""


IpcMsg._fields_ = [("next", POINTER(IpcMsg)), ("data", u8p), ("size", c_int32)]


class IpcCtx(Structure):
    """kez_ipc_ctx: a connection context."""

    _fields_ = [("fd", c_int32), ("ipc_type", c_uint32), ("msg_queue", POINTER(IpcMsg))]


class Owned:
    """What an object holds of the library ends with a ``with`` block and when
    the object is collected: the subclass names the attribute that holds it
    (|_held|, missing when its __init__ failed first) and the call that ends
    it (|_end|: its release or close), which does nothing a second time."""

    _held = ""

    def _end(self) -> None:
        raise NotImplementedError

    def __enter__(self: "_Self") -> "_Self":
        return self

    def __exit__(self, *exc: object) -> None:
        self._end()

    def __del__(self) -> None:
        if getattr(self, self._held, None):
            self._end()


_Self = TypeVar("_Self", bound=Owned)


def _load() -> ctypes.CDLL:
    """The library of the package's own installed tree, else the loader's."""
    try:
        from ._tree import LIBRARY  # type: ignore[import]  # written by the install; absent in the source
    except ImportError:
        LIBRARY = None
    if LIBRARY is not None:
        own = os.path.normpath(os.path.join(os.path.dirname(__file__), LIBRARY))
        if os.path.exists(own):
            return ctypes.CDLL(own)
    try:
        return ctypes.CDLL(SONAME)
    except OSError as e:
        raise ImportError(
            f"kez needs the shared library {SONAME} (Debian package libkez1): {e}"
        ) from e


lib = _load()
# The process's C library: builder buffers and accepted contexts are blocks
# that the library later frees with free(), so they come from its calloc.
libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6")
libc.calloc.argtypes = [c_size_t, c_size_t]
libc.calloc.restype = c_void_p
libc.free.argtypes = [c_void_p]
libc.free.restype = None

_status = c_uint32
_cursor = POINTER(u8p)

_PROTOTYPES: dict[str, tuple[object, list[object]]] = {
    "kez_success": (c_int, [c_uint32]),
    "kez_status_string": (c_char_p, [c_uint32]),
    "kez_debug_level_string": (c_char_p, [c_uint32]),
    "kez_validate_debug_level": (_status, [c_uint32, c_uint32]),
    "kez_set_debug_level": (None, [c_uint32]),
    "kez_clear_debug_level": (None, [c_uint32]),
    "kez_get_debug_level": (c_uint32, []),
    "kez_free_z": (_status, [_cursor, POINTER(c_uint32)]),
    "kez_register_mem_cb": (_status, [c_void_p, c_void_p]),
    "kez_register_ipc_cb": (_status, [c_void_p] * 6),
    "put4bytes": (None, [_cursor, c_uint32]),
    "get_numeric_bytes": (c_uint64, [_cursor, c_uint32]),
    "put_tlv_data": (_status, [_cursor, _cursor, c_uint32, c_uint32, c_void_p]),
    "put_tlv_uint8": (_status, [_cursor, _cursor, c_uint32, c_uint8]),
    "put_tlv_uint16": (_status, [_cursor, _cursor, c_uint32, c_uint16]),
    "put_tlv_uint32": (_status, [_cursor, _cursor, c_uint32, c_uint32]),
    "put_tlv_uint64": (_status, [_cursor, _cursor, c_uint32, c_uint64]),
    "get_tl": (_status, [_cursor, POINTER(c_uint32), POINTER(c_uint32)]),
    "get_tlv_uint8": (_status, [_cursor, POINTER(c_uint32), POINTER(c_uint8)]),
    "get_tlv_uint16": (_status, [_cursor, POINTER(c_uint32), POINTER(c_uint16)]),
    "get_tlv_uint32": (_status, [_cursor, POINTER(c_uint32), POINTER(c_uint32)]),
    "get_tlv_uint64": (_status, [_cursor, POINTER(c_uint32), POINTER(c_uint64)]),
    "kez_parse_tlv_data": (_status, [c_uint32, u8p, _cursor, POINTER(c_uint32)]),
    "kez_ipc_type_string": (c_char_p, [c_uint32]),
    "kez_ipc_validate_type": (c_uint32, [c_uint32]),
    "kez_ipc_open": (_status, [c_uint32, c_char_p, POINTER(POINTER(IpcCtx))]),
    "kez_ipc_close": (_status, [POINTER(POINTER(IpcCtx))]),
    "kez_ipc_send": (_status, [POINTER(IpcCtx), u8p, c_uint32]),
    "kez_ipc_receive": (_status, [POINTER(IpcCtx), c_uint32, _cursor, POINTER(c_int32)]),
    "kez_linux_ipc_close": (_status, [POINTER(POINTER(IpcCtx))]),
    "kez_linux_ipc_send": (_status, [POINTER(IpcCtx), u8p, c_uint32]),
    "kez_linux_ipc_receive": (_status, [POINTER(IpcCtx), c_uint32, _cursor, POINTER(c_int32)]),
    "get_sock_id": (c_char_p, []),
    "set_sock_id": (None, [c_char_p]),
}
for _pair in ("kezc", "kezm", "kezd"):
    _PROTOTYPES[f"set_{_pair}_ipc_protocol"] = (None, [c_uint32])
    _PROTOTYPES[f"get_{_pair}_ipc_protocol"] = (c_uint32, [])
    _PROTOTYPES[f"set_kez_ipc_{_pair}_addr"] = (None, [c_uint32])
    _PROTOTYPES[f"get_kez_ipc_{_pair}_addr"] = (c_uint32, [])
    _PROTOTYPES[f"set_kez_ipc_{_pair}_port"] = (None, [c_uint16])
    _PROTOTYPES[f"get_kez_ipc_{_pair}_port"] = (c_uint16, [])

for _name, (_restype, _argtypes) in _PROTOTYPES.items():
    _fn = getattr(lib, _name)
    _fn.restype = _restype
    _fn.argtypes = _argtypes

# kez_free_z again, for a block the package holds by its address (a
# c_void_p): its own function object, so that the typed one stays as it is.
free_z = lib["kez_free_z"]
free_z.restype = c_uint32
free_z.argtypes = [POINTER(c_void_p), POINTER(c_uint32)]

# kez_platform_debug is variadic: called with the fixed format "%s\n" and one
# string, so no caller's text is ever read as a format.
lib.kez_platform_debug.restype = c_int

ipc_vec = c_void_p.in_dll(lib, "kez_ipc_vec")
mem_vec = c_void_p.in_dll(lib, "kez_mem_vec")

_registered = False


def register() -> None:
    """Registers the library's Linux memory and IPC operations, once.

    A vector that the process registered already (a C part of the same
    process) is left as it is.
    """
    global _registered
    if _registered:
        return
    if not mem_vec.value:
        lib.kez_register_mem_cb(_addr("kez_linux_mem_alloc"), _addr("kez_linux_mem_free"))
    if not ipc_vec.value:
        ops = ("init", "cleanup", "open", "close", "send", "receive")
        st = lib.kez_register_ipc_cb(*(_addr(f"kez_linux_ipc_{op}") for op in ops))
        if st != 1:
            from .status import Error

            raise Error.of(st, "registering the IPC operations")
    _registered = True


def _addr(name: str) -> int:
    value = ctypes.cast(getattr(lib, name), c_void_p).value
    assert value is not None
    return value


def text(raw: bytes | None) -> str:
    """A C string the library returned, as str."""
    return (raw or b"").decode("utf-8", "replace")


__all__ = ["IpcCtx", "IpcMsg", "Owned", "facts", "free_z", "lib", "libc", "register", "text", "u8p"]
