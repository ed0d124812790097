#!/usr/bin/env python3
"""Runs every benchmark of zelkora-cli and prints one table.

Called by scripts/bench inside a private D-Bus session with a throw-away HOME
and an unlocked keyring; standard library only.

  run_bench.py --bin DIR [--repeat N] [--version-runs N]
"""

import argparse
import copy
import datetime
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import zoneinfo

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# ---------------------------------------------------------------------------
# Protocol floors: the waits the commands cannot avoid, in seconds, taken from
# the fixed waits in the connectors and commands (core/src/dxtrade/session/streamer.cpp,
# core/src/dxtrade/session/connect.cpp, cli/src/history.cpp). They are computed rather
# than measured: a "do nothing" run would itself carry the process start, the
# login and the handshakes, which are exactly the overhead we want to see.
#
# DXtrade connect:
#   3 s   settle after the ACCOUNTS frame of the handshake; every read of
#         the phase is handed its deadline, so it ends there even on a quiet
#         server (the demo scenario rows below show that); these scenarios
#         still send a heartbeat every HEARTBEAT_MS, and the floor keeps the
#         HEARTBEAT_MS/2 it allowed for a frame read just past the deadline;
#   2 s   sleep after the account switch, then
#   2 s   drain, bounded the same way (+ HEARTBEAT_MS/2).
#   The configured account is the server's current one, so no second socket
#   (and no second 3 s settle); the scenario holds the stock route in the user
#   settings, so the 0.5 s settings settle does not happen either.
# order-history: + 15 s of collection (a deadline on the event channel, exact).
# IBKR connect has no fixed waits (every snapshot ends at its end marker), and
# neither have order-history and fills there: TWS's open and completed orders
# and its executions end at their end markers too. Their whole run is held to
# IBKR_HISTORY_TARGET_MS.
HEARTBEAT_MS = 2
DX_CONNECT_FLOOR = 3.0 + 2.0 + 2.0 + 2 * (HEARTBEAT_MS / 2) / 1000.0
HISTORY_WAIT = 15.0
# tws-sim dates the day's executions in its local zone; the command reads its
# range in New York's. Both run in New York for the IBKR commands, and fills asks
# for the whole of today so that executions later in the day count too.
NEW_YORK_ENV = {"TZ": "America/New_York"}
NEW_YORK_TODAY = datetime.datetime.now(zoneinfo.ZoneInfo("America/New_York")).strftime("%Y-%m-%d")
FLOORS = {
    ("dxtrade", "status"): DX_CONNECT_FLOOR,
    ("dxtrade", "positions"): DX_CONNECT_FLOOR,
    ("dxtrade", "order-history"): DX_CONNECT_FLOOR + HISTORY_WAIT,
    ("dxtrade", "lookup"): DX_CONNECT_FLOOR,
    ("ibkr", "status"): 0.0,
    ("ibkr", "positions"): 0.0,
    ("ibkr", "order-history"): 0.0,
    ("ibkr", "fills"): 0.0,
    ("ibkr", "lookup"): 0.0,
}
COMMANDS = [
    ("status", ["status"]),
    ("positions", ["positions"]),
    ("order-history", ["order-history"]),
    ("fills", ["fills", "--to", NEW_YORK_TODAY]),
    ("lookup", ["lookup", "AAPL"]),
]
# DXtrade keeps no executions.
DXTRADE_SKIPS = {"fills"}
ORDER_COUNTS = [10, 10000]

# Targets.
OVERHEAD_TARGET_MS = 30.0
# IBKR order-history and fills for today: the whole run, connect included.
IBKR_HISTORY_TARGET_MS = 1000.0
# DXtrade status with 10 orders: the everyday command, held to a tighter bound.
DX_STATUS_TARGET_MS = 25.0
# Start-up (--version, and IBKR status above its floor) against the real git
# binary's --version, measured alternately: at most this many times as long.
STARTUP_TARGET_RATIO = 2.0
RSS_TARGET_MB = 25.0
PUSH_TARGET_MBS = 300.0
FLEX_STATEMENT_TARGET_MS = 200
INSTRUMENTS_PUSH_TARGET_S = 0.5
TIME_UNIT_SECONDS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
TWS_SPEEDUP_TARGET = 3.0
# 10,000 executions with their commission reports read, joined and printed.
TWS_FILLS_TARGET_MS = 300.0
# The bundled demo platform as a new user meets it (sim/dxtrade/demo-scenario.json
# unchanged: no heartbeats, so the server is quiet between its pushes): whole
# wall seconds of a run, the process and the waits together. The waits are
# 7 s for status (3 s settle, 2 s switch, 2 s drain) and 22 s for
# order-history (+ 15 s collection); a read that outlives its phase shows here.
DEMO_WALL_TARGETS = {"status": 7.5, "order-history": 22.5}


