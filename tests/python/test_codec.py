"""Builder and Reader: the bytes of a C program, the end of a message checked."""
import random
import struct
import subprocess

import pytest

import kez
from conftest import program

# Messages as lists of (kind, tag, value); kind is u8/u16/u32/u64/data.
TABLE = [
    [("u32", 7, 258)],
    [("u8", 0, 255), ("u16", 1, 0xFFFE), ("u64", 0xFFFFFFFF, 2**64 - 1)],
    [("data", 2, b"hello"), ("data", 3, b""), ("data", 4, b"\0a\0")],
    [("u32", 1, 42), ("data", 2, b"hello")],
    # 244 bytes used before the last element: the builder grows to 512.
    [("data", 9, bytes(range(224))), ("u32", 10, 1)],
    [("data", 5, bytes(1000)), ("data", 6, b"\xff" * 70000)],
    [("u16", 0x80000000, 0), ("u8", 1, 0)] * 40,
]


def build(message) -> kez.Builder:
    b = kez.Builder()
    for kind, tag, value in message:
        {"u8": b.put_uint8, "u16": b.put_uint16, "u32": b.put_uint32, "u64": b.put_uint64,
         "data": b.put_bytes}[kind](tag, value)
    return b


def c_builds(messages) -> list:
    """The same messages built by a C program through the library."""
    lines = []
    for message in messages:
        for kind, tag, value in message:
            shown = (value.hex() or "-") if kind == "data" else str(value)
            lines.append(f"{kind} {tag} {shown}\n")
        lines.append("\n")
    out = subprocess.run([program("build-messages")], input="".join(lines), capture_output=True,
                         text=True, check=True).stdout
    return [bytes.fromhex(line) for line in out.splitlines()]


def wire(message) -> bytes:
    """The elements as the wire carries them, written out by hand."""
    widths = {"u8": "B", "u16": "H", "u32": "I", "u64": "Q"}
    out = b""
    for kind, tag, value in message:
        body = value if kind == "data" else struct.pack(">" + widths[kind], value)
        out += struct.pack(">II", tag, len(body)) + body
    return out


def random_message(rng: random.Random):
    kinds = ["u8", "u16", "u32", "u64", "data"]
    message = []
    for _ in range(rng.randrange(0, 12)):
        kind = rng.choice(kinds)
        tag = rng.choice([0, 1, 0xFFFFFFFF, rng.getrandbits(32)])
        if kind == "data":
            value = rng.randbytes(rng.choice([0, 1, 5, rng.randrange(300)]))
        else:
            width = {"u8": 8, "u16": 16, "u32": 32, "u64": 64}[kind]
            value = rng.choice([0, 2**width - 1, rng.getrandbits(width)])
        message.append((kind, tag, value))
    return message


def test_builder_bytes_are_the_c_builders():
    rng = random.Random(27)
    messages = TABLE + [random_message(rng) for _ in range(3000)]
    expected = c_builds(messages)
    assert len(expected) == len(messages)
    for message, c_bytes in zip(messages, expected):
        built = build(message)
        assert bytes(built) == c_bytes == wire(message), message
        assert built.used == len(c_bytes) + 4


@pytest.mark.parametrize("used_before, grown", [(243, 256), (244, 512)])
def test_builder_grows_as_the_library_does(used_before, grown):
    b = kez.Builder(size=used_before + 11)
    b.put_bytes(1, bytes(used_before - 4 - 8))
    assert b.used == used_before
    b.put_uint32(2, 1)
    assert b.capacity == grown


@pytest.mark.parametrize("call, args", [
    ("put_uint8", (1, 256)),
    ("put_uint16", (1, -1)),
    ("put_uint32", (1, 2**32)),
    ("put_uint64", (1, 2**64)),
    ("put_uint32", (2**32, 0)),
    ("put_uint32", (-1, 0)),
])
def test_builder_refuses_what_does_not_fit_and_writes_nothing(call, args):
    b = kez.Builder().put_uint8(9, 9)
    before = bytes(b)
    with pytest.raises(kez.InvalidArgument) as e:
        getattr(b, call)(*args)
    assert isinstance(e.value, ValueError) and e.value.code == kez.KEZ_ERROR_INVALID_PARM
    assert bytes(b) == before


def test_released_builder_refuses_appends():
    b = kez.Builder().put_uint8(1, 1)
    b.release()
    b.release()
    with pytest.raises(kez.InvalidArgument):
        b.put_uint8(1, 1)
    # Every use after the release is the package's misuse error, not a
    # bare ValueError from ctypes.
    for use in (bytes, len, lambda b: b.used, lambda b: b.capacity, lambda b: b.view(), lambda b: b.buffer()):
        with pytest.raises(kez.Released) as e:
            use(b)
        assert e.value.code == kez.KEZ_ERROR_INVALID_PARM


@pytest.mark.parametrize("message", [10**9, 7, None, 3.5, object()], ids=["10**9", "7", "None", "3.5", "object"])
def test_a_reader_takes_bytes_like_messages_only(message):
    """No int is read as a count of zero bytes to allocate."""
    with pytest.raises(kez.InvalidArgument, match="is no message"):
        kez.Reader(message)


@pytest.mark.parametrize("message", TABLE[:5], ids=range(5))
def test_reader_over_every_cut(message):
    whole = wire(message)
    starts, at = [], 0
    for kind, tag, value in message:
        starts.append(at)
        at += len(wire([(kind, tag, value)]))
    elements = list(kez.Reader(whole))
    assert [(e.tag, e.offset) for e in elements] == [(t, s) for (_, t, _), s in zip(message, starts)]
    for cut in range(len(whole)):
        reader = kez.Reader(whole[:cut])
        if cut in starts:  # a boundary: the whole elements before it
            assert list(reader) == elements[: starts.index(cut)]
            continue
        got = []
        with pytest.raises(kez.DamagedMessage) as e:
            for element in reader:
                got.append(element)
        damaged = max(s for s in starts if s <= cut)
        assert e.value.offset == damaged and f"offset {damaged}" in str(e.value)
        assert e.value.code == kez.KEZ_ERROR_TLV
        assert got == elements[: starts.index(damaged)]
        assert reader.offset == damaged


def test_typed_reads_check_width_and_leave_the_element():
    reader = kez.Reader(wire([("u16", 3, 0xFFFE), ("u32", 7, 258), ("data", 2, b"ab"), ("u64", 8, 2**63)]))
    with pytest.raises(kez.InvalidArgument, match="offset 0: tag 3 holds 2 bytes"):
        reader.uint32()
    assert reader.offset == 0
    assert reader.uint16() == (3, 0xFFFE)
    assert reader.uint32() == (7, 258)
    assert reader.data() == (2, b"ab")
    assert reader.uint64() == (8, 2**63)
    assert reader.at_end()
    with pytest.raises(kez.DamagedMessage):
        reader.uint8()


@pytest.mark.parametrize("value, number", [
    (b"\xff", 255), (b"\xff\xfe", 0xFFFE), (b"\0\0\1\2", 258), (b"\x80" + bytes(7), 2**63),
])
def test_element_numbers(value, number):
    (element,) = kez.Reader(wire([("data", 1, value)]))
    assert element.is_number and element.number == number


def test_element_of_other_length_is_no_number():
    (element,) = kez.Reader(wire([("data", 1, b"abc")]))
    assert not element.is_number
    with pytest.raises(kez.InvalidArgument):
        element.number
