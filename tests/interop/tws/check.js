// An independent TWS API client (@stoqey/ib) run against tws-sim: makes every
// request the connector uses and prints what it decoded as one JSON document.
//
//   node check.js --port P [--client-id N] [--account A] [--pattern TEXT]
//                 [--symbol SYM] [--place SYM] [--search-notice CODE] [--cancel ID,ID,...]
//
//                 [--trades 1] [--exec-filter JSON] [--market SYM,SYM,...] [--restart-on reqIds]
//
// --search-notice: the symbol search is expected to be answered by a
// connection-wide notice (id -1) with that code instead of symbolSamples.
// --trades 1: also today's completed orders (all, then API only) and executions
// with their commission reports (--exec-filter: the execution filter's members;
// --exec-filters: a JSON array of filters, each answer's execution ids in "filtered").
// --market: market data for each symbol, first as the connection starts (live),
// then again after reqMarketDataType(3) (delayed where live is not permitted);
// each answer is read up to its last-trade timestamp tick or its error.
// --watch-order ID: right after connecting, reads what the gateway pushes about
// that order (order statuses, executions, commission reports) until it is Filled
// ("pushed"), then goes on.
// --restart-on reqIds: the simulator restarts on reqIds; the peer reconnects and
// reads the open orders and executions again ("after_restart").
//
// Exit status 0 when every answer ended; 1 on a timeout or a decode error
// (which @stoqey/ib reports as error 505 when a message's field count is off).

"use strict";
const { IBApi, EventName, SecType, OrderAction, OrderType, TimeInForce } = require("@stoqey/ib");

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
const port = Number(args.port);
const clientId = Number(args["client-id"] || 77);
const account = args.account || "DU111";
const pattern = args.pattern || "IB";
const symbol = args.symbol || "IBM";
const placeSymbol = args.place || "";
const searchNotice = args["search-notice"] ? Number(args["search-notice"]) : null;
const cancelIds = (args.cancel || "").split(",").filter((s) => s).map(Number);
const wantTrades = args.trades === "1";
const execFilter = args["exec-filter"] ? JSON.parse(args["exec-filter"]) : {};
const execFilters = args["exec-filters"] ? JSON.parse(args["exec-filters"]) : [];
const marketSymbols = (args.market || "").split(",").filter((s) => s);
const restartOn = args["restart-on"] || "";
const watchOrder = args["watch-order"] ? Number(args["watch-order"]) : null;
let watchedFilled = false;

const TAGS = "AccountType,NetLiquidation,TotalCashValue,BuyingPower,EquityWithLoanValue,InitMarginReq," +
  "MaintMarginReq,AvailableFunds,$LEDGER:ALL";
const num = (v) => (v === undefined || v === null || Number.isNaN(v) || v >= 1.7976931348623157e308 ? null : Number(v));

const out = {
  server_version: null, next_valid_id: null, managed_accounts: null,
  account_summary: [], positions: [], open_orders: [], order_statuses: [],
  pnl: null, symbols: [], contract_details: [], placed: null, cancel: null, cancels: [],
  notices: [], errors: [],
};
if (wantTrades) Object.assign(out, { completed_orders: [], completed_orders_api: [], executions: [], commissions: [] });
if (marketSymbols.length) out.market = [];
if (restartOn) out.after_restart = null;
if (watchOrder !== null) out.pushed = [];

const ib = new IBApi({ host: "127.0.0.1", port });
let waiting = null;  // { event, resolve }
function waitFor(event, ms = 5000) {
  return new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error("timed out waiting for " + event)), ms);
    waiting = { event, resolve: (v) => { clearTimeout(t); waiting = null; resolve(v); } };
  });
}
function fire(event, value) { if (waiting && waiting.event === event) waiting.resolve(value); }

