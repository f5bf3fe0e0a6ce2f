// The end-to-end tests trust these fakes to report what the application sent; check them against plain clients.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { once } from 'node:events';

import { startFakeAgent, startFakeController } from '../e2e/lib/fakes.mjs';

test('the fake Controller answers known tokens, refuses others and records every request', async (t) => {
  const controller = await startFakeController({
    tokens: { good: { whoami: { identityId: 'i1', tenantId: 't', role: 'admin' }, devices: [{ id: 'd', name: 'n' }] } },
  });
  t.after(() => controller.close());

  const ok = await fetch(`${controller.url}/api/whoami`, { headers: { authorization: 'Bearer good' } });
  assert.equal(ok.status, 200);
  assert.deepEqual(await ok.json(), { identityId: 'i1', tenantId: 't', role: 'admin' });
  const devices = await fetch(`${controller.url}/api/devices`, { headers: { authorization: 'Bearer good' } });
  assert.deepEqual(await devices.json(), [{ id: 'd', name: 'n' }]);
  const refused = await fetch(`${controller.url}/api/devices`, { headers: { authorization: 'Bearer bad' } });
  assert.equal(refused.status, 401);
  const missing = await fetch(`${controller.url}/api/whoami`);
  assert.equal(missing.status, 401);

  assert.deepEqual(
    controller.requests.map((r) => [r.url, r.headers.authorization]),
    [
      ['/api/whoami', 'Bearer good'],
      ['/api/devices', 'Bearer good'],
      ['/api/devices', 'Bearer bad'],
      ['/api/whoami', undefined],
    ],
  );
});

test('a held Controller answer waits for the test to release it', async (t) => {
  const controller = await startFakeController();
  t.after(() => controller.close());
  const held = controller.respond('/api/devices', { status: 503, body: 'down', hold: true });

  let settled = false;
  const answer = fetch(`${controller.url}/api/devices`).then((r) => {
    settled = true;
    return r;
  });
  await controller.waitForRequest('/api/devices');
  assert.equal(settled, false);
  held.open();
  const response = await answer;
  assert.equal(response.status, 503);
  assert.equal(await response.text(), 'down');
});

// Collects everything the socket receives, without consuming the stream (a for-await loop left early would destroy
// the socket).
async function connectLine(socketPath, line) {
  const socket = net.createConnection(socketPath);
  await once(socket, 'connect');
  socket.received = Buffer.alloc(0);
  socket.ended = false;
  socket.on('data', (chunk) => {
    socket.received = Buffer.concat([socket.received, chunk]);
    socket.emit('progress');
  });
  socket.on('end', () => {
    socket.ended = true;
    socket.emit('progress');
  });
  socket.write(line);
  return socket;
}

// Resolves with the bytes received once predicate() holds for them, or once the peer has ended.
async function readUntil(socket, predicate) {
  while (!predicate(socket.received) && !socket.ended) {
    await once(socket, 'progress');
  }
  return socket.received;
}

test('the fake Agent relays an accepted session in both directions and sees the client end it', async (t) => {
  const agent = await startFakeAgent({ reply: () => ({ ok: true, extra: 'first' }) });
  t.after(() => agent.close());

  const socket = await connectLine(agent.socketPath, '{"cmd":"start_session","deviceId":"d1"}\n');
  const session = await agent.waitForSession();
  assert.deepEqual(session.request, { cmd: 'start_session', deviceId: 'd1' });

  const head = await readUntil(socket, (d) => d.includes('first'));
  assert.equal(head.toString(), '{"ok":true}\nfirst');

  socket.write(Buffer.from([0xe2, 0x82]));
  socket.write(Buffer.from([0xac, 0x0d]));
  await session.waitForReceived(Buffer.from([0xe2, 0x82, 0xac, 0x0d]));
  await session.write('output');
  const more = await readUntil(socket, (d) => d.includes('output'));
  assert.equal(more.toString(), '{"ok":true}\nfirstoutput');

  socket.end();
  await session.waitForClientEnd();
  session.end();
  await session.clientClosed;
});

test('the fake Agent answers refusals and status requests on one line and closes', async (t) => {
  const agent = await startFakeAgent({
    reply: (request) => (request.cmd === 'status' ? { ok: true, enrolled: true } : { ok: false, error: 'no route' }),
  });
  t.after(() => agent.close());

  for (const [line, expected] of [
    ['{"cmd":"status"}\n', '{"ok":true,"enrolled":true}\n'],
    ['{"cmd":"start_session"}\n', '{"ok":false,"error":"no route"}\n'],
  ]) {
    const socket = await connectLine(agent.socketPath, line);
    const reply = await readUntil(socket, () => false);
    assert.equal(reply.toString(), expected);
  }
  assert.equal(agent.sessions.length, 0);
  assert.deepEqual(agent.rawRequestLines.map(String), ['{"cmd":"status"}', '{"cmd":"start_session"}']);
});

test('a raw Agent reply is sent as it stands', async (t) => {
  const agent = await startFakeAgent({ reply: () => ({ raw: '{"ok":tr' }) });
  t.after(() => agent.close());
  const socket = await connectLine(agent.socketPath, '{"cmd":"status"}\n');
  assert.equal((await readUntil(socket, () => false)).toString(), '{"ok":tr');
});
