// velto-dev-agent's request/reply half: exact replies to "status" and "enroll", strict reading of request lines,
// refusals of bad start requests, and the misbehaviour flags that tests of the client rely on.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { AgentClient, agentBinary, exchange, runToEnd, sendRequest, startAgent } from './helpers.mjs';

const NOT_ENROLLED = '{"ok":true,"enrolled":false,"userAgentId":"","gatewayAddress":""}\n';
const enrolledAs = (n) =>
  `{"ok":true,"enrolled":true,"userAgentId":"dev-agent-${n}","gatewayAddress":"gateway.velto.invalid:443"}\n`;
const START = { cmd: 'start_session', sessionJwt: 'token', deviceId: 'dev-ssh-1', targetUsername: 'root' };

test('status answers exactly, before and after enrollment, and closes the connection', async (t) => {
  const { socketPath } = await startAgent(t);
  assert.equal(await exchange(socketPath, '{"cmd":"status"}'), NOT_ENROLLED);

  const enroll = { cmd: 'enroll', sessionJwt: 'jwt', identityId: 'identity-1', deviceLabel: 'laptop' };
  assert.equal(await exchange(socketPath, enroll), enrolledAs(1));
  assert.equal(await exchange(socketPath, { cmd: 'status' }), enrolledAs(1));
  // A second enrollment replaces the first one.
  assert.equal(await exchange(socketPath, { ...enroll, identityId: 'identity-2' }), enrolledAs(2));
  assert.equal(await exchange(socketPath, { cmd: 'status' }), enrolledAs(2));
});

test('a reply line ended by CR LF, extra keys and unknown nested values are all read', async (t) => {
  const { socketPath } = await startAgent(t);
  const deep = '['.repeat(126) + ']'.repeat(126); // the deepest a skipped value may go
  const lines = [
    '{"cmd":"status"}\r',
    ' {"cmd" : "status" , "x" : [1, -2.5e+3, {"a": null}, true, false, "\\u00e9\\ud83d\\ude42"]}\t',
    `{"extra":${deep},"cmd":"status"}`,
    '{"cmd":"\\u0073tatus","mfa":false,"sourceHealthy":true}',
  ];
  for (const line of lines) {
    assert.equal(await exchange(socketPath, line), NOT_ENROLLED, line.slice(0, 60));
  }
});

test('enroll refuses requests without its fields or with an empty token or identity', async (t) => {
  const { socketPath } = await startAgent(t);
  const cases = [
    [{ cmd: 'enroll', identityId: 'i', deviceLabel: 'd' }, 'enroll is missing sessionJwt'],
    [{ cmd: 'enroll', sessionJwt: 's' }, 'enroll is missing identityId, deviceLabel'],
    [{ cmd: 'enroll', sessionJwt: '', identityId: 'i', deviceLabel: 'd' }, 'enroll needs a session token'],
    [{ cmd: 'enroll', sessionJwt: 's', identityId: '', deviceLabel: 'd' }, 'enroll needs an identity id'],
  ];
  for (const [request, error] of cases) {
    assert.equal(await exchange(socketPath, request), `{"ok":false,"error":${JSON.stringify(error)}}\n`);
  }
  // None of them enrolled anything.
  assert.equal(await exchange(socketPath, { cmd: 'status' }), NOT_ENROLLED);
});

test('hostile request lines get a clear refusal and the agent keeps serving', async (t) => {
  const { socketPath } = await startAgent(t);
  const cases = [
    ['', /^malformed request: expected a JSON object, found the end of the line at column 1$/],
    ['null', /^malformed request: expected a JSON object at column 1$/],
    ['["status"]', /^malformed request: expected a JSON object/],
    ['{"cmd":1}', /^malformed request: field `cmd` must be a string at column 8$/],
    ['{"cmd":null}', /^malformed request: field `cmd` must be a string/],
    ['{"cmd":"status"} x', /^malformed request: trailing characters at column 18$/],
    ['{"cmd":"status","cmd":"enroll"}', /^malformed request: duplicate field `cmd`/],
    ['{"cmd":"status","mfa":"yes"}', /^malformed request: field `mfa` must be true or false/],
    ['{"cmd":"status","mfa":1}', /^malformed request: field `mfa` must be true or false/],
    ['{"cmd":"status",}', /^malformed request: expected an object key/],
    ['{"cmd":"status"', /^malformed request: expected ',' or '}', found the end of the line/],
    ['{"cmd":"sta\ttus"}', /^malformed request: control character in a string/],
    ['{"cmd":"\\ud800"}', /^malformed request: lone high surrogate/],
    ['{"cmd":"\\udc00"}', /^malformed request: lone low surrogate/],
    ['{"cmd":"\\x"}', /^malformed request: invalid escape in a string/],
    ['{"cmd":"status","n":01}', /^malformed request: expected ',' or '}'/],
    ['{"cmd":"status","n":1.}', /^malformed request: expected a digit after the decimal point/],
    [`{"x":${'['.repeat(127)}${']'.repeat(127)},"cmd":"status"}`, /^malformed request: nested too deeply/],
    [`{"x":${'['.repeat(60000)}`, /^malformed request: nested too deeply/],
    [
      Buffer.from([0x7b, 0x22, 0x63, 0x6d, 0x64, 0x22, 0x3a, 0x22, 0xff, 0x22, 0x7d]),
      /^malformed request: invalid UTF-8/,
    ],
    [Buffer.from('{"cmd":"\xc0\xaf"}', 'latin1'), /^malformed request: invalid UTF-8/],
    ['{}', /^malformed request: missing field `cmd`$/],
    ['{"cmd":"reboot"}', /^unknown command: reboot$/],
    ['{"cmd":"Status"}', /^unknown command: Status$/],
  ];
  for (const [line, error] of cases) {
    const text = await exchange(socketPath, line);
    assert.ok(text.endsWith('\n') && text.indexOf('\n') === text.length - 1, `one reply line for ${line}`);
    const reply = JSON.parse(text);
    assert.deepEqual(Object.keys(reply), ['ok', 'error']);
    assert.equal(reply.ok, false);
    assert.match(reply.error, error, `reply to ${String(line).slice(0, 40)}`);
  }
  assert.equal(await exchange(socketPath, { cmd: 'status' }), NOT_ENROLLED);
});