let answers = null;  // { id, list } while the answer to one of --cancel is collected
ib.on(EventName.error, (err, code, reqId) => {
  out.errors.push({ code, id: reqId, message: err && err.message ? err.message : String(err) });
  if (answers && answers.id === reqId) answers.list.push({ kind: "notice", code });
  fire("error:" + reqId, code);
});
ib.on(EventName.info, (message, code) => { out.notices.push({ code, message }); fire("notice:" + code, code); });
ib.on(EventName.nextValidId, (id) => { if (out.next_valid_id === null) out.next_valid_id = id; fire("nextValidId", id); });
ib.on(EventName.managedAccounts, (list) => { out.managed_accounts = list.split(",").filter((s) => s); fire("managedAccounts"); });
ib.on(EventName.accountSummary, (reqId, acct, tag, value, currency) =>
  out.account_summary.push({ account: acct, tag, value, currency }));
ib.on(EventName.accountSummaryEnd, () => fire("accountSummaryEnd"));
ib.on(EventName.position, (acct, c, pos, avgCost) =>
  out.positions.push({ account: acct, con_id: c.conId, symbol: c.symbol, position: Number(pos), avg_cost: num(avgCost) }));
ib.on(EventName.positionEnd, () => fire("positionEnd"));
ib.on(EventName.openOrder, (orderId, c, o, st) => {
  const rec = { order_id: orderId, symbol: c.symbol, right: c.right === undefined ? null : c.right,
    perm_id: o.permId, action: o.action, quantity: Number(o.totalQuantity), order_type: o.orderType,
    lmt_price: num(o.lmtPrice), aux_price: num(o.auxPrice), tif: o.tif, account: o.account, status: st.status };
  if (waiting && waiting.event === "openOrderEnd") out.open_orders.push(rec);
  fire("openOrder:" + orderId, rec);
});
ib.on(EventName.openOrderEnd, () => fire("openOrderEnd"));
ib.on(EventName.orderStatus, (orderId, status, filled, remaining, avgFillPrice, permId) => {
  const rec = { order_id: orderId, perm_id: permId, status, filled: Number(filled), remaining: Number(remaining),
    avg_fill_price: Number(avgFillPrice) };
  if (answers && answers.id === orderId) answers.list.push({ kind: "orderStatus", status });
  if (orderId === watchOrder && !watchedFilled && !(waiting && waiting.event === "openOrderEnd")) {
    out.pushed.push({ kind: "orderStatus", status, filled: Number(filled), remaining: Number(remaining) });
    if (status === "Filled") { watchedFilled = true; fire("filled"); }
  }
  if (waiting && waiting.event === "openOrderEnd") out.order_statuses.push(rec);
  fire("orderStatus:" + orderId, rec);
});
ib.on(EventName.pnl, (reqId, daily, unrealized, realized) => {
  if (out.pnl === null) out.pnl = { daily: num(daily), unrealized: num(unrealized), realized: num(realized) };
  fire("pnl");
});
ib.on(EventName.symbolSamples, (reqId, list) => {
  out.symbols = list.map((d) => ({ con_id: d.contract.conId, symbol: d.contract.symbol, sec_type: d.contract.secType,
    primary_exchange: d.contract.primaryExch, currency: d.contract.currency,
    derivative_sec_types: d.derivativeSecTypes || [], description: d.contract.description === undefined ? null : d.contract.description }));
  fire("symbolSamples");
});
ib.on(EventName.contractDetails, (reqId, d) => out.contract_details.push({
  con_id: d.contract.conId, symbol: d.contract.symbol, sec_type: d.contract.secType, currency: d.contract.currency,
  multiplier: d.contract.multiplier === undefined ? "" : String(d.contract.multiplier), long_name: d.longName,
  min_tick: d.minTick, trading_hours: d.tradingHours }));
ib.on(EventName.contractDetailsEnd, () => fire("contractDetailsEnd"));

