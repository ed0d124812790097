#!/usr/bin/env python3
"""Records a TWS API conversation, as a fixture for the replay tests.

Listens on a local port, forwards one client connection to a running gateway
(tws-sim, TWS or IB Gateway) and writes the conversation as JSON lines:
{"from": "client", "hex": ...} for each message the client sent (the "API\\0"
prefix belongs to the first) and {"from": "server", "hex": ...} for the bytes
the gateway sent, in the order they came.

    tests/data/tws/record.py --gateway-port P --port L > FILE
    (then point the client at 127.0.0.1:L)

demo-snapshot.jsonl is bench_tws_snapshot (connect, open orders, positions)
against `build/bin/tws-sim --scenario sim/tws/demo-scenario.json`;
client-snapshot.jsonl is the same client against
`build/bin/tws-sim --scenario tests/data/tws/client.json`.
"""
import argparse
import json
import select
import socket
import struct
import sys


def client_messages(buffer, first):
    """Splits whole client messages off the front of buffer."""
    out = []
    while True:
        start = 4 if first and buffer.startswith(b"API\0") else 0
        if len(buffer) < start + 4:
            break
        (length,) = struct.unpack(">I", buffer[start:start + 4])
        end = start + 4 + length
        if len(buffer) < end:
            break
        out.append(buffer[:end])
        buffer = buffer[end:]
        first = False
    return out, buffer, first


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gateway-port", type=int, required=True)
    parser.add_argument("--port", type=int, required=True)
    args = parser.parse_args()

    listener = socket.create_server(("127.0.0.1", args.port))
    client, _ = listener.accept()
    gateway = socket.create_connection(("127.0.0.1", args.gateway_port))
    pending, first = b"", True
    while True:
        readable, _, _ = select.select([client, gateway], [], [])
        if client in readable:
            data = client.recv(65536)
            if not data:
                break
            gateway.sendall(data)
            messages, pending, first = client_messages(pending + data, first)
            for m in messages:
                print(json.dumps({"from": "client", "hex": m.hex()}), flush=True)
        if gateway in readable:
            data = gateway.recv(65536)
            if not data:
                break
            client.sendall(data)
            print(json.dumps({"from": "server", "hex": data.hex()}), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
