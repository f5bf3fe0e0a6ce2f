// velto-dev-agent's stream phase: a real 40 x 120 pseudo-terminal, raw bytes both ways, the two ways a session
// ends, sessions side by side, and the --echo and --flood-bytes stand-ins for a shell.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { createReadStream } from 'node:fs';
import { chown, readFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { isRoot, runToEnd, sendRequest, startAgent, tempDir } from './helpers.mjs';

const me = os.userInfo().username;
const start = (targetUsername = me) => ({
  cmd: 'start_session',
  sessionJwt: 'token',
  deviceId: 'dev-ssh-1',
  targetUsername,
});

// Starts a session and checks the reply; resolves with the client, positioned after the reply line.
async function openSession(socketPath, targetUsername, trailing = '') {
  const client = await sendRequest(socketPath, start(targetUsername), trailing);
  const { line } = await client.reply();
  assert.equal(line, '{"ok":true}');
  return client;
}

// Output after the reply line.
const streamOf = (client) => client.data.subarray(client.data.indexOf(0x0a) + 1);
const REPLY_LENGTH = '{"ok":true}\n'.length;
const streamLength = (client) => client.length - REPLY_LENGTH;

// A shell command that puts its terminal into raw mode (no echo, no translation, no signal keys) and says so.
const RAW = 'stty raw -echo -iexten && echo READY';

test("the user's login shell runs on a 40 x 120 terminal with a login environment", async (t) => {
  const { socketPath } = await startAgent(t);
  const client = await openSession(socketPath, me);
  // The arithmetic makes the marker appear only in the shell's output, never in the terminal's echo of the input.
  client.write(
    'echo "velto-$((6*7))-begin"; stty size; tput cols; tput lines; echo "$TERM|$USER|$HOME|$(pwd)"; ' +
      'echo "velto-$((6*7))-end"; exit\n',
  );
  await client.ended();
  const out = streamOf(client).toString('utf8');
  const body = out.slice(out.indexOf('velto-42-begin'), out.indexOf('velto-42-end'));
  const home = os.userInfo().homedir;
  assert.match(body, /velto-42-begin\r\n40 120\r\n120\r\n40\r\n/);
  assert.ok(body.includes(`xterm-256color|${me}|${home}|${home}\r\n`), body);
  client.destroy();
});

test('--shell runs the command on the same 40 x 120 terminal and the stream ends when it exits', async (t) => {
  const { socketPath } = await startAgent(t, ['--shell', 'stty size; tput cols; tput lines; test -t 0 && echo tty']);
  const client = await openSession(socketPath, me);
  await client.ended();
  assert.equal(streamOf(client).toString('utf8'), '40 120\r\n120\r\n40\r\ntty\r\n');
  assert.equal(client.error, null);
  client.destroy();
});

test('output written just before the shell exits is delivered in full before the end of the stream', async (t) => {
  const { socketPath } = await startAgent(t, ['--shell', "head -c 300000 /dev/zero | tr '\\000' x; printf END"]);
  const client = await openSession(socketPath, me);
  await client.ended();
  const out = streamOf(client).toString('latin1');
  assert.equal(out.length, 300003);
  assert.equal(out, 'x'.repeat(300000) + 'END');
  client.destroy();
});

test('every byte value travels unchanged in both directions', async (t) => {
  const { socketPath } = await startAgent(t, ['--shell', `${RAW} && head -c 256 | od -An -v -tx1`]);
  const client = await openSession(socketPath, me);
  await client.untilText('READY\n');
  const all = Buffer.from(Array.from({ length: 256 }, (_, i) => i));
  client.write(all);
  await client.ended();
  const text = streamOf(client).toString('latin1');
  const hex = text
    .slice(text.indexOf('READY\n') + 6)
    .split(/\s+/)
    .filter(Boolean);
  assert.deepEqual(
    hex,
    [...all].map((b) => b.toString(16).padStart(2, '0')),
  );
  client.destroy();
});

test('a megabyte of random bytes makes the round trip through the terminal intact', async (t) => {
  const { socketPath } = await startAgent(t, ['--shell', `${RAW} && exec cat`]);
  const client = await openSession(socketPath, me);
  await client.untilText('READY\n');
  const offset = streamOf(client).length;
  const payload = randomBytes(1024 * 1024);
  client.write(payload);
  await client.until((c) => streamLength(c) - offset >= payload.length, 'the echoed megabyte');
  assert.ok(streamOf(client).subarray(offset).equals(payload));
  client.endInput();
  await client.ended();
  client.destroy();
});

test('bytes sent in the same write as the request reach the shell', async (t) => {
  const { socketPath } = await startAgent(t, ['--shell', 'read line; echo "got:$line"']);
  const client = await openSession(socketPath, me, 'early-bytes\n');
  await client.ended();
  assert.match(streamOf(client).toString('utf8'), /got:early-bytes\r\n$/);
  client.destroy();
});

test('a half-close from the client hangs up the shell, which is gone when the stream ends', async (t) => {
  const dir = await tempDir(t);
  const log = path.join(dir, 'hup.log');
  const script = `trap 'echo hangup > ${log}; exit 0' HUP; echo "pid:$$"; sleep 1000 & wait`;
  const { socketPath } = await startAgent(t, ['--shell', script]);
  const client = await openSession(socketPath, me);
  await client.until((c) => /pid:\d+\r\n/.test(c.text()), 'the shell pid');
  const pid = Number(/pid:(\d+)/.exec(client.text())[1]);
  process.kill(pid, 0); // running
  client.endInput();
  await client.ended();
  assert.equal(await readFile(log, 'utf8'), 'hangup\n');
  // The agent reaps the shell before it closes the connection.
  assert.throws(() => process.kill(pid, 0), { code: 'ESRCH' });
  client.destroy();
});

test('a shell that ignores the hang-up is killed, so a session always ends', async (t) => {
  const { socketPath } = await startAgent(t, ['--shell', `trap '' HUP; echo "pid:$$"; exec sleep 1000`]);
  const client = await openSession(socketPath, me);
  await client.until((c) => /pid:\d+\r\n/.test(c.text()), 'the shell pid');
  const pid = Number(/pid:(\d+)/.exec(client.text())[1]);
  client.endInput();
  await client.ended();
  assert.throws(() => process.kill(pid, 0), { code: 'ESRCH' });
  client.destroy();
});

test('a client that vanishes without a half-close also ends its shell', async (t) => {
  // The shell and what it execs hold the write end of a FIFO; the test's read of it ends when they are gone.
  const fifo = path.join(await tempDir(t), 'alive');
  assert.equal((await runToEnd('mkfifo', [fifo])).code, 0);
  const gone = new Promise((resolve, reject) => {
    const reader = createReadStream(fifo);
    reader.on('data', () => {});
    reader.on('end', resolve);
    reader.on('error', reject);
  });
  const { socketPath } = await startAgent(t, ['--shell', `exec 3>${fifo}; echo ready; exec sleep 1000`]);
  const client = await openSession(socketPath, me);
  await client.untilText('ready\r\n');
  client.destroy();
  await gone;
});

test('two sessions run side by side, and a stalled one does not hold up the other', async (t) => {
  const { socketPath } = await startAgent(t, ['--shell', `${RAW} && exec cat`]);
  const a = await openSession(socketPath, me);
  const b = await openSession(socketPath, me);
  await Promise.all([a.untilText('READY\n'), b.untilText('READY\n')]);
  const aOffset = streamOf(a).length;

  // Session A stops reading while a lot of input is pushed through it, so its whole pipeline backs up.
  a.socket.pause();
  const bulk = randomBytes(4 * 1024 * 1024);
  a.write(bulk);

  const bOffset = streamOf(b).length;
  b.write('ping from b');
  await b.until((c) => streamOf(c).subarray(bOffset).toString() === 'ping from b', "b's echo");

  a.socket.resume();
  await a.until((c) => streamLength(c) - aOffset >= bulk.length, "a's echo");
  assert.ok(streamOf(a).subarray(aOffset).equals(bulk));

  // Ending one leaves the other running.
  a.endInput();
  await a.ended();
  const bMore = streamOf(b).length;
  b.write('still here');
  await b.until((c) => streamOf(c).subarray(bMore).toString() === 'still here', "b's second echo");
  b.endInput();
  await b.ended();
  a.destroy();
  b.destroy();
});

test(
  "as root, a session runs as the named user with that user's identity and home",
  { skip: !isRoot && 'needs root' },
  async (t) => {
    const { socketPath } = await startAgent(t, [
      '--shell',
      'id -un; id -u; id -g; echo "$USER|$LOGNAME|$HOME|$(pwd)|$TERM"',
    ]);
    const client = await openSession(socketPath, 'nobody');
    await client.ended();
    // nobody's home does not exist on Debian; the session starts in / then.
    assert.equal(
      streamOf(client).toString('utf8'),
      'nobody\r\n65534\r\n65534\r\nnobody|nobody|/nonexistent|/|xterm-256color\r\n',
    );
    client.destroy();
  },
);

test(
  'an agent that is not root opens sessions only as its own user',
  { skip: !isRoot && 'needs root to start the agent as another user' },
  async (t) => {
    const dir = await tempDir(t);
    await chown(dir, 65534, 65534);
    const { socketPath } = await startAgent(t, ['--shell', 'id -un'], {
      socket: path.join(dir, 'agent.sock'),
      spawnOptions: { uid: 65534, gid: 65534, cwd: '/' },
    });
    const refused = await sendRequest(socketPath, start('root'));
    await refused.ended();
    assert.deepEqual(JSON.parse(refused.text()), {
      ok: false,
      error: 'this agent does not run as root, so it opens sessions only as its own user, not root',
    });
    refused.destroy();

    const own = await openSession(socketPath, 'nobody');
    await own.ended();
    assert.equal(streamOf(own).toString('utf8'), 'nobody\r\n');
    own.destroy();
  },
);

test('--echo sends every byte straight back and ends after the client half-closes', async (t) => {
  const { socketPath } = await startAgent(t, ['--echo']);
  const client = await openSession(socketPath, 'anyone', 'early ');
  const payload = randomBytes(512 * 1024);
  client.write(payload);
  client.endInput();
  await client.ended();
  assert.ok(streamOf(client).equals(Buffer.concat([Buffer.from('early '), payload])));
  client.destroy();
});

test('--flood-bytes sends exactly N bytes of mixed text, then ends the stream', async (t) => {
  for (const total of [0, 1, 5000, 3 * 1024 * 1024 + 7]) {
    const { socketPath } = await startAgent(t, ['--flood-bytes', String(total)]);
    const client = await openSession(socketPath, 'anyone');
    await client.ended();
    const out = streamOf(client);
    assert.equal(out.length, total);
    if (total >= 5000) {
      const text = out.toString('utf8');
      assert.ok(text.startsWith('velto flood line 000: '));
      assert.ok(text.includes('\x1b[1;32m'), 'colour escapes');
      assert.ok(text.includes('漢字 ✓ 🙂\r\n'), 'multi-byte UTF-8');
      // The output repeats one block.
      const period = text.indexOf('velto flood line 000', 1);
      if (period > 0) {
        const bytesPeriod = Buffer.byteLength(text.slice(0, period));
        for (let i = bytesPeriod; i < out.length; i += 4093) {
          assert.equal(out[i], out[i % bytesPeriod]);
        }
      }
    }
    client.destroy();
  }
});
