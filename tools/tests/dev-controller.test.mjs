// The dev-controller: the two Controller calls answered from a data file on 127.0.0.1, 401 for anything but a
// known bearer token, 404 elsewhere, and clear failures for bad command lines and data files.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { readFile, writeFile } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { test } from 'node:test';

import { loadData, parseArgs } from '../dev-controller/server.mjs';
import { controllerScript, readyLine, repoRoot, runToEnd, tempDir } from './helpers.mjs';

const sampleData = path.join(repoRoot, 'tools/dev-controller/sample-data.json');

async function startController(t, dataFile = sampleData, extraArgs = []) {
  const child = spawn(process.execPath, [controllerScript, '--data', dataFile, ...extraArgs], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const exited = once(child, 'exit');
  t.after(async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      await exited;
    }
  });
  const [, url] = await readyLine(child, /^velto-dev-controller listening on (http:\/\/127\.0\.0\.1:\d+)\n/m);
  return { child, url, exited };
}

// One request with raw header lines, so that odd authorization values reach the server unchanged.
function get(url, pathName, headers = {}, method = 'GET') {
  return new Promise((resolve, reject) => {
    const req = http.request(new URL(pathName, url), { method, headers, agent: false }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (c) => (body += c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

const DEMO = { authorization: 'Bearer velto-demo-token' };

test('the demo token gets its Whoami record and its device list exactly as in the data file', async (t) => {
  const { url } = await startController(t);
  const data = JSON.parse(await readFile(sampleData, 'utf8')).tokens['velto-demo-token'];

  const whoami = await get(url, '/api/whoami', DEMO);
  assert.equal(whoami.status, 200);
  assert.equal(whoami.headers['content-type'], 'application/json');
  assert.equal(whoami.body, JSON.stringify(data.whoami));
  assert.deepEqual(Object.keys(JSON.parse(whoami.body)), ['tenantId', 'identityId', 'role', 'email', 'displayName']);

  const devices = await get(url, '/api/devices', DEMO);
  assert.equal(devices.status, 200);
  const list = JSON.parse(devices.body);
  assert.ok(Array.isArray(list));
  assert.deepEqual(list, data.devices);
});

test('the sample data holds the devices the demo needs', async () => {
  const { devices } = JSON.parse(await readFile(sampleData, 'utf8')).tokens['velto-demo-token'];
  const ssh = devices.find((d) => d.id === 'dev-ssh-1');
  assert.deepEqual(
    { name: ssh.name, os: ssh.os, observed_status: ssh.observed_status, ssh_enabled: ssh.ssh_enabled },
    { name: 'build-box', os: 'linux', observed_status: 'online', ssh_enabled: true },
  );
  assert.ok(
    devices.some((d) => d.rdp_enabled === true && d.ssh_enabled === false),
    'an RDP-only device',
  );
  assert.ok(
    devices.some((d) => 'observed_status' in d && d.observed_status === null),
    'a device without status',
  );
  assert.ok(
    devices.some((d) => /<[^>]+>/.test(d.name) && d.name.includes('&') && d.name.includes('"')),
    'markup',
  );
  assert.equal(new Set(devices.map((d) => d.id)).size, devices.length);
});

test('anything but a known bearer token gets 401', async (t) => {
  const { url } = await startController(t);
  const cases = [
    {},
    { authorization: '' },
    { authorization: 'Bearer' },
    { authorization: 'Bearer ' },
    { authorization: 'Bearer wrong-token' },
    { authorization: 'Bearer velto-demo-toke' },
    { authorization: 'Bearer velto-demo-token2' },
    { authorization: 'Basic velto-demo-token' },
    { authorization: 'velto-demo-token' },
    { authorization: 'Bearer velto-demo-token extra' },
    { authorization: 'Bearer\tvelto-demo-token' },
    { authorization: 'BearerXvelto-demo-token' },
  ];
  for (const headers of cases) {
    for (const pathName of ['/api/whoami', '/api/devices']) {
      const res = await get(url, pathName, headers);
      assert.equal(res.status, 401, `${pathName} with ${JSON.stringify(headers)}`);
      assert.equal(res.headers['www-authenticate'], 'Bearer');
      assert.ok(!res.body.includes('tenant-demo') && !res.body.includes('build-box'));
    }
  }
  // The scheme name is case-insensitive, as in HTTP.
  assert.equal((await get(url, '/api/whoami', { authorization: 'bearer velto-demo-token' })).status, 200);
});

test('other paths get 404 and other methods 405', async (t) => {
  const { url } = await startController(t);
  for (const pathName of [
    '/',
    '/api',
    '/api/whoami/',
    '/api/WHOAMI',
    '/api/devices/1',
    '/api/whoami%20',
    '/etc/passwd',
  ]) {
    assert.equal((await get(url, pathName, DEMO)).status, 404, pathName);
  }
  // A query string does not change the resource.
  assert.equal((await get(url, '/api/devices?x=1', DEMO)).status, 200);
  const post = await get(url, '/api/whoami', DEMO, 'POST');
  assert.equal(post.status, 405);
  assert.equal(post.headers.allow, 'GET, HEAD');
});

test('records are served as written, even ones the client must refuse, for each of several tokens', async (t) => {
  const dir = await tempDir(t);
  const file = path.join(dir, 'data.json');
  const hostile = [
    { id: 7, name: 'numeric id' },
    { id: 'x', name: 'y', ssh_enabled: 'true', extra: [1, 2] },
  ];
  await writeFile(
    file,
    JSON.stringify({
      tokens: {
        alpha: { whoami: { tenantId: 't', identityId: 'a', role: 'r' }, devices: [] },
        beta: { whoami: { devices: 'not a record' }, devices: hostile },
      },
    }),
  );
  const { url } = await startController(t, file);
  assert.equal((await get(url, '/api/devices', { authorization: 'Bearer alpha' })).body, '[]');
  assert.equal(
    (await get(url, '/api/whoami', { authorization: 'Bearer alpha' })).body,
    '{"tenantId":"t","identityId":"a","role":"r"}',
  );
  assert.equal((await get(url, '/api/devices', { authorization: 'Bearer beta' })).body, JSON.stringify(hostile));
  assert.equal((await get(url, '/api/devices', DEMO)).status, 401);
});

test('bad command lines and data files are refused with a clear message', async (t) => {
  const dir = await tempDir(t);
  const write = async (name, text) => {
    const file = path.join(dir, name);
    await writeFile(file, text);
    return file;
  };
  const argCases = [
    [[], /--data FILE is required/],
    [['--data'], /--data needs a value/],
    [['--data', sampleData, '--port', '70000'], /--port needs a port number/],
    [['--data', sampleData, '--port', 'http'], /--port needs a port number/],
    [['--data', sampleData, '--port', '-1'], /--port needs a port number/],
    [['--data', sampleData, '--host', '0.0.0.0'], /unknown argument: --host/],
  ];
  for (const [args, message] of argCases) {
    assert.throws(() => parseArgs(args), message, args.join(' '));
  }
  assert.deepEqual(parseArgs(['--data=x.json', '--port', '8080']), { data: 'x.json', port: 8080 });

  const dataCases = [
    [path.join(dir, 'missing.json'), /cannot read .*missing\.json/],
    [await write('bad.json', '{"tokens": '), /is not valid JSON/],
    [await write('array.json', '[]'), /must hold an object with a "tokens" object/],
    [await write('no-tokens.json', '{"users": {}}'), /must hold an object with a "tokens" object/],
    [await write('no-devices.json', '{"tokens": {"a": {"whoami": {}}}}'), /"whoami" and "devices"/],
    [
      await write('spaced.json', '{"tokens": {"a b": {"whoami": {}, "devices": []}}}'),
      /printable ASCII without spaces/,
    ],
    [await write('empty.json', '{"tokens": {"": {"whoami": {}, "devices": []}}}'), /printable ASCII without spaces/],
  ];
  for (const [file, message] of dataCases) {
    assert.throws(() => loadData(file), message, file);
  }

  // The program turns both kinds into an exit status and a message on standard error.
  const usage = await runToEnd(process.execPath, [controllerScript, '--port', '1']);
  assert.equal(usage.code, 2);
  assert.match(usage.stderr, /--data FILE is required[\s\S]*usage:/);
  const data = await runToEnd(process.execPath, [controllerScript, '--data', dataCases[1][0]]);
  assert.equal(data.code, 1);
  assert.match(data.stderr, /^velto-dev-controller: .*is not valid JSON/);
});

test('a port already taken is reported, and SIGTERM stops the server', async (t) => {
  const first = await startController(t);
  const port = new URL(first.url).port;
  const second = await runToEnd(process.execPath, [controllerScript, '--data', sampleData, '--port', port]);
  assert.equal(second.code, 1);
  assert.match(second.stderr, /EADDRINUSE/);

  first.child.kill('SIGTERM');
  const [code] = await first.exited;
  assert.equal(code, 0);
});
