"""kez: the stack's library for Python scripts, on the installed libkez.so.1.

Statuses raise :class:`Error` and its subclasses (:class:`Timeout`,
:class:`Closed` and :class:`Refused`, :class:`InvalidArgument` and
:class:`Released`, :class:`NoResources`, :class:`DamagedMessage`);
:class:`Builder` and :class:`Reader` build and read TLV messages through
the library's codec; :class:`Connection` and :class:`Listener` exchange
them by the library's transport, the package reading and writing the
frames itself (or through the C interface, with ``c_interface=True``);
kez.aio does the same in asyncio, with services that check their peers;
kez.frame holds the frame's limits, checksum and bound; kez.tls makes TLS
contexts as the C++ layer does, with its key log and certificate rules
(import it by name: ``import kez.tls``); :class:`Handler`
posts Python log records through the library's log sink. The status codes
and the debug words are attributes by name (``kez.KEZ_ERROR_IPC_TIMEOUT``,
``kez.KEZS_DBG_INFO_ALL``), as kez.h defines them. The manual page
kez-python(3) is written from these docstrings.
"""

from __future__ import annotations

from ._lib import facts as _lib_facts

from . import frame
from .ipc import (
    MAX_TIMEOUT,
    PROTO_LOCAL,
    PROTO_TCP,
    Connection,
    IpcType,
    Listener,
    Message,
    local_path,
)
from .log import (
    DEBUG_LEVELS,
    Handler,
    clear_debug_level,
    debug_level,
    get_debug_level,
    level_bit,
    set_debug_level,
    set_program_name,
)
from .status import (
    STATUS_CODES,
    Closed,
    DamagedMessage,
    Error,
    InvalidArgument,
    NoResources,
    Refused,
    Released,
    Timeout,
    check,
    status_name,
    success,
)
from .tlv import Builder, Element, Reader

# The status codes by name (kez.KEZ_ERROR_IPC_TIMEOUT) and the debug words
# (kez.KEZS_DBG_INFO_ALL), declared in the module the build writes from kez.h,
# where type checkers read them; read from kez.h itself without it.
try:
    from ._facts import *  # noqa: F401,F403
except ImportError:
    globals().update({k: v for k, v in vars(_lib_facts).items() if k.startswith(("KEZ_", "KEZC_", "KEZS_",
                                                                                 "KEZM_", "KEZD_"))})
globals().update({t.name: t for t in IpcType})


def __getattr__(name: str) -> int:
    """The status codes and IPC types stand in the module by name; this says
    so to type checkers, and refuses any other name."""
    raise AttributeError(f"module 'kez' has no attribute {name!r}")


# The library's version, as kez.h keeps it (the suite checks that they agree).
__version__ = "1.0.0"
__all__ = [
    "MAX_TIMEOUT", "PROTO_LOCAL", "PROTO_TCP", "Builder", "Closed", "Connection", "DEBUG_LEVELS",
    "DamagedMessage", "Element", "Error", "Handler", "InvalidArgument", "IpcType", "Listener",
    "Message", "NoResources", "Reader", "Refused", "Released", "frame", "STATUS_CODES", "Timeout", "check", "clear_debug_level",
    "debug_level", "get_debug_level", "level_bit", "local_path", "set_debug_level", "set_program_name",
    "status_name", "success",
]