let completedInto = null;  // the list today's completed orders go to while they are read
ib.on(EventName.completedOrder, (c, o, st) => {
  if (completedInto) completedInto.push({ symbol: c.symbol, con_id: c.conId, perm_id: o.permId, action: o.action,
    quantity: Number(o.totalQuantity), order_type: o.orderType, lmt_price: num(o.lmtPrice), tif: o.tif,
    account: o.account, status: st.status, filled: o.filledQuantity === undefined ? null : Number(o.filledQuantity),
    completed_time: st.completedTime, completed_status: st.completedStatus });
});
ib.on(EventName.completedOrdersEnd, () => fire("completedOrdersEnd"));
let executionsInto = null;
let commissionsInto = null;
ib.on(EventName.execDetails, (reqId, c, e) => {
  if (reqId === -1 && watchOrder !== null && e.orderId === watchOrder && !watchedFilled) {
    out.pushed.push({ kind: "execution", exec_id: e.execId, shares: Number(e.shares), cum_qty: Number(e.cumQty),
      time: e.time });
  }
  if (executionsInto) executionsInto.push({ req_id: reqId, order_id: e.orderId, exec_id: e.execId, symbol: c.symbol,
    account: e.acctNumber, side: e.side, shares: Number(e.shares), price: num(e.price), perm_id: e.permId,
    client_id: e.clientId, cum_qty: Number(e.cumQty), avg_price: num(e.avgPrice), time: e.time });
});
ib.on(EventName.execDetailsEnd, (reqId) => fire("execDetailsEnd:" + reqId));
ib.on(EventName.commissionReport, (r) => {
  if (!commissionsInto && watchOrder !== null && !watchedFilled) {
    out.pushed.push({ kind: "commission", exec_id: r.execId, commission: num(r.commission) });
  }
  if (commissionsInto) commissionsInto.push({ exec_id: r.execId, commission: num(r.commission), currency: r.currency,
    realized_pnl: num(r.realizedPNL) });
});
let ticker = null;  // { id, rec } while one market-data answer is read
ib.on(EventName.marketDataType, (reqId, type) => { if (ticker && ticker.id === reqId) ticker.rec.market_data_type = type; });
ib.on(EventName.tickPrice, (reqId, type, price) => {
  if (ticker && ticker.id === reqId) ticker.rec.ticks.push({ type, price: num(price) });
});
ib.on(EventName.tickSize, (reqId, type, size) => {
  if (ticker && ticker.id === reqId) ticker.rec.ticks.push({ type, size: size === undefined ? null : Number(size) });
});
ib.on(EventName.tickString, (reqId, type, value) => {
  if (ticker && ticker.id === reqId) ticker.rec.ticks.push({ type, value });
  fire("tickString:" + reqId, value);
});
ib.on(EventName.disconnected, () => fire("disconnected"));

async function readTrades(into, reqIdBase) {
  into.completed_orders = [];
  completedInto = into.completed_orders;
  let p = waitFor("completedOrdersEnd"); ib.reqCompletedOrders(false); await p;
  into.completed_orders_api = [];
  completedInto = into.completed_orders_api;
  p = waitFor("completedOrdersEnd"); ib.reqCompletedOrders(true); await p;
  completedInto = null;
  into.executions = [];
  into.commissions = [];
  executionsInto = into.executions;
  commissionsInto = into.commissions;
  p = waitFor("execDetailsEnd:" + reqIdBase); ib.reqExecutions(reqIdBase, execFilter); await p;
  // Commission reports may follow the end: the answer to a later request comes after them.
  p = waitFor("managedAccounts"); ib.reqManagedAccts(); await p;
  executionsInto = null;
  commissionsInto = null;
}

// One market-data answer: up to the last-trade timestamp (the end of the scenario's
// tick script) or the request's error; the error that only announces delayed data
// (10167) is noted and the ticks that follow are read.
async function readTicker(id, sym, askedType) {
  const rec = { symbol: sym, asked_type: askedType, market_data_type: null, ticks: [], errors: [] };
  ticker = { id, rec };
  let cleanup = () => {};
  const done = new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error("timed out waiting for market data of " + sym)), 5000);
    const onErr = (err, code, reqId) => {
      if (reqId !== id) return;
      rec.errors.push(code);
      if (code !== 10167) resolve();
    };
    const onStr = (reqId, type) => { if (reqId === id && (type === 45 || type === 88)) resolve(); };
    cleanup = () => { clearTimeout(t); ib.off(EventName.error, onErr); ib.off(EventName.tickString, onStr); };
    ib.on(EventName.error, onErr);
    ib.on(EventName.tickString, onStr);
  });
  ib.reqMktData(id, { symbol: sym, secType: SecType.STK, exchange: "SMART", currency: "USD" }, "", false, false);
  try { await done; } finally { cleanup(); }
  ib.cancelMktData(id);
  ticker = null;
  out.market.push(rec);
}

