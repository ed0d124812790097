#!/usr/bin/env node
// The push client of a recording (tests/data/dxtrade/record.py): logs in to a
// running dxtrade-sim (or any server of that shape), opens the Atmosphere socket
// and keeps it open for the given time, writing every WebSocket message that
// arrives, one JSON object per line: {"opcode":"text","body":"<message>"}. The
// fixtures are the simulator's own recording (--record) of what it sent.
//
//   NODE_PATH=tests/interop/atmosphere/node_modules \
//   node tests/data/dxtrade/record-push.js --url http://127.0.0.1:PORT \
//        --user demo.trader --password paper-only-pw [--ms 1500] > FILE
'use strict';

const WS = require('ws');

const args = { url: null, user: '', password: '', ms: 1500 };
for (let i = 2; i < process.argv.length; i += 2) {
  const key = process.argv[i].replace(/^--/, '');
  if (!(key in args) || process.argv[i + 1] === undefined) {
    console.error('usage: record-push.js --url URL --user U --password P [--ms N]');
    process.exit(2);
  }
  args[key] = key === 'ms' ? Number(process.argv[i + 1]) : process.argv[i + 1];
}

async function main() {
  const login = await fetch(`${args.url}/api/auth/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username: args.user, password: args.password }),
  });
  const cookies = (login.headers.getSetCookie ? login.headers.getSetCookie() : [login.headers.get('set-cookie')])
    .filter(Boolean)
    .map((c) => c.split(';')[0]);
  const socketUrl = args.url.replace(/^http/, 'ws') +
    '/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript' +
    '&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true';
  const socket = new WS(socketUrl, { headers: { Cookie: cookies.join('; '), Origin: args.url } });
  socket.on('message', (data, isBinary) => {
    const line = { opcode: isBinary ? 'binary' : 'text', body: data.toString('utf8') };
    process.stdout.write(JSON.stringify(line) + '\n');
  });
  socket.on('error', (e) => {
    console.error(`record-push: ${e.message}`);
    process.exit(1);
  });
  socket.on('open', () => setTimeout(() => { socket.terminate(); process.exit(0); }, args.ms));
}

main().catch((e) => {
  console.error(`record-push: ${e.message}`);
  process.exit(1);
});
