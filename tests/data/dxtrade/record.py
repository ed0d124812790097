#!/usr/bin/env python3
"""Records what dxtrade-sim's push socket sends, as a fixture for the replay tests.

Starts `dxtrade-sim --scenario SCENARIO --record OUT` (one JSON line per
WebSocket message the push sockets send, {"conn", "opcode", "body"}), logs in
and holds the push socket open for MS milliseconds with record-push.js, and
stops the simulator. From the source folder, with a build in build/ and the
interop node modules installed:

    tests/data/dxtrade/record.py --scenario sim/dxtrade/demo-scenario.json \\
        --user demo.trader --password paper-only-pw --out tests/data/dxtrade/demo-push.jsonl
"""
import argparse
import os
import subprocess
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--ms", default="1500")
    parser.add_argument("--sim", default=os.path.join("build", "bin", "dxtrade-sim"))
    args = parser.parse_args()

    here = os.path.dirname(os.path.abspath(__file__))
    modules = os.path.join(here, "..", "..", "interop", "atmosphere", "node_modules")
    sim = subprocess.Popen([args.sim, "--scenario", args.scenario, "--record", args.out],
                           stdout=subprocess.PIPE, text=True)
    try:
        address = sim.stdout.readline().strip().split(" ", 1)[1]
        client = subprocess.run(["node", os.path.join(here, "record-push.js"), "--url", f"http://{address}",
                                 "--user", args.user, "--password", args.password, "--ms", args.ms],
                                env=dict(os.environ, NODE_PATH=modules), stdout=subprocess.DEVNULL)
    finally:
        sim.terminate()
        sim.wait()
    return client.returncode


if __name__ == "__main__":
    sys.exit(main())
