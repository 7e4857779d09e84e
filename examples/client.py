#!/usr/bin/env python3
"""A KEZC client: sends a request of two elements, prints the reply's elements.

usage: client.py [PORT]   (with a PORT: over TCP to 127.0.0.1:PORT)
"""
import sys

import kez

kez.set_debug_level("KEZC_DBG_INFO_ALL")
tcp = {"protocol": kez.PROTO_TCP, "port": int(sys.argv[1])} if len(sys.argv) > 1 else {}
try:
    with kez.Connection.open(kez.KEZC_TO_KEZS_SYNC, "example", **tcp) as conn:
        conn.send(kez.Builder().put_uint32(1, 42).put_bytes(2, b"hello"))
        with conn.receive(timeout=5) as reply:  # wiped when done
            for e in reply:
                print(f"tag {e.tag}: {e.number}" if e.is_number else f"tag {e.tag}: {len(e.value)} bytes")
except kez.Error as e:
    sys.exit(f"exchange: {e}")