async function reconnect() {
  // The gateway is away for a while: try again until it answers (bounded).
  for (let attempt = 0; attempt < 100; ++attempt) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    const ready = waitFor("nextValidId", 1000).then(() => true, () => false);
    ib.connect(clientId);
    if (await ready) return;
    try { ib.disconnect(); } catch (_) { /* not connected */ }
  }
  throw new Error("could not connect again after the restart");
}

async function main() {
  const ready = waitFor("nextValidId");
  ib.connect(clientId);
  await ready;
  out.server_version = ib.serverVersion;
  if (watchOrder !== null && !watchedFilled) await waitFor("filled");

  let p = waitFor("managedAccounts"); ib.reqManagedAccts(); await p;
  p = waitFor("accountSummaryEnd"); ib.reqAccountSummary(1, "All", TAGS); await p; ib.cancelAccountSummary(1);
  p = waitFor("positionEnd"); ib.reqPositions(); await p; ib.cancelPositions();
  p = waitFor("openOrderEnd"); ib.reqAllOpenOrders(); await p;
  p = waitFor("pnl"); ib.reqPnL(2, account, ""); await p; ib.cancelPnL(2);
  if (searchNotice === null) {
    p = waitFor("symbolSamples"); ib.reqMatchingSymbols(3, pattern); await p;
  } else {
    p = waitFor("notice:" + searchNotice); ib.reqMatchingSymbols(3, pattern); out.search_notice = await p;
  }
  p = waitFor("contractDetailsEnd"); ib.reqContractDetails(4, { symbol, secType: SecType.STK, exchange: "SMART", currency: "USD" }); await p;

  if (placeSymbol) {
    const id = out.next_valid_id;
    p = waitFor("orderStatus:" + id);
    ib.placeOrder(id, { symbol: placeSymbol, secType: SecType.STK, exchange: "SMART", currency: "USD" },
      { action: OrderAction.BUY, totalQuantity: 3, orderType: OrderType.LMT, lmtPrice: 12.5, tif: TimeInForce.DAY,
        account, transmit: true });
    const st = await p;
    out.placed = { order_id: id, status: st.status };
    p = waitFor("error:" + id);
    ib.cancelOrder(id, "");
    const code = await p;
    out.cancel = { order_id: id, error_code: code };
  }
  if (wantTrades) await readTrades(out, 50);
  if (execFilters.length) {
    out.filtered = [];
    let id = 70;
    for (const filter of execFilters) {
      const got = [];
      executionsInto = got;
      p = waitFor("execDetailsEnd:" + id); ib.reqExecutions(id, filter); await p;
      executionsInto = null;
      out.filtered.push(got.map((e) => e.exec_id));
      ++id;
    }
  }
  if (marketSymbols.length) {
    let id = 60;
    for (const sym of marketSymbols) await readTicker(id++, sym, 1);
    ib.reqMarketDataType(3);
    for (const sym of marketSymbols) await readTicker(id++, sym, 3);
  }
  if (restartOn) {
    const gone = waitFor("disconnected");
    ib.reqIds(1);
    await gone;
    await reconnect();
    const again = { open_orders: [] };
    p = waitFor("openOrderEnd");
    const before = out.open_orders.length;
    ib.reqAllOpenOrders();
    await p;
    again.open_orders = out.open_orders.splice(before);
    await readTrades(again, 51);
    out.after_restart = again;
  }
  // Cancels of scripted orders: everything that names the order within half a second.
  for (const id of cancelIds) {
    answers = { id, list: [] };
    ib.cancelOrder(id, "");
    await new Promise((resolve) => setTimeout(resolve, 500));
    out.cancels.push({ order_id: id, answers: answers.list });
    answers = null;
  }
}

main().then(() => {
  ib.disconnect();
  console.log(JSON.stringify(out));
  const decodeErrors = out.errors.filter((e) => e.code === 505 || /decod|underrun|unprocessed/i.test(e.message));
  process.exit(decodeErrors.length ? 1 : 0);
}).catch((e) => {
  out.errors.push({ code: -1, id: -1, message: String(e.message || e) });
  console.log(JSON.stringify(out));
  try { ib.disconnect(); } catch (_) { /* already gone */ }
  process.exit(1);
});