test('a request line beyond 64 KiB is refused without reading on for ever', async (t) => {
  const { socketPath } = await startAgent(t);
  const client = await AgentClient.connect(socketPath);
  client.write(Buffer.alloc(70 * 1024, 'a')); // no line feed at all
  await client.ended();
  assert.equal(client.text(), '{"ok":false,"error":"request line longer than 65536 bytes"}\n');
  client.destroy();
});

test('a client that disconnects before finishing its line gets nothing and harms nothing', async (t) => {
  const { socketPath } = await startAgent(t);
  const client = await AgentClient.connect(socketPath);
  client.write('{"cmd":"sta');
  client.endInput();
  await client.ended();
  assert.equal(client.data.length, 0);
  client.destroy();
  assert.equal(await exchange(socketPath, { cmd: 'status' }), NOT_ENROLLED);
});

test('start_session refuses unknown users and incomplete requests with a clear error', async (t) => {
  const { socketPath } = await startAgent(t, ['--shell', 'echo should-not-run']);
  const cases = [
    [{ ...START, targetUsername: 'no-such-user-velto' }, 'no such user: no-such-user-velto'],
    [{ ...START, targetUsername: 'bob\u0000' }, 'no such user: bob\u0000'],
    [{ ...START, targetUsername: 'root\u0000x' }, 'no such user: root\u0000x'],
    [{ ...START, targetUsername: '' }, 'targetUsername is empty'],
    [{ cmd: 'start_session', deviceId: 'd', targetUsername: 'root' }, 'start_session is missing sessionJwt'],
    [{ cmd: 'start_session', sessionJwt: 's' }, 'start_session is missing deviceId, targetUsername'],
  ];
  for (const [request, error] of cases) {
    const text = await exchange(socketPath, request);
    assert.deepEqual(JSON.parse(text), { ok: false, error }, JSON.stringify(request));
    assert.ok(!text.includes('should-not-run'));
  }
});

test('--refuse answers every request with ok false and its text, empty included', async (t) => {
  const cases = [
    [['--refuse=device is offline'], 'device is offline'],
    [['--refuse='], ''],
    [['--refuse'], 'refused by velto-dev-agent'],
    [['--refuse=quote " backslash \\ tab \t é'], 'quote " backslash \\ tab \t é'],
  ];
  for (const [args, error] of cases) {
    const { socketPath } = await startAgent(t, args);
    for (const request of [
      { cmd: 'status' },
      START,
      { cmd: 'enroll', sessionJwt: 's', identityId: 'i', deviceLabel: 'd' },
    ]) {
      const text = await exchange(socketPath, request);
      assert.equal(text, `{"ok":false,"error":${JSON.stringify(error)}}\n`);
    }
  }
});

test('--close-before-reply reads the request and closes without a byte', async (t) => {
  const { socketPath } = await startAgent(t, ['--close-before-reply']);
  for (const request of [{ cmd: 'status' }, START]) {
    const client = await sendRequest(socketPath, request);
    await client.ended();
    assert.equal(client.data.length, 0);
    assert.equal(client.error, null);
    client.destroy();
  }
});

test('--garbage answers with one line that is not JSON', async (t) => {
  const { socketPath } = await startAgent(t, ['--garbage']);
  const text = await exchange(socketPath, START);
  assert.ok(text.endsWith('\n'));
  assert.equal(text.indexOf('\n'), text.length - 1);
  assert.throws(() => JSON.parse(text));
});

test('--reply-delay-ms holds the reply back and then answers normally', async (t) => {
  const { socketPath } = await startAgent(t, ['--reply-delay-ms', '300']);
  const started = performance.now();
  const client = await sendRequest(socketPath, { cmd: 'status' });
  const { line } = await client.reply();
  const waited = performance.now() - started;
  assert.equal(line, NOT_ENROLLED.trimEnd());
  assert.ok(waited >= 290, `replied after ${waited} ms`);
  await client.ended();
  client.destroy();
});

test('bad command lines are refused with the usage and exit status 2', async () => {
  const cases = [
    [['--bogus'], /unknown argument: --bogus/],
    [['--reply-delay-ms', 'soon'], /--reply-delay-ms needs a number/],
    [['--reply-delay-ms', '-5'], /--reply-delay-ms needs a number/],
    [['--flood-bytes'], /--flood-bytes needs a number/],
    [['--flood-bytes', '1e6'], /--flood-bytes needs a number/],
    [['--socket'], /--socket needs a path/],
    [['--shell', ''], /--shell needs a command/],
    [['--echo', '--shell', 'true'], /exclude one another/],
    [['--garbage', '--refuse'], /exclude one another/],
    [['--echo=1'], /unknown argument: --echo=1/],
  ];
  for (const [args, error] of cases) {
    const { code, stderr } = await runToEnd(agentBinary, args);
    assert.equal(code, 2, args.join(' '));
    assert.match(stderr, error);
    assert.match(stderr, /usage: velto-dev-agent/);
  }
  const help = await runToEnd(agentBinary, ['--help']);
  assert.equal(help.code, 0);
  assert.match(help.stdout, /--flood-bytes N/);
});
