#!/usr/bin/env python3
"""A KEZS service: listens where KEZC clients connect (type 1, or TCP on
request), prints each request's elements, replies, and goes back to
listening when a client goes away.

usage: service.py [--tcp PORT] [--count N]   (N: stop after N clients)
"""
import argparse
import signal

import kez


def serve(conn: kez.Connection) -> None:
    """One client: requests and replies until it goes away."""
    while True:
        try:
            request = conn.receive(timeout=30)
        except kez.Error as e:  # gone, silent or damaged: done
            print(f"client done: {e.name}", flush=True)
            return
        with request:  # wiped when done
            print(f"request of {len(request)} bytes:")
            count = 0
            try:
                for e in request:
                    print(f"  tag {e.tag}: {e.number}" if e.is_number else f"  tag {e.tag}: {len(e.value)} bytes")
                    count += 1
            except kez.DamagedMessage as e:
                print(f"  {e}")
        try:
            conn.send(kez.Builder().put_uint32(0x101, kez.KEZ_SUCCESS).put_uint32(0x102, count))
            print("reply: KEZ_SUCCESS", flush=True)
        except kez.Error as e:  # a client that does not read its replies: done
            print(f"reply: {e.name}", flush=True)
            return


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--tcp", type=int, metavar="PORT")
    parser.add_argument("--count", type=int, default=-1)
    args = parser.parse_args()
    kez.set_debug_level("KEZS_DBG_INFO_ALL")
    signal.signal(signal.SIGTERM, signal.default_int_handler)  # stop as on Ctrl-C
    tcp = {"protocol": kez.PROTO_TCP, "address": "127.0.0.1", "port": args.tcp} if args.tcp else {}
    with kez.Listener(kez.KEZC_TO_KEZS_SYNC, **tcp) as listener:  # removes its path when done
        print(f"listening at {listener.path or '127.0.0.1'}", flush=True)
        count = args.count
        try:
            while count != 0:
                try:
                    conn = listener.accept(timeout=60)
                except kez.Timeout:
                    continue
                with conn:
                    serve(conn)
                count -= 1 if count > 0 else 0
        except KeyboardInterrupt:
            pass


main()
