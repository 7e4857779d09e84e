"""Status codes: their names from the library, and the exceptions they raise."""

from __future__ import annotations

from typing import Any, Callable, Dict, Tuple

from ._lib import facts, lib, text


def status_name(code: int) -> str:
    """The name of |code| as kez_status_string gives it ("KEZ_ERROR_TLV").

    A value that is no status code gives the library's "ERROR: no string
    defined for this error"; |code| is taken modulo 2**32.
    """
    return text(lib.kez_status_string(code & 0xFFFFFFFF))


def success(code: int) -> bool:
    """True for KEZ_SUCCESS and KEZ_SUCCESS_IN_PROCESS."""
    return bool(lib.kez_success(code & 0xFFFFFFFF))


#: Every status code by name, in the order of kez.h's KEZ_STATUS_MAP (the
#: one list of them; the suite checks each against kez_status_string).
STATUS_CODES: Dict[str, int] = dict(facts.STATUS_ROWS)


class Error(Exception):
    """A status code of the library that is not success.

    ``code`` is the number, ``name`` its name from kez_status_string; the
    message says what was being done. Subclasses stand for the statuses a
    script handles: :class:`Timeout`, :class:`Closed`, :class:`InvalidArgument`,
    :class:`NoResources`, each made with the message alone (``Timeout("no
    reply")``); every other code raises Error itself.
    """

    code: int
    name: str

    def __init__(self, code: int, what: str = "") -> None:
        self.code = code
        self.name = status_name(code)
        self.what = what
        super().__init__(f"{what}: {self.name} (0x{code:x})" if what else f"{self.name} (0x{code:x})")

    def __reduce__(self) -> Tuple[object, Tuple[Any, ...]]:
        return (Error.of, (self.code, self.what))

    @staticmethod
    def of(code: int, what: str = "") -> "Error":
        """The exception of |code|: the subclass that stands for it, or Error."""
        cls = _BY_CODE.get(code)
        return cls(what) if cls is not None else Error(code, what)


class Timeout(Error, TimeoutError):
    """KEZ_ERROR_IPC_TIMEOUT: nothing arrived in time (also a TimeoutError)."""

    def __init__(self, what: str = "", code: int = STATUS_CODES["KEZ_ERROR_IPC_TIMEOUT"]) -> None:
        Error.__init__(self, code, what)


class Closed(Error, ConnectionError):
    """KEZ_ERROR_IPC_CLOSED: the peer went away, refused, or sent a refused frame."""

    def __init__(self, what: str = "", code: int = STATUS_CODES["KEZ_ERROR_IPC_CLOSED"]) -> None:
        Error.__init__(self, code, what)


class Refused(Closed):
    """KEZ_ERROR_IPC_CLOSED for a frame read whole and refused (a length of 0
    to 4, or a wrong checksum), where the package reads the frames itself:
    the stream is still in step and the connection usable. ``why`` says
    which ("length below 5", "wrong checksum")."""

    def __init__(self, why: str = "") -> None:
        self.why = why
        Closed.__init__(self, f"receive: frame refused: {why}" if why else "receive: frame refused")

    def __reduce__(self) -> Tuple[object, Tuple[Any, ...]]:
        return (Refused, (self.why,))


class InvalidArgument(Error, ValueError):
    """KEZ_ERROR_INVALID_PARM: an argument the library, or this package, refuses."""

    def __init__(self, what: str = "", code: int = STATUS_CODES["KEZ_ERROR_INVALID_PARM"]) -> None:
        Error.__init__(self, code, what)


class Released(InvalidArgument):
    """KEZ_ERROR_INVALID_PARM for a misuse: an object used after its release
    or close (a Message, a Reader of it, a Builder, a Connection)."""


class NoResources(Error):
    """KEZ_ERROR_NO_RESOURCES: no memory, no socket, or a refused TCP connect."""

    def __init__(self, what: str = "", code: int = STATUS_CODES["KEZ_ERROR_NO_RESOURCES"]) -> None:
        Error.__init__(self, code, what)


class DamagedMessage(Error):
    """KEZ_ERROR_TLV: a message whose elements do not end where it ends.

    ``offset`` is where the damaged element begins, counted from the
    message's first byte.
    """

    def __init__(self, offset: int, what: str) -> None:
        self.offset = offset
        Error.__init__(self, STATUS_CODES["KEZ_ERROR_TLV"], f"at offset {offset}: {what}")

    def __reduce__(self) -> Tuple[object, Tuple[Any, ...]]:
        return (DamagedMessage, (self.offset, self.what))


# The exception of each status a script handles, made with the message alone.
_BY_CODE: Dict[int, Callable[[str], Error]] = {
    STATUS_CODES["KEZ_ERROR_IPC_TIMEOUT"]: Timeout,
    STATUS_CODES["KEZ_ERROR_IPC_CLOSED"]: Closed,
    STATUS_CODES["KEZ_ERROR_INVALID_PARM"]: InvalidArgument,
    STATUS_CODES["KEZ_ERROR_NO_RESOURCES"]: NoResources,
}


def check(code: int, what: str = "") -> None:
    """Raises the exception of |code| unless it is success."""
    if not success(code):
        raise Error.of(code, what)


__all__ = ["STATUS_CODES", "Closed", "DamagedMessage", "Error", "InvalidArgument", "NoResources", "Refused",
           "Released", "Timeout", "check", "status_name", "success"]
