// The @stoqey/ib side of the TWS snapshot comparison: connects to a gateway
// (tws-sim in scripts/bench), fetches every open order (openOrder and
// orderStatus until openOrderEnd) and every position (until positionEnd), and
// prints how long each answer took as one JSON line, in the same shape as
// bench_tws_snapshot.
//
//   node tws_snapshot.js --port P [--client-id N]
//
// The library is the one installed for the interop check (tests/interop/tws).

"use strict";
const path = require("path");
const { IBApi, EventName } = require(path.join(__dirname, "..", "tests", "interop", "tws", "node_modules", "@stoqey", "ib"));

const args = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
const port = Number(args.port);
const clientId = Number(args["client-id"] || 4102);
if (!(port > 0 && port < 65536)) {
  console.error("usage: node tws_snapshot.js --port P [--client-id N]");
  process.exit(2);
}

const now = () => Number(process.hrtime.bigint()) / 1e6;
const ITEM_TIMEOUT_MS = 60000;

const ib = new IBApi({ host: "127.0.0.1", port });
let waiting = null;
function waitFor(event) {
  return new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error("timed out waiting for " + event)), ITEM_TIMEOUT_MS);
    waiting = { event, resolve: () => { clearTimeout(t); waiting = null; resolve(); } };
  });
}
function fire(event) { if (waiting && waiting.event === event) waiting.resolve(); }

const counts = { open_orders: 0, order_statuses: 0, positions: 0 };
const errors = [];
ib.on(EventName.error, (err, code, reqId) => {
  errors.push({ code, id: reqId, message: err && err.message ? err.message : String(err) });
});
ib.on(EventName.nextValidId, () => fire("nextValidId"));
ib.on(EventName.openOrder, () => { counts.open_orders += 1; });
ib.on(EventName.orderStatus, () => { counts.order_statuses += 1; });
ib.on(EventName.openOrderEnd, () => fire("openOrderEnd"));
ib.on(EventName.position, (account, contract) => { if (contract && contract.symbol) counts.positions += 1; });
ib.on(EventName.positionEnd, () => fire("positionEnd"));

async function main() {
  const started = now();
  let p = waitFor("nextValidId");
  ib.connect(clientId);
  await p;
  const connectMs = now() - started;

  const ordersStarted = now();
  p = waitFor("openOrderEnd");
  ib.reqAllOpenOrders();
  await p;
  const ordersMs = now() - ordersStarted;

  const positionsStarted = now();
  p = waitFor("positionEnd");
  ib.reqPositions();
  await p;
  const positionsMs = now() - positionsStarted;
  ib.cancelPositions();

  return {
    client: "@stoqey/ib", connect_ms: connectMs, open_orders_ms: ordersMs, open_orders: counts.open_orders,
    order_statuses: counts.order_statuses, positions_ms: positionsMs, positions: counts.positions,
    total_ms: now() - started,
  };
}

main().then((out) => {
  ib.disconnect();
  console.log(JSON.stringify(out));
  // A decode failure shows up as error 505; the counts would then be short.
  const decodeErrors = errors.filter((e) => e.code === 505 || /decod|underrun|unprocessed/i.test(e.message));
  if (decodeErrors.length) console.error(JSON.stringify(decodeErrors.slice(0, 5)));
  process.exit(decodeErrors.length ? 1 : 0);
}).catch((e) => {
  console.error(String(e.message || e), JSON.stringify(errors.slice(0, 5)));
  ib.disconnect();
  process.exit(1);
});