def log(text):
    print("bench: " + text, file=sys.stderr, flush=True)


def child_env(extra=None):
    env = dict(os.environ)
    env.pop("ZELKORA_DEBUG", None)
    if extra:
        env.update(extra)
    return env


# Peak RSS comes from /usr/bin/time when it is there: a child's ru_maxrss also
# counts the memory of the process it was forked from up to its exec, and this
# Python process grows to tens of MB building the scenarios, while time(1)
# stays near 2 MB. Without it the figure is an upper bound (RUSAGE of the
# child from wait4, this process's size included).
GNU_TIME = "/usr/bin/time" if os.access("/usr/bin/time", os.X_OK) else None


def timed_run(argv, stdout_path, stderr_path, env=None, timeout=120):
    """Runs argv to the end; wall seconds, peak RSS in KiB, exit code."""
    rss_path = stdout_path + ".rss"
    launch = [GNU_TIME, "-f", "%M", "-o", rss_path] + argv if GNU_TIME else argv
    with open(stdout_path, "wb") as out, open(stderr_path, "wb") as err:
        started = time.perf_counter()
        proc = subprocess.Popen(launch, stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=env or child_env())
        # A blocking wait4 keeps this process asleep while the command runs; a
        # timer ends a command that hangs.
        killer = threading.Timer(timeout, proc.kill)
        killer.start()
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - started
        killer.cancel()
    proc.returncode = os.waitstatus_to_exitcode(status)
    maxrss = usage.ru_maxrss
    if GNU_TIME:
        try:
            with open(rss_path) as f:
                maxrss = int(f.read().split()[-1])
        except (OSError, ValueError, IndexError):
            pass
    return wall, maxrss, proc.returncode


class Server:
    """A simulator started in the background; its first stdout line names the port."""

    def __init__(self, argv, workdir, name, env=None):
        self.out_path = os.path.join(workdir, name + ".out")
        self.err_path = os.path.join(workdir, name + ".err")
        self.out = open(self.out_path, "wb")
        self.err = open(self.err_path, "wb")
        self.proc = subprocess.Popen(argv, stdout=self.out, stderr=self.err, stdin=subprocess.DEVNULL,
                                     env=env or child_env())
        self.port = None
        for _ in range(400):
            with open(self.out_path) as f:
                line = f.readline().strip()
            if line.startswith("listening 127.0.0.1:"):
                self.port = int(line.rsplit(":", 1)[1])
                break
            if self.proc.poll() is not None:
                break
            time.sleep(0.025)
        if self.port is None:
            self.stop()
            with open(self.err_path) as f:
                raise RuntimeError(name + " did not start: " + f.read()[-500:])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()
        self.err.close()


# ---------------------------------------------------------------------------
# Google Benchmark programs


def run_gbench(binary, workdir):
    out = os.path.join(workdir, os.path.basename(binary) + ".json")
    err = os.path.join(workdir, os.path.basename(binary) + ".err")
    with open(out, "wb") as o, open(err, "wb") as e:
        status = subprocess.call([binary, "--benchmark_format=json", "--benchmark_min_time=1"], stdout=o, stderr=e,
                                 env=child_env())
    try:
        with open(out) as f:
            data = json.load(f)
    except ValueError:
        with open(err) as f:
            return {}, "exit {}: {}".format(status, f.read()[-300:].strip())
    results = {}
    for b in data.get("benchmarks", []):
        results[b["name"].split("/")[0]] = b
    return results, None if status == 0 else "exit {}".format(status)


def fmt_rate(value, unit):
    if value >= 1e6:
        return "{:.2f} M{}".format(value / 1e6, unit)
    if value >= 1e3:
        return "{:.1f} k{}".format(value / 1e3, unit)
    return "{:.3g} {}".format(value, unit)


# ---------------------------------------------------------------------------
# Scenarios


