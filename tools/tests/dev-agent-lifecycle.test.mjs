// velto-dev-agent's socket file and process life: where it listens, how it creates and checks its socket, what
// it does with whatever is already at the path, and a clean stop on SIGTERM/SIGINT.
import assert from 'node:assert/strict';
import { chmod, lstat, mkdir, readdir, readFile, stat, unlink, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { agentBinary, exchange, runToEnd, sendRequest, startAgent, tempDir } from './helpers.mjs';

const STATUS = '{"ok":true,"enrolled":false,"userAgentId":"","gatewayAddress":""}\n';

// The environment without any of the variables that choose the socket path.
function baseEnv(extra) {
  const env = { ...process.env };
  for (const name of ['VELTO_AGENT_SOCKET', 'IPC_SOCKET_PATH', 'DATA_DIR', 'HOME', 'USERPROFILE']) {
    delete env[name];
  }
  return { ...env, ...extra };
}

// Resolves once the process runs at least `count` threads.
async function threadCount(pid, count) {
  while ((await readdir(`/proc/${pid}/task`)).length < count) {
    await new Promise(setImmediate);
  }
}

test('the socket is created with mode 0600 and removed on SIGTERM and on SIGINT', async (t) => {
  for (const signal of ['SIGTERM', 'SIGINT']) {
    const { child, socketPath, exited } = await startAgent(t);
    const st = await lstat(socketPath);
    assert.ok(st.isSocket());
    assert.equal(st.mode & 0o777, 0o600);
    assert.equal(await exchange(socketPath, { cmd: 'status' }), STATUS);
    child.kill(signal);
    const [code] = await exited;
    assert.equal(code, 0, signal);
    await assert.rejects(lstat(socketPath), { code: 'ENOENT' });
  }
});

test('stopping the agent ends live sessions and their shells, and stops a pending delayed reply', async (t) => {
  const { child, socketPath, exited } = await startAgent(t, ['--shell', 'echo "pid:$$"; exec sleep 1000']);
  const session = await sendRequest(socketPath, {
    cmd: 'start_session',
    sessionJwt: 't',
    deviceId: 'd',
    targetUsername: os.userInfo().username,
  });
  await session.until((c) => /pid:\d+\r\n/.test(c.text()), 'the shell pid');
  const pid = Number(/pid:(\d+)/.exec(session.text())[1]);
  child.kill('SIGTERM');
  await session.ended();
  const [code] = await exited;
  assert.equal(code, 0);
  // The agent reaps every shell before it exits.
  assert.throws(() => process.kill(pid, 0), { code: 'ESRCH' });
  session.destroy();

  const delayed = await startAgent(t, ['--reply-delay-ms', '86400000']);
  const waiting = await sendRequest(delayed.socketPath, { cmd: 'status' });
  // The connection has its own thread once the agent took it; nothing else tells from outside, so look for it.
  await threadCount(delayed.child.pid, 2);
  // The reply is due in a day; the stop must not wait for it.
  delayed.child.kill('SIGTERM');
  await waiting.ended();
  assert.equal(waiting.length, 0);
  assert.equal((await delayed.exited)[0], 0);
  waiting.destroy();
});

test('a socket left behind by an agent that died is replaced', async (t) => {
  const dir = await tempDir(t);
  const socket = path.join(dir, 'agent.sock');
  const first = await startAgent(t, [], { socket });
  first.child.kill('SIGKILL');
  await first.exited;
  assert.ok((await lstat(socket)).isSocket(), 'the dead agent left its socket');
  const second = await startAgent(t, [], { socket });
  assert.equal(await exchange(second.socketPath, { cmd: 'status' }), STATUS);
});

test('a live agent on the path is left alone and the newcomer exits with an error', async (t) => {
  const first = await startAgent(t);
  const { code, stderr } = await runToEnd(agentBinary, ['--socket', first.socketPath]);
  assert.equal(code, 1);
  assert.equal(stderr, `velto-dev-agent: another agent is already listening on ${first.socketPath}\n`);
  assert.equal(await exchange(first.socketPath, { cmd: 'status' }), STATUS);
});

test('paths the agent must not use are refused with a clear error and left untouched', async (t) => {
  const dir = await tempDir(t);
  const regular = path.join(dir, 'file');
  await writeFile(regular, 'precious');
  const open = path.join(dir, 'open');
  await mkdir(open);
  await chmod(open, 0o777);
  const cases = [
    [regular, `${regular} exists and is not a socket; not touching it`],
    [path.join(regular, 'agent.sock'), `the socket directory ${regular} is not a directory`],
    [path.join(open, 'agent.sock'), `the socket directory ${open} is writable by other users and not sticky`],
    [path.join(dir, 'a', 'b', 'agent.sock'), `cannot create the socket directory ${path.join(dir, 'a', 'b')}: `],
    [path.join(dir, 'x'.repeat(120)), 'socket path too long'],
  ];
  for (const [socket, error] of cases) {
    const { code, stderr } = await runToEnd(agentBinary, ['--socket', socket]);
    assert.equal(code, 1, socket);
    assert.ok(stderr.startsWith(`velto-dev-agent: ${error}`), stderr);
  }
  assert.equal(await readFile(regular, 'utf8'), 'precious');
});

test('a sticky shared directory is accepted and a missing last directory is created private', async (t) => {
  const dir = await tempDir(t);
  const shared = path.join(dir, 'shared');
  await mkdir(shared);
  await chmod(shared, 0o1777);
  const a = await startAgent(t, [], { socket: path.join(shared, 'agent.sock') });
  assert.equal(await exchange(a.socketPath, { cmd: 'status' }), STATUS);

  const fresh = path.join(dir, 'fresh');
  const b = await startAgent(t, [], { socket: path.join(fresh, 'agent.sock') });
  assert.equal((await stat(fresh)).mode & 0o777, 0o700);
  assert.equal(await exchange(b.socketPath, { cmd: 'status' }), STATUS);
});

test('without --socket the agent listens where the client looks', async (t) => {
  const dir = await tempDir(t);
  const cases = [
    [
      { VELTO_AGENT_SOCKET: path.join(dir, 'v.sock'), IPC_SOCKET_PATH: path.join(dir, 'i.sock') },
      path.join(dir, 'v.sock'),
    ],
    [{ VELTO_AGENT_SOCKET: '', IPC_SOCKET_PATH: path.join(dir, 'i.sock') }, path.join(dir, 'i.sock')],
    [{ DATA_DIR: `${dir}///`, HOME: '/nonexistent' }, path.join(dir, 'agent.sock')],
    [{ HOME: `${dir}/` }, path.join(dir, '.velto-agent', 'agent.sock')],
    [{ USERPROFILE: `${dir}/profile` }, path.join(dir, 'profile', '.velto-agent', 'agent.sock')],
  ];
  for (const [vars, expected] of cases) {
    if (vars.USERPROFILE) {
      await mkdir(vars.USERPROFILE, { mode: 0o700 });
    }
    const { socketPath, child, exited } = await startAgent(t, [], { socket: null, env: baseEnv(vars) });
    assert.equal(socketPath, expected, JSON.stringify(vars));
    assert.equal(await exchange(socketPath, { cmd: 'status' }), STATUS);
    child.kill('SIGTERM');
    await exited;
  }
  assert.equal((await stat(path.join(dir, '.velto-agent'))).mode & 0o777, 0o700);
});

test('on stop the agent removes only its own socket file, not one that replaced it', async (t) => {
  const { child, socketPath, exited } = await startAgent(t);
  await unlink(socketPath);
  await writeFile(socketPath, 'someone else');
  child.kill('SIGTERM');
  await exited;
  assert.equal(await readFile(socketPath, 'utf8'), 'someone else');
});
