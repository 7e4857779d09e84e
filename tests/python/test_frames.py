"""The package's own frames: read and written by the transport's rules
against raw peers that this file writes by hand (struct and sum(), not the
package), the C interface's path beside them, the checksum, the bounds."""
import os
import socket
import struct
import threading
import time

import pytest

import kez
from kez import frame

PATH = "/var/run/kezs_client_listener_id"


def raw_frame(payload: bytes, checksum_offset: int = 0) -> bytes:
    """A frame as a peer writes it: length, payload, checksum (plus an offset
    to make it wrong)."""
    return struct.pack(">I", len(payload)) + payload + bytes([(~sum(payload) + checksum_offset) & 0xFF])


def message_of(size: int) -> bytes:
    """Elements of |size| bytes in all (at least 8): one data element."""
    return struct.pack(">II", 9, size - 8) + (bytes(range(256)) * (size // 256 + 1))[: size - 8]


def read_raw(sock: socket.socket) -> bytes:
    """One frame's payload read by the raw peer, its checksum checked."""
    head = recv_exactly(sock, 4)
    (size,) = struct.unpack(">I", head)
    body = recv_exactly(sock, size + 1)
    assert (~sum(body[:size])) & 0xFF == body[size]
    return body[:size]


def recv_exactly(sock: socket.socket, count: int) -> bytes:
    out = bytearray()
    while len(out) < count:
        chunk = sock.recv(count - len(out))
        assert chunk, "the connection ended"
        out += chunk
    return bytes(out)


@pytest.fixture
def pair():
    """A raw peer connected to a Connection of the package (accepted)."""
    made = []

    def make(c_interface: bool = False):
        listener = kez.Listener(1, suffix=f"pair{len(made)}")
        raw = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        raw.connect(listener.path)
        raw.settimeout(20)
        served = listener.accept(timeout=5, c_interface=c_interface)
        made.append((listener, raw, served))
        return raw, served

    yield make
    for listener, raw, served in made:
        served.close()
        raw.close()
        listener.close()


GOOD = message_of(40)

# Frames as a raw peer writes them, one case a row, in the shape of the C++
# server's table: what receive hands out, how many frames it refuses whole,
# and whether the connection is cut.
FRAME_CASES = [
    # name, stream, byte by byte, messages, refused, cut
    ("three frames in one write", raw_frame(GOOD) * 3, False, 3, 0, False),
    ("a frame a byte at a time", raw_frame(GOOD), True, 1, 0, False),
    ("the smallest and the largest payload",
     raw_frame(message_of(8)) + raw_frame(message_of(frame.MAX_PAYLOAD)), False, 2, 0, False),
    ("lengths 0 and 4, read whole, then a good frame",
     raw_frame(b"") + raw_frame(b"\1\2\3\4") + raw_frame(GOOD), False, 1, 2, False),
    ("a wrong checksum, then a good frame", raw_frame(GOOD, 1) + raw_frame(GOOD), False, 1, 1, False),
    ("a length above the largest", raw_frame(GOOD) + bytes([0x00, 0x10, 0x05, 0x01, 7, 7]), False, 1, 0, True),
]


@pytest.mark.parametrize("name, stream, byte_by_byte, messages, refused, cut", FRAME_CASES,
                         ids=[c[0] for c in FRAME_CASES])
def test_reads_frames_by_the_readers_rules(pair, name, stream, byte_by_byte, messages, refused, cut):
    raw, served = pair()

    def write():
        if byte_by_byte:
            for b in stream:
                raw.sendall(bytes([b]))
                time.sleep(0.001)
        else:
            raw.sendall(stream)

    writer = threading.Thread(target=write)
    writer.start()
    got, refusals = [], 0
    while len(got) < messages:
        try:
            with served.receive(timeout=10) as m:
                got.append(bytes(m))
        except kez.Refused as e:  # read whole, the stream in step
            assert e.why in ("length below 5", "wrong checksum") and e.name == "KEZ_ERROR_IPC_CLOSED"
            refusals += 1
            assert refusals <= refused
    writer.join()
    assert all(m[:4] == struct.pack(">I", 9) for m in got)
    assert refusals == refused
    if cut:
        with pytest.raises(kez.Closed) as e:
            served.receive(timeout=5)
        assert not isinstance(e.value, kez.Refused)
        assert raw.recv(1) == b""  # shut by the reader
        with pytest.raises(kez.Closed):
            served.receive(timeout=5)
    else:
        raw.sendall(raw_frame(GOOD))  # still in step
        with served.receive(timeout=5) as m:
            assert bytes(m) == GOOD


@pytest.mark.parametrize("c_interface", [False, True], ids=["own frames", "C interface"])
def test_the_two_paths_give_the_same_messages_and_statuses(pair, c_interface):
    raw, served = pair(c_interface)
    assert served.reads_itself is not c_interface
    raw.sendall(raw_frame(GOOD) + raw_frame(GOOD, 1))
    with served.receive(timeout=5) as m:
        assert bytes(m) == GOOD and len(m) == len(GOOD)
        assert [(e.tag, len(e.value)) for e in m] == [(9, 32)]
    with pytest.raises(kez.Closed):
        served.receive(timeout=5)
    served.send(kez.Builder().put_uint32(1, 7))
    served.send(GOOD)
    assert read_raw(raw) == bytes(kez.Builder().put_uint32(1, 7))
    assert read_raw(raw) == GOOD
    with pytest.raises(kez.Timeout):
        served.receive(timeout=0.1)
    raw.close()
    with pytest.raises(kez.Closed):
        served.receive(timeout=5)


def test_the_own_path_writes_the_records_the_library_writes(pair, log_queue):
    """The same bytes give the same records on both paths."""
    kez.set_debug_level("KEZS_DBG_ALL")
    texts = []
    for c_interface in (True, False):
        raw, served = pair(c_interface)
        raw.sendall(raw_frame(GOOD) + raw_frame(GOOD, 1))
        served.receive(timeout=5).release()
        with pytest.raises(kez.Closed):
            served.receive(timeout=5)
        with pytest.raises(kez.Timeout):
            served.receive(timeout=0.05)
        texts.append([r["text"] for r in log_queue()])
    assert texts[0] == texts[1] == [
        "Received 45 bytes sync KEZC to KEZS:",
        "Invalid KEZ Message checksum.",
        "KEZS closed the socket without responding",
        "Didn't receive anything. : KEZ_ERROR_IPC_CLOSED. finding messages from queue ..",
        "IPC message dequeue error:KEZ_ERROR_NO_RESOURCES",
        "Timeout after 50ms on read from KEZS",
        "Didn't receive anything. : KEZ_ERROR_IPC_TIMEOUT. finding messages from queue ..",
        "IPC message dequeue error:KEZ_ERROR_NO_RESOURCES",
    ]


def test_a_short_time_out_returns_in_time_and_keeps_the_frame(pair):
    raw, served = pair()
    whole = raw_frame(message_of(100))
    raw.sendall(whole[:20])
    for timeout in (0, 0.2):
        start = time.monotonic()
        with pytest.raises(kez.Timeout):
            served.receive(timeout=timeout)
        assert time.monotonic() - start < timeout + 0.1
    raw.sendall(whole[20:])
    with served.receive(timeout=5) as m:
        assert bytes(m) == message_of(100)


# A frame whose bytes keep moving is read whole however long it takes within
# stall + size / MIN_RATE; one that stops for the stall, or that moves too
# slowly on average, is cut. The stall is shortened for the test.
TRICKLE_CASES = [
    # name, payload size, piece, pause between pieces (s), stop after (bytes), whole
    ("30 KB at 22 KB/s, 1000 bytes every 45 ms", 30000, 1000, 0.045, None, True),
    ("30 KB at 10 KB/s: past stall + size / rate", 30000, 1000, 0.1, None, False),
    ("10 bytes, then nothing", 30000, 10, 0.0, 10, False),
]


@pytest.mark.parametrize("name, size, piece, pause, stop, whole", TRICKLE_CASES, ids=[c[0] for c in TRICKLE_CASES])
def test_the_frame_bound_counts_progress(pair, name, size, piece, pause, stop, whole):
    raw, served = pair()
    served.set_frame_stall(1.0)
    data = raw_frame(message_of(size))
    bound = frame.total_bound(len(data), 1.0)
    done = threading.Event()

    def trickle():
        for at in range(0, len(data) if stop is None else stop, piece):
            if done.is_set():
                return
            try:
                raw.sendall(data[at:at + piece])
            except OSError:
                return
            time.sleep(pause)

    writer = threading.Thread(target=trickle)
    start = time.monotonic()
    writer.start()
    try:
        if whole:
            while True:  # short receives, as a polling service makes them
                try:
                    with served.receive(timeout=0.2) as m:
                        assert bytes(m) == message_of(size)
                    break
                except kez.Timeout:
                    assert time.monotonic() - start < bound
        else:
            with pytest.raises(kez.Closed):
                while True:
                    try:
                        served.receive(timeout=0.2)
                    except kez.Timeout:
                        assert time.monotonic() - start < bound + 0.5
            took = time.monotonic() - start
            assert took < bound + 0.5
            if stop is not None:
                assert 0.9 < took < 1.6  # the stall after the last byte
    finally:
        done.set()
        writer.join()


def test_a_send_to_a_slow_reader_completes_and_to_a_stalled_one_is_cut(pair):
    raw, served = pair()
    served.set_frame_stall(0.5)
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    big = message_of(300000)
    got = bytearray()

    def slow_reader():
        while len(got) < len(big) + 5:
            got.extend(raw.recv(4096))
            time.sleep(0.002)

    reader = threading.Thread(target=slow_reader)
    reader.start()
    served.send(big)  # takes longer than the stall, but keeps moving
    reader.join()
    assert bytes(got) == raw_frame(big)
    # Nobody reads: the socket's buffers fill, and the send that finds no
    # room is cut at the stall.
    assert send_until_refused(served) < 0.5 + 0.5


def send_until_refused(conn, tries=16):
    """Sends largest frames until one fails; how long the failing one took."""
    for _ in range(tries):
        start = time.monotonic()
        try:
            conn.send(message_of(frame.MAX_PAYLOAD))
        except kez.Error as e:
            assert e.name == "KEZ_ERROR_PLATFORM_FAILURE"
            return time.monotonic() - start
    pytest.fail(f"{tries} frames of the largest payload went to a peer that never reads")


# A byte sent out of band shows as input that no plain read takes.
OOB_CASES = [
    ("alone", 0),
    ("inside a frame", 10),
    ("before a good frame", -1),
]


@pytest.mark.parametrize("name, at", OOB_CASES, ids=[c[0] for c in OOB_CASES])
def test_an_out_of_band_byte_holds_no_receive(pair, name, at):
    raw, served = pair()
    whole = raw_frame(GOOD)
    if at > 0:
        raw.sendall(whole[:at])
    raw.send(b"!", socket.MSG_OOB)
    start = time.monotonic()
    if at == -1:
        raw.sendall(whole)
        with served.receive(timeout=2) as m:
            assert bytes(m) == GOOD
        return
    with pytest.raises(kez.Timeout):
        served.receive(timeout=0.3)
    assert time.monotonic() - start < 1
    raw.sendall(whole[max(at, 0):])
    with served.receive(timeout=2) as m:
        assert bytes(m) == GOOD


@pytest.mark.parametrize("size", [0, 1, 255, 256, 257, 4096, 65537, frame.MAX_PAYLOAD])
def test_the_checksum_is_the_byte_sum_complemented(size):
    for data in (os.urandom(size), b"\xff" * size):
        assert frame.checksum(data) == (~sum(data)) & 0xFF == frame.checksum_plain(data)
    assert frame.checksum(b"abc") == 0xD9 and frame.checksum(b"") == 0xFF


def test_the_frame_bound_is_the_headers_rule():
    assert frame.total_bound(frame.MAX_PAYLOAD + 5) == pytest.approx(10 + (0x100500 + 5) / 32768)
    b = frame.Bound(100.0, 10.0)
    b.size = 1 << 20
    assert b.deadline() == 110.0
    b.moved(109.0)
    assert b.deadline() == 119.0  # 10 s without progress
    b.moved(139.0)
    assert b.deadline() == pytest.approx(100 + 10 + (1 << 20) / 32768)  # stall + size / rate


def test_sends_refuse_what_no_receiver_accepts(pair):
    raw, served = pair()
    for size in (0, 4, frame.MAX_PAYLOAD + 1):
        with pytest.raises(kez.InvalidArgument):
            served.send(bytes(size))
    raw.setblocking(False)
    with pytest.raises(BlockingIOError):
        raw.recv(1)  # nothing was written


def test_a_cut_frame_shuts_the_sending_direction(pair):
    raw, served = pair()
    served.set_frame_stall(0.2)
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    send_until_refused(served)
    raw.settimeout(5)
    seen = 0
    while True:
        chunk = raw.recv(1 << 16)
        if not chunk:
            break
        seen += len(chunk)
    assert seen % (frame.MAX_PAYLOAD + 5) != 0  # whole frames and part of one, then the end


def test_the_longest_time_out_waits_and_returns_with_the_frame(pair):
    """MAX_TIMEOUT (about 49 days) is longer than one poll can wait."""
    raw, served = pair()
    timer = threading.Timer(0.1, raw.sendall, (raw_frame(GOOD),))
    timer.start()
    with served.receive(timeout=kez.MAX_TIMEOUT) as m:
        assert bytes(m) == GOOD
    timer.join()


def test_no_memory_for_a_frame_cuts_the_connection_with_the_readers_record(pair, monkeypatch, log_queue):
    """The payload's block comes from the C heap (calloc, so that the
    library's kez_free_z wipes and frees it); when none is left the frame
    cannot be read past, as the C reader's table says."""
    kez.set_debug_level("KEZS_DBG_ERR_ALL")
    raw, served = pair()

    class NoHeap:
        @staticmethod
        def calloc(count, size):
            return None

    monkeypatch.setattr(kez.ipc, "libc", NoHeap)
    raw.sendall(raw_frame(GOOD))
    with pytest.raises(kez.Closed) as e:
        served.receive(timeout=5)
    assert not isinstance(e.value, kez.Refused)
    monkeypatch.undo()
    assert raw.recv(1) == b""  # cut: the stream is out of step
    texts = [r["text"] for r in log_queue()]
    assert texts[:2] == ["Unable to allocate memory for ipc read.", "KEZS closed the socket without responding"]


def test_bytes_read_past_a_frame_wait_for_the_next_receive_and_are_wiped(pair):
    """A read takes as much as has come: a frame, and the start of the next,
    which the next receive goes on with; the read buffer holds no message
    byte once its bytes were taken."""
    raw, served = pair()
    second = raw_frame(message_of(60))
    raw.sendall(raw_frame(GOOD) + second[:10])
    time.sleep(0.05)
    with served.receive(timeout=5) as m:
        assert bytes(m) == GOOD
    with pytest.raises(kez.Timeout):
        served.receive(timeout=0.1)
    raw.sendall(second[10:])
    with served.receive(timeout=5) as m:
        assert bytes(m) == message_of(60)
    assert not any(served._scratch_view)


def test_a_signal_during_the_first_wait_neither_ends_nor_stretches_it(pair):
    import signal

    raw, served = pair()
    seen = []
    old = signal.signal(signal.SIGALRM, lambda *_: seen.append(time.monotonic()))
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.1)
        start = time.monotonic()
        with pytest.raises(kez.Timeout):
            served.receive(timeout=0.4)
        took = time.monotonic() - start
        assert seen and 0.38 < took < 0.4 + 0.15
        signal.setitimer(signal.ITIMER_REAL, 0.1)
        threading.Timer(0.2, raw.sendall, (raw_frame(GOOD),)).start()
        with served.receive(timeout=5) as m:
            assert bytes(m) == GOOD and len(seen) == 2
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