def dx_order(i, history):
    order_id = 2000000 + i
    order = {
        "account": "DX-PAPER-1001", "orderId": order_id, "orderCode": "DX-O-{}".format(order_id), "version": 1,
        "type": "LIMIT", "instrument": "SYM{}".format(i % 500), "status": "FILLED" if history else "WORKING",
        "finalStatus": history, "side": "BUY" if i % 2 == 0 else "SELL", "tif": "DAY",
        "legs": [{"instrument": "SYM{}".format(i % 500), "positionEffect": "OPENING", "price": 100 + i % 97 * 0.25,
                  "legRatio": 1, "quantity": 10 + i % 90, "filledQuantity": 10 + i % 90 if history else 0,
                  "remainingQuantity": 0 if history else 10 + i % 90}],
        "orderChainId": order_id, "quantity": 10 + i % 90, "limitPrice": 100 + i % 97 * 0.25,
        "filledQuantity": 10 + i % 90 if history else 0, "remainingQuantity": 0 if history else 10 + i % 90,
        "issueTime": "2026-12-14T{:02}:{:02}:{:02}Z".format(14 + i // 3600 % 6, i // 60 % 60, i % 60),
        "transactionTime": "2026-12-14T{:02}:{:02}:{:02}Z".format(14 + i // 3600 % 6, i // 60 % 60, i % 60),
    }
    if history:
        order["averagePrice"] = 100 + i % 97 * 0.25
    return order


def dx_scenario(order_count):
    """The demo platform, with order_count working orders in the handshake's
    ORDERS snapshot, as many filled ones answering the history request, and a
    heartbeat every HEARTBEAT_MS so the timed phases end right at their deadlines."""
    with open(os.path.join(ROOT, "sim", "dxtrade", "demo-scenario.json")) as f:
        scenario = json.load(f)
    scenario = copy.deepcopy(scenario)
    scenario.setdefault("connector", {})["heartbeat_ms"] = HEARTBEAT_MS
    account = scenario["accounts"]["DX-PAPER-1001"]
    for item in account["push"]:
        if isinstance(item, dict) and item.get("type") == "ORDERS":
            item["body"] = [dx_order(i, False) for i in range(order_count)]
    for rule in scenario["rest"]:
        if rule["path"] == "/api/orders/historyToOrders":
            rule["answer"] = {"body": {}, "push": [{"type": "ORDERS", "accountId": "DX-PAPER-1001",
                                                    "body": [dx_order(i, True) for i in range(order_count)]}]}
    return scenario


def tws_scenario(order_count, position_count, execution_count=0):
    tags = ["AccountType", "NetLiquidation", "TotalCashValue", "SettledCash", "BuyingPower", "EquityWithLoanValue",
            "GrossPositionValue", "InitMarginReq", "MaintMarginReq", "AvailableFunds", "ExcessLiquidity"]
    return {
        "managed_accounts": ["DU111"],
        "account_summary": [{"account": "DU111", "tag": t, "value": "INDIVIDUAL" if t == "AccountType" else "100000.5",
                             "currency": "" if t == "AccountType" else "USD"} for t in tags],
        "positions": [{"account": "DU111", "con_id": 70000000 + i, "symbol": "SYM{}".format(i), "sec_type": "STK",
                       "exchange": "NASDAQ", "currency": "USD", "position": str(100 + i), "avg_cost": 196.25}
                      for i in range(position_count)],
        "generate_open_orders": {"count": order_count, "start_id": 100000, "account": "DU111", "symbol": "GEN"},
        "generate_executions": {"count": execution_count, "account": "DU111"},
        "pnl": {"interval_ms": 1000, "repeat": True, "updates": [{"daily": 15.25, "unrealized": 3.5, "realized": 1.0}]},
        "symbol_samples": [{"con_id": 265598, "symbol": "AAPL", "sec_type": "STK", "primary_exchange": "NASDAQ",
                            "currency": "USD", "derivative_sec_types": ["OPT"], "description": "APPLE INC"}],
        "contract_details": [{"con_id": 265598, "symbol": "AAPL", "sec_type": "STK", "currency": "USD",
                              "exchange": "SMART", "primary_exchange": "NASDAQ", "multiplier": "", "min_tick": 0.01,
                              "long_name": "APPLE INC", "trading_hours": "20261215:0400-20261215:2000",
                              "time_zone_id": "US/Eastern"}],
    }


def write_json(path, value):
    with open(path, "w") as f:
        json.dump(value, f)


def write_config(text):
    path = os.path.join(os.environ["HOME"], ".config", "zelkora", "config.toml")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def dx_config(port, with_credentials):
    creds = 'username = "demo.trader"\npassword = "paper-only-pw"\n' if with_credentials else ""
    return ('[broker]\nbroker_type = "dxtrade"\nbase_url = "http://127.0.0.1:{}"\n{}'
            '[account]\nid = "DX-PAPER-1001"\nallow_live = false\n').format(port, creds)


def ibkr_config(port):
    return ('[broker]\nbroker_type = "ibkr"\nbase_url = "http://127.0.0.1:9"\ngateway_address = "127.0.0.1:{}"\n'
            'client_id = 2001\n[account]\nid = "DU111"\nallow_live = false\n').format(port)


# ---------------------------------------------------------------------------
# Whole commands


def check_output(broker, name, n, out_path, err_path):
    """Whether the run did the work it was timed for; None when it did."""
    with open(out_path, errors="replace") as f:
        out = f.read()
    with open(err_path, errors="replace") as f:
        err = f.read()
    last_err = (err.strip().splitlines() or [""])[-1][:80]
    if name == "order-history":
        # Both simulators answer with all n orders (TWS's open orders).
        if "{} orders found.".format(n) not in err:
            return "history incomplete: " + last_err
        return None
    if name == "fills":
        if "{} fills found.".format(n) not in err:
            return "fills incomplete: " + last_err
        return None
    if not out.strip():
        return "no output; stderr: " + last_err
    if name == "lookup" and "AAPL" not in out:
        return "lookup printed no AAPL"
    return None


def bench_commands(broker, cli, workdir, repeat):
    rows = []
    for n in ORDER_COUNTS:
        scen = os.path.join(workdir, "{}-{}.json".format(broker, n))
        if broker == "dxtrade":
            write_json(scen, dx_scenario(n))
            sim = Server([os.path.join(BIN, "dxtrade-sim"), "--scenario", scen], workdir, "dxsim-{}".format(n))
            # The first run moves the plain-text credentials into the keyring, as a
            # user's first run does; it is not timed.
            write_config(dx_config(sim.port, True))
            timed_run([cli, "status"], os.path.join(workdir, "warm.out"), os.path.join(workdir, "warm.err"))
            write_config(dx_config(sim.port, False))
        else:
            write_json(scen, tws_scenario(n, 10, n))
            sim = Server([os.path.join(BIN, "tws-sim"), "--scenario", scen], workdir, "twssim-{}".format(n),
                         child_env(NEW_YORK_ENV))
            write_config(ibkr_config(sim.port))
            timed_run([cli, "status"], os.path.join(workdir, "warm.out"), os.path.join(workdir, "warm.err"))
        env = child_env(NEW_YORK_ENV) if broker == "ibkr" else None
        try:
            for name, args in COMMANDS:
                if broker == "dxtrade" and name in DXTRADE_SKIPS:
                    continue
                walls, rss, problem = [], [], None
                for r in range(repeat):
                    log("{} {} with {} orders, run {}/{}".format(broker, name, n, r + 1, repeat))
                    out = os.path.join(workdir, "{}-{}-{}-{}.out".format(broker, name, n, r))
                    err = out[:-4] + ".err"
                    wall, maxrss, code = timed_run([cli] + args, out, err, env)
                    if code != 0:
                        with open(err, errors="replace") as f:
                            last = (f.read().strip().splitlines() or [""])[-1]
                        problem = "exit {}: {}".format(code, last[:90])
                        break
                    problem = check_output(broker, name, n, out, err)
                    if problem:
                        break
                    walls.append(wall)
                    rss.append(maxrss)
                rows.append({"broker": broker, "command": name, "orders": n, "problem": problem,
                             "wall": statistics.median(walls) if walls else None,
                             "rss_kb": max(rss) if rss else None, "runs": len(walls)})
        finally:
            sim.stop()
    return rows


# ---------------------------------------------------------------------------
# TWS snapshot: our client against @stoqey/ib on one simulator


def bench_tws_snapshot(workdir, repeat):
    """Our client and @stoqey/ib in turn against one tws-sim, after one unmeasured
    run of each. Each client keeps its client id, so the simulator encodes its
    answers once (in the warm-up run) and later runs time the clients' reading,
    not the simulator's writing."""
    scen = os.path.join(workdir, "tws-snapshot.json")
    write_json(scen, tws_scenario(10000, 10000))
    sim = Server([os.path.join(BIN, "tws-sim"), "--scenario", scen], workdir, "twssim-snapshot")
    clients = (("ours", "our client", [os.path.join(BIN, "bench_tws_snapshot"), "--client-id", "5001"]),
               ("theirs", "@stoqey/ib", ["node", os.path.join(ROOT, "bench", "tws_snapshot.js"), "--client-id", "5002"]))
    results = {"ours": [], "theirs": []}
    problems = []
    try:
        for r in range(repeat + 1):
            for who, name, argv in clients:
                warm_up = r == 0
                log("TWS snapshot, {}, {}".format(name, "warm-up run" if warm_up else "run {}/{}".format(r, repeat)))
                out = os.path.join(workdir, "snap-{}-{}.out".format(who, r))
                err = out[:-4] + ".err"
                wall, maxrss, code = timed_run(argv + ["--port", str(sim.port)], out, err)
                try:
                    with open(out) as f:
                        data = json.loads(f.read().strip().splitlines()[-1])
                except (ValueError, IndexError):
                    data = None
                if code != 0 or data is None:
                    with open(err, errors="replace") as f:
                        problems.append("{}: exit {} {}".format(who, code, f.read().strip()[-120:]))
                    continue
                if data["open_orders"] != 10000 or data["positions"] != 10000:
                    problems.append("{}: got {} open orders, {} positions".format(who, data["open_orders"],
                                                                                 data["positions"]))
                    continue
                if warm_up:
                    continue
                data["run"] = r
                data["wall_ms"] = wall * 1000
                data["rss_kb"] = maxrss
                results[who].append(data)
    finally:
        sim.stop()
    return results, problems


# ---------------------------------------------------------------------------
# The table


class Table:
    def __init__(self):
        self.rows = []

    def section(self, title):
        self.rows.append(("section", title))

    def add(self, what, result, target="", verdict=""):
        self.rows.append(("row", (what, result, target, verdict)))

    def print(self):
        heads = ("Measurement", "Result", "Target", "Met")
        cells = [r[1] for r in self.rows if r[0] == "row"]
        widths = [max([len(h)] + [len(c[i]) for c in cells]) for i, h in enumerate(heads)]
        total = sum(widths) + 3 * (len(widths) - 1)
        line = lambda c: " | ".join(x.ljust(w) for x, w in zip(c, widths)).rstrip()
        print(line(heads))
        print("-" * total)
        for kind, value in self.rows:
            if kind == "section":
                print("[{}]".format(value))
            else:
                print(line(value))


def verdict(ok):
    return "yes" if ok else "NO"


def main():
    global BIN
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--version-runs", type=int, default=50)
    parser.add_argument("--only", default="push,tws,flex,watch,version,dxtrade,demo,ibkr,snapshot",
                        help="comma-separated parts to run (default: all)")
    args = parser.parse_args()
    parts = set(args.only.split(","))
    BIN = args.bin
    cli = os.path.join(BIN, "zelkora-cli")
    workdir = tempfile.mkdtemp(prefix="runs.", dir=os.environ["HOME"])
    table = Table()
    with open("/proc/loadavg") as f:
        load_before = f.read().split()[0]

    if "push" in parts:
        push_table(table, workdir)
    if "tws" in parts:
        tws_table(table, workdir)
    if "flex" in parts:
        flex_table(table, workdir)
    if "watch" in parts:
        watch_table(table, workdir)
    if "version" in parts:
        startup_table(table, cli, workdir, args.version_runs)
    for broker, title in (("dxtrade", "DXtrade against dxtrade-sim"), ("ibkr", "IBKR against tws-sim")):
        if broker in parts:
            commands_table(table, broker, title, cli, workdir, args.repeat)
        if broker == "dxtrade" and "demo" in parts:
            demo_table(table, cli, workdir, args.repeat)
    if "snapshot" in parts:
        snapshot_table(table, workdir, args.repeat)
    with open("/proc/loadavg") as f:
        load_after = f.read().split()[0]
    table.section("machine: {} cores, load average {} before, {} after".format(os.cpu_count(), load_before,
                                                                                load_after))
    print()
    table.print()


def push_table(table, workdir):
    log("bench_push")
    push, push_err = run_gbench(os.path.join(BIN, "bench_push"), workdir)
    table.section("push decoding: parse_atmosphere_frame -> into_broker_events -> AppState::apply; rates per CPU second")
    for key, label in (("BM_OrdersSnapshot", "ORDERS snapshot, 10,000 orders, 1 frame"),
                       ("BM_OrdersSnapshotSplit", "ORDERS snapshot, 10,000 orders, 64 KiB frames"),
                       ("BM_QuoteStream", "QUOTE stream, 1,000 small frames")):
        b = push.get(key)
        if not b or b.get("error_occurred"):
            why = (b or {}).get("error_message") or push_err or "missing"
            table.add(label, "FAILED: " + why, ">= {:.0f} MB/s".format(PUSH_TARGET_MBS), "NO")
            continue
        mbs = b["bytes_per_second"] / 1e6
        size = " ({:.2f} MB)".format(b["frame_bytes"] / 1e6) if "frame_bytes" in b else ""
        table.add(label + size, "{}, {:.1f} MB/s".format(fmt_rate(b["items_per_second"], "frames/s"), mbs),
                  ">= {:.0f} MB/s".format(PUSH_TARGET_MBS), verdict(mbs >= PUSH_TARGET_MBS))
    # A push of the whole instrument universe: CPU time of the one frame, not a rate.
    b = push.get("BM_InstrumentsPush")
    label = "INSTRUMENTS push, 100,000 distinct symbols, 1 frame"
    target = "<= {:.1f} s CPU".format(INSTRUMENTS_PUSH_TARGET_S)
    if not b or b.get("error_occurred"):
        table.add(label, "FAILED: " + ((b or {}).get("error_message") or push_err or "missing"), target, "NO")
    else:
        seconds = b["cpu_time"] * TIME_UNIT_SECONDS[b.get("time_unit", "ns")]
        size = " ({:.2f} MB)".format(b["frame_bytes"] / 1e6) if "frame_bytes" in b else ""
        table.add(label + size, "{:.3f} s CPU per frame".format(seconds), target,
                  verdict(seconds <= INSTRUMENTS_PUSH_TARGET_S))


def tws_table(table, workdir):
    log("bench_tws")
    twsd, tws_err = run_gbench(os.path.join(BIN, "bench_tws"), workdir)
    table.section("TWS decoding: wire::decode at version 178, streams of 10,000; rates per CPU second")
    for key, label in (("BM_OpenOrders", "openOrder"), ("BM_Positions", "position"),
                       ("BM_AccountSummary", "accountSummary")):
        b = twsd.get(key)
        if not b or b.get("error_occurred"):
            table.add(label, "FAILED: " + ((b or {}).get("error_message") or tws_err or "missing"))
            continue
        table.add(label, "{}, {:.1f} MB/s".format(fmt_rate(b["items_per_second"], "msg/s"),
                                                    b["bytes_per_second"] / 1e6))

    log("bench_tws_fills")
    fills, fills_err = run_gbench(os.path.join(BIN, "bench_tws_fills"), workdir)
    table.section("TWS fills: 10,000 executions with commission reports from an in-process gateway; wall ms per run")
    for key, label, bound in (("BM_Fills10k", "connect, read, join, print table+CSV+JSON", TWS_FILLS_TARGET_MS),
                              ("BM_Table10k", "of which the table", None), ("BM_Csv10k", "of which the CSV", None),
                              ("BM_Json10k", "of which the JSON", None)):
        b = fills.get(key)
        if not b or b.get("error_occurred"):
            table.add(label, "FAILED: " + ((b or {}).get("error_message") or fills_err or "missing"),
                      "<= {:.0f} ms".format(bound) if bound else "", "NO" if bound else "")
            continue
        ms = b["real_time"]
        if bound:
            table.add(label, "{:.0f} ms".format(ms), "<= {:.0f} ms".format(bound), verdict(ms <= bound))
        else:
            table.add(label, "{:.0f} ms".format(ms))


def flex_table(table, workdir):
    log("bench_flex")
    flex, flex_err = run_gbench(os.path.join(BIN, "bench_flex"), workdir)
    table.section("Flex statement: parse_flex_statement, XML text -> fills; time per statement")
    label = "statement of 10,000 trades"
    target = "<= {:.0f} ms".format(FLEX_STATEMENT_TARGET_MS)
    b = flex.get("BM_FlexStatement10kTrades")
    if not b or b.get("error_occurred"):
        table.add(label, "FAILED: " + ((b or {}).get("error_message") or flex_err or "missing"), target, "NO")
        return
    unit = TIME_UNIT_SECONDS[b.get("time_unit", "ns")]
    wall_ms = b["real_time"] * unit * 1e3
    cpu_ms = b["cpu_time"] * unit * 1e3
    table.add(label, "{:.1f} ms ({:.1f} ms CPU)".format(wall_ms, cpu_ms), target,
              verdict(wall_ms <= FLEX_STATEMENT_TARGET_MS))


def watch_table(table, workdir):
    """The watch engine fed 10,000 events a second for a minute, its NDJSON to /dev/null."""
    log("bench_watch (60 s)")
    out_path = os.path.join(workdir, "watch.out")
    err_path = os.path.join(workdir, "watch.err")
    _, _, code = timed_run([os.path.join(BIN, "bench_watch"), "--rate", "10000", "--seconds", "60"], out_path, err_path,
                        timeout=180)
    table.section("watch: view + NDJSON line + write per event, 10,000 events/s for 60 s to /dev/null")
    with open(out_path) as f:
        text = f.read()
    per_event = re.search(r"time per event: (\d+) ns", text)
    rss = re.search(r"peak RSS: (\d+) KiB at 5 s, (\d+) KiB at", text)
    if code != 0 or not per_event or not rss:
        table.add("time per event", "FAILED: exit {}".format(code), "", "NO")
        return
    table.add("time per event", "{:.1f} us".format(int(per_event.group(1)) / 1000.0), "<= 100 us (10,000/s)",
              verdict(int(per_event.group(1)) <= 100000))
    early, end = int(rss.group(1)), int(rss.group(2))
    table.add("peak RSS at 5 s -> at 60 s", "{} KiB -> {} KiB".format(early, end), "no growth",
              verdict(end - early <= 1024))


def git_binary():
    """The git program itself: a git on PATH may be a shell wrapper, whose own
    start-up would flatter the comparison."""
    for candidate in ("/usr/bin/git", "/bin/git"):
        if os.access(candidate, os.X_OK):
            return candidate
    return shutil.which("git")


def alternate_walls(commands, runs):
    """Median wall time of each command, the commands run in turn, runs times
    over, so a change in the machine's load reaches all of them alike. A
    command that fails gives (None, exit code)."""
    walls = {name: [] for name, _ in commands}
    failed = {}
    for _ in range(runs):
        for name, argv in commands:
            if name in failed:
                continue
            started = time.perf_counter()
            proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    stdin=subprocess.DEVNULL, env=child_env())
            _, status, _ = os.wait4(proc.pid, 0)
            elapsed = time.perf_counter() - started
            code = os.waitstatus_to_exitcode(status)
            if code != 0:
                failed[name] = code
            else:
                walls[name].append(elapsed)
    return {name: (None, failed[name]) if name in failed else (statistics.median(w), 0) for name, w in walls.items()}


def startup_table(table, cli, workdir, runs):
    """--version and IBKR status (10 orders, no fixed waits) against git --version."""
    git = git_binary()
    log("start-up: --version, IBKR status and {} --version, alternately x{}".format(git, runs))
    scen = os.path.join(workdir, "startup-ibkr.json")
    write_json(scen, tws_scenario(10, 10))
    sim = Server([os.path.join(BIN, "tws-sim"), "--scenario", scen], workdir, "twssim-startup")
    try:
        write_config(ibkr_config(sim.port))
        commands = [("version", [cli, "--version"]), ("ibkr-status", [cli, "status"]),
                    ("true", ["/bin/true"])]
        if git:
            commands.append(("git", [git, "--version"]))
        walls = alternate_walls(commands, runs)
    finally:
        sim.stop()
    table.section("start-up, each median of {} runs, measured alternately with {} --version".format(runs, git))
    target = "<= {:.0f}x git".format(STARTUP_TARGET_RATIO)
    git_wall, _ = walls.get("git", (None, 0))
    true_wall, _ = walls["true"]
    if true_wall is not None:
        table.add("/bin/true (the launcher's own cost)", "{:.2f} ms".format(true_wall * 1000))
    if git_wall is not None:
        table.add("git --version", "{:.2f} ms".format(git_wall * 1000))
    for name, label in (("version", "zelkora-cli --version"), ("ibkr-status", "IBKR status, 10 orders (floor 0)")):
        wall, code = walls[name]
        if wall is None:
            table.add(label, "FAILED: exit {}".format(code), target, "NO")
        elif git_wall is None:
            table.add(label, "{:.2f} ms (no git to compare with)".format(wall * 1000), target, "NO")
        else:
            ratio = wall / git_wall
            table.add(label, "{:.2f} ms, {:.2f}x git".format(wall * 1000, ratio), target,
                      verdict(ratio <= STARTUP_TARGET_RATIO))


def demo_table(table, cli, workdir, repeat):
    """DXtrade status and order-history on the demo scenario as shipped."""
    scen = os.path.join(ROOT, "sim", "dxtrade", "demo-scenario.json")
    sim = Server([os.path.join(BIN, "dxtrade-sim"), "--scenario", scen], workdir, "dxsim-demo")
    results = {}
    try:
        # The first run moves the plain-text credentials into the keyring; not timed.
        write_config(dx_config(sim.port, True))
        timed_run([cli, "status"], os.path.join(workdir, "demo-warm.out"), os.path.join(workdir, "demo-warm.err"))
        write_config(dx_config(sim.port, False))
        for name in DEMO_WALL_TARGETS:
            walls, problem = [], None
            for r in range(repeat):
                log("dxtrade demo scenario, {}, run {}/{}".format(name, r + 1, repeat))
                out = os.path.join(workdir, "demo-{}-{}.out".format(name, r))
                err = out[:-4] + ".err"
                wall, _, code = timed_run([cli, name], out, err)
                if code != 0:
                    with open(err, errors="replace") as f:
                        problem = "exit {}: {}".format(code, ((f.read().strip().splitlines() or [""])[-1])[:90])
                    break
                walls.append(wall)
            results[name] = (walls, problem)
    finally:
        sim.stop()
    table.section("DXtrade on the bundled demo scenario (quiet server, no heartbeats): median wall of {}, max"
                  .format(repeat))
    for name, bound in DEMO_WALL_TARGETS.items():
        walls, problem = results[name]
        label = "dxtrade {}, demo scenario".format(name)
        target = "<= {:.1f} s wall".format(bound)
        if problem or not walls:
            table.add(label, "FAILED: " + (problem or "no run"), target, "NO")
            continue
        median, worst = statistics.median(walls), max(walls)
        table.add(label, "{:.2f} s (max {:.2f} s)".format(median, worst), target, verdict(worst <= bound))


def commands_table(table, broker, title, cli, workdir, repeat):
    try:
        rows = bench_commands(broker, cli, workdir, repeat)
    except RuntimeError as e:
        table.section("commands, " + title)
        table.add("all commands", "FAILED: " + str(e)[:120])
        return
    table.section("commands, {}: median wall of {} - protocol floor; peak RSS (max{})".format(
        title, repeat, "" if GNU_TIME else ", upper bound: no /usr/bin/time"))
    for row in rows:
        label = "{} {}, {} orders".format(broker, row["command"], "{:,}".format(row["orders"]))
        floor = FLOORS[(broker, row["command"])]
        if row["problem"]:
            table.add(label, "FAILED: " + row["problem"], "< {:.0f} ms".format(OVERHEAD_TARGET_MS), "NO")
            continue
        overhead = (row["wall"] - floor) * 1000
        rss_mb = row["rss_kb"] / 1024
        bound = OVERHEAD_TARGET_MS
        if (broker, row["command"], row["orders"]) == ("dxtrade", "status", 10):
            bound = DX_STATUS_TARGET_MS
        if broker == "ibkr" and row["command"] in ("order-history", "fills"):
            bound = IBKR_HISTORY_TARGET_MS
        target = "< {:.0f} ms".format(bound)
        ok = overhead < bound
        if row["orders"] == 10000:
            target += ", < {:.0f} MB".format(RSS_TARGET_MB)
            ok = ok and rss_mb < RSS_TARGET_MB
        table.add(label, "{:.3f} s - {:.3f} s = {:.0f} ms; {:.1f} MB".format(row["wall"], floor, overhead, rss_mb),
                  target, verdict(ok))


def snapshot_table(table, workdir, repeat):
    results, problems = bench_tws_snapshot(workdir, repeat)
    table.section("TWS snapshot from tws-sim: 10,000 open orders + 10,000 positions (median of {}, runs alternate)"
                  .format(repeat))
    ours, theirs = results["ours"], results["theirs"]
    if problems:
        table.add("problems", "; ".join(problems)[:160])
    if ours and theirs:
        med = lambda runs, k: statistics.median(r[k] for r in runs)
        for key, label in (("open_orders_ms", "open orders, request to openOrderEnd"),
                           ("positions_ms", "positions, request to positionEnd"),
                           ("wall_ms", "whole process (connect, both, exit)")):
            a, b = med(ours, key), med(theirs, key)
            table.add(label, "ours {:.1f} ms, @stoqey/ib {:.1f} ms, ours/theirs {:.2f}".format(a, b, a / b))
        # The open-orders target holds in every run: each of our runs against the
        # @stoqey/ib run next to it.
        theirs_by_run = {r["run"]: r for r in theirs}
        speedups = [theirs_by_run[r["run"]]["open_orders_ms"] / r["open_orders_ms"] for r in ours
                    if r["run"] in theirs_by_run]
        complete = len(speedups) == repeat and not problems
        table.add("open orders, @stoqey/ib time / ours, per run",
                  ", ".join("{:.2f}x".format(x) for x in speedups) + ("" if complete else " (runs missing)"),
                  ">= {:.0f}x in every run".format(TWS_SPEEDUP_TARGET),
                  verdict(complete and min(speedups) >= TWS_SPEEDUP_TARGET))
        table.add("peak RSS", "ours {:.1f} MB, @stoqey/ib {:.1f} MB".format(max(r["rss_kb"] for r in ours) / 1024,
                                                                         max(r["rss_kb"] for r in theirs) / 1024))


if __name__ == "__main__":
    main()
