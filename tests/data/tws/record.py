#!/usr/bin/env python3
"""Records a TWS API conversation with tws-sim, as a fixture for the replay tests.

Starts `tws-sim --scenario SCENARIO --record OUT` (the simulator writes every
message it receives and every write it makes, as JSON lines
{"conn": N, "from": "client"|"server", "hex": ...}, in the order they happened),
runs COMMAND against it, and stops the simulator. In COMMAND, @PORT@ stands for
the simulator's port and @CONFIG@ for a zelkora.toml that points the IBKR
connector at it (with `[account] id` set when --account is given).

    tests/data/tws/record.py --scenario SCENARIO --out FILE [--account ID] [--allow-live] -- COMMAND...

The first line of the fixture says how it was made ({"recorded": {"scenario",
"account", "allow_live", "command"}}), so that it can be made again, from the
source folder with a build in build/:

    tests/data/tws/record.py --again FILE

(bench_tws_snapshot, the client of demo-snapshot.jsonl and client-snapshot.jsonl,
is built in build-bench/, configured with -DZELKORA_BENCH=ON; give that tree's
tws-sim with --sim build-bench/bin/tws-sim when the main build has none.)
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scenario", help="a scenario file, or the scenario's JSON text")
    parser.add_argument("--out")
    parser.add_argument("--account")
    parser.add_argument("--allow-live", action="store_true")
    parser.add_argument("--again", metavar="FILE", help="record FILE again the way it was recorded")
    parser.add_argument("--sim", default=os.path.join("build", "bin", "tws-sim"))
    parser.add_argument("command", nargs="*")
    args = parser.parse_args()

    if args.again:
        with open(args.again) as f:
            how = json.loads(f.readline())["recorded"]
        out, scenario, account, allow_live, command = (
            args.again, how["scenario"], how.get("account"), how.get("allow_live", False), how["command"])
    else:
        if not (args.scenario and args.out and args.command):
            parser.error("--scenario, --out and a COMMAND are needed")
        scenario = args.scenario
        if os.path.exists(scenario):
            with open(scenario) as f:
                scenario = f.read()
        scenario = json.loads(scenario)
        out, account, allow_live, command = args.out, args.account, args.allow_live, args.command

    out = os.path.abspath(out)
    with tempfile.TemporaryDirectory() as home:
        scenario_file = os.path.join(home, "scenario.json")
        with open(scenario_file, "w") as f:
            json.dump(scenario, f)
        recording = os.path.join(home, "recording.jsonl")
        sim = subprocess.Popen([args.sim, "--scenario", scenario_file, "--record", recording],
                               stdout=subprocess.PIPE, text=True)
        try:
            port = sim.stdout.readline().strip().rsplit(":", 1)[1]
            config = os.path.join(home, "zelkora.toml")
            with open(config, "w") as f:
                f.write('[broker]\nbroker_type = "ibkr"\nbase_url = "http://tws.invalid"\n'
                        f'gateway_address = "127.0.0.1:{port}"\n')
                f.write("\n[account]\n")
                if account:
                    f.write(f'id = "{account}"\n')
                f.write(f"allow_live = {'true' if allow_live else 'false'}\n")
            run = [a.replace("@PORT@", port).replace("@CONFIG@", config) for a in command]
            env = dict(os.environ, HOME=home)
            env.pop("ZELKORA_DEBUG", None)
            status = subprocess.run(run, env=env).returncode
        finally:
            sim.terminate()
            sim.wait()
        how = {"scenario": scenario, "account": account, "allow_live": allow_live, "command": command}
        with open(recording) as f:
            lines = f.read()
        with open(out, "w") as f:
            f.write(json.dumps({"recorded": how}) + "\n" + lines)
    print(f"{out}: command exited {status}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
