#!/usr/bin/env node
// Connects to a dxtrade-sim push socket with the Atmosphere JavaScript client 2.3.2, the
// version the DXtrade browser client announces, and reports what that client delivers.
//
//   node check.js --url http://127.0.0.1:PORT --cookie 'JSESSIONID=...' --count N
//                 [--timeout MS] [--send TEXT]...
//
// Output, one JSON object per line on stdout:
//   {"event":"open","uuid":"<tracking id>"}
//   {"event":"message","body":"<one delivered message>"}   (each, in order)
//   {"event":"done","messages":N}                           after N messages (exit 0)
//   {"event":"error","error":"..."}                         anything else (exit 1):
//     a thrown exception, a transport error, a close or a timeout before N messages.
'use strict';

const atmosphere = require('atmosphere.js');  // installs its own window and WebSocket globals
const WS = require('ws');

const args = { url: null, cookie: '', count: 0, timeout: 10000, send: [] };
for (let i = 2; i < process.argv.length; i += 2) {
  const key = process.argv[i].replace(/^--/, '');
  const value = process.argv[i + 1];
  if (value === undefined || !(key in args)) {
    console.error(`usage: check.js --url URL --cookie C --count N [--timeout MS] [--send TEXT]...`);
    process.exit(2);
  }
  if (key === 'send') args.send.push(value);
  else if (key === 'count' || key === 'timeout') args[key] = Number(value);
  else args[key] = value;
}

function report(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}
let finished = false;
function finish(status, obj) {
  if (finished) return;
  finished = true;
  report(obj);
  // Let stdout drain before leaving; the socket is simply abandoned.
  process.stdout.write('', () => process.exit(status));
}
process.on('uncaughtException', (e) => finish(1, { event: 'error', error: 'exception: ' + (e && e.stack || e) }));

// The browser sends the session cookie on the upgrade by itself; ws needs it spelled out.
global.WebSocket = function (url, protocols) {
  return new WS(url, protocols, { headers: { Cookie: args.cookie } });
};
global.window.WebSocket = global.WebSocket;

let delivered = 0;
let socket = null;
const request = {
  url: args.url.replace(/\/+$/, '') + '/client/connector',
  contentType: 'text/x-gwt-rpc; charset=UTF-8',
  transport: 'websocket',
  fallbackTransport: 'websocket',
  trackMessageLength: true,
  enableProtocol: true,
  reconnect: false,
  maxReconnectOnClose: 0,
  logLevel: 'error',
  onOpen: function () {
    report({ event: 'open', uuid: socket.getUUID() });
    for (const text of args.send) socket.push(text);
    if (args.count === 0) finish(0, { event: 'done', messages: 0 });
  },
  onMessage: function (response) {
    if (finished) return;
    const body = response.responseBody;
    report({ event: 'message', body: body });
    delivered += 1;
    if (delivered >= args.count) finish(0, { event: 'done', messages: delivered });
  },
  onError: function (response) {
    finish(1, { event: 'error', error: 'transport error: ' + (response && response.reasonPhrase) });
  },
  onTransportFailure: function (reason) {
    finish(1, { event: 'error', error: 'transport failure: ' + reason });
  },
  onClose: function () {
    finish(1, { event: 'error', error: `closed after ${delivered} of ${args.count} messages` });
  },
};
socket = atmosphere.subscribe(request);
setTimeout(() => finish(1, { event: 'error', error: `timed out after ${delivered} of ${args.count} messages` }),
           args.timeout);
