#!/usr/bin/env python3
"""A KEZS service on asyncio: serves every KEZC client at once, prints each
request's elements with the client's credentials, and replies with a status
and the number of elements. Root and this process's user may connect (the
socket file is made 0600; over TCP, anyone who reaches the port); started
by a socket unit it serves the socket it
is handed.

usage: aio_service.py [--tcp PORT] [--count N]   (N: stop after N clients)
"""
import argparse
import asyncio
import signal

import kez
import kez.aio


async def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--tcp", type=int, metavar="PORT")
    parser.add_argument("--count", type=int, default=0)
    args = parser.parse_args()
    kez.set_debug_level("KEZS_DBG_INFO_ALL")
    done = asyncio.Event()
    clients = 0

    async def on_request(session: kez.aio.Session, request: kez.Message) -> None:
        print(f"request of {len(request)} bytes from {session.peer}:")
        count = 0
        try:
            for e in request:
                print(f"  tag {e.tag}: {e.number}" if e.is_number else f"  tag {e.tag}: {len(e.value)} bytes")
                count += 1
        except kez.DamagedMessage as e:
            print(f"  {e}")
        await session.send(kez.Builder().put_uint32(0x101, kez.KEZ_SUCCESS).put_uint32(0x102, count))
        print("reply: queued", flush=True)

    def on_close(session: kez.aio.Session) -> None:
        nonlocal clients
        clients += 1
        print("client done", flush=True)
        if clients == args.count:
            done.set()

    # Over TCP every peer is admitted: TCP carries no credentials.
    tcp = {"protocol": kez.PROTO_TCP, "address": "127.0.0.1", "port": args.tcp,
           "admission": kez.aio.Admission.any()} if args.tcp else {}
    server = await kez.aio.start_server(on_request, kez.KEZC_TO_KEZS_SYNC, on_close=on_close, **tcp)
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, done.set)
    async with server:  # removes its socket file when done
        print(f"listening at {server.paths[0] if server.paths else '127.0.0.1'}", flush=True)
        await done.wait()


asyncio.run(main())
