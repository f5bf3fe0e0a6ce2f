// Shared pieces of the stand-ins' tests: starting a process and waiting for its ready line, a Unix-socket client
// that lets a test await what it expects to read, and per-test temporary directories.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtemp, rm } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

// ctest passes the built binary; by hand the default build directory is used.
export const agentBinary = path.resolve(
  process.env.VELTO_DEV_AGENT_BINARY || path.join(repoRoot, 'build/bin/velto-dev-agent'),
);
export const controllerScript = path.join(repoRoot, 'tools/dev-controller/server.mjs');

export async function tempDir(t) {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'velto-tools-'));
  t.after(() => rm(dir, { recursive: true, force: true }));
  return dir;
}

// Resolves with the first line of a child's standard output that matches `pattern`; rejects if the child exits
// first, with what it printed on standard error.
export function readyLine(child, pattern) {
  return new Promise((resolve, reject) => {
    let out = '';
    let err = '';
    const onOut = (chunk) => {
      out += chunk;
      const match = pattern.exec(out);
      if (match) {
        cleanup();
        resolve(match);
      }
    };
    const onErr = (chunk) => {
      err += chunk;
    };
    const onExit = (code, signal) => {
      cleanup();
      reject(new Error(`exited (${code ?? signal}) before it was ready: ${err}`));
    };
    const onError = (err) => {
      cleanup();
      reject(err);
    };
    const cleanup = () => {
      child.stdout.off('data', onOut);
      child.off('exit', onExit);
      child.off('error', onError);
    };
    child.stdout.setEncoding('utf8');
    child.stderr.setEncoding('utf8');
    child.stdout.on('data', onOut);
    child.stderr.on('data', onErr);
    child.on('exit', onExit);
    child.on('error', onError);
  });
}

// Runs a process to its end; resolves with its exit code and output.
export async function runToEnd(command, args, options = {}) {
  const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
  let stdout = '';
  let stderr = '';
  child.stdout.setEncoding('utf8').on('data', (c) => (stdout += c));
  child.stderr.setEncoding('utf8').on('data', (c) => (stderr += c));
  const [code, signal] = await once(child, 'exit');
  return { code, signal, stdout, stderr };
}

/**
 * Starts velto-dev-agent. With `socket` unset, `--socket DIR/agent.sock` in a fresh temporary directory is
 * passed; pass `socket: null` to let the agent choose from its environment. Stopped with SIGTERM after the test.
 */
export async function startAgent(t, args = [], { socket, env, spawnOptions = {} } = {}) {
  let socketArgs = [];
  if (socket === undefined) {
    socketArgs = ['--socket', path.join(await tempDir(t), 'agent.sock')];
  } else if (socket !== null) {
    socketArgs = ['--socket', socket];
  }
  const child = spawn(agentBinary, [...socketArgs, ...args], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: env ?? process.env,
    ...spawnOptions,
  });
  const exited = once(child, 'exit');
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  // Every agent a test leaves running must stop cleanly on SIGTERM, with nothing said on standard error (where
  // the sanitizers would speak).
  t.after(async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      const [code, signal] = await exited;
      assert.equal(code, 0, `agent exit (${code ?? signal}): ${stderr}`);
      assert.equal(stderr, '');
    }
  });
  const [, socketPath] = await readyLine(child, /^velto-dev-agent listening on (.*)\n/m);
  return { child, socketPath, exited, stderr: () => stderr };
}

/**
 * A client connection that records everything it reads. `until(predicate)` resolves once the predicate holds for
 * the bytes read so far (or rejects if the stream ends first); `ended` resolves when the agent closes its side.
 */
export class AgentClient {
  constructor(socket) {
    this.socket = socket;
    this.chunks = [];
    this.length = 0;
    this.isEnded = false;
    this.error = null;
    this.waiters = new Set();
    socket.on('data', (chunk) => {
      this.chunks.push(chunk);
      this.length += chunk.length;
      this.check();
    });
    socket.on('end', () => {
      this.isEnded = true;
      this.check();
    });
    socket.on('error', (err) => {
      this.error = err;
      this.isEnded = true;
      this.check();
    });
    socket.on('close', () => {
      this.isEnded = true;
      this.check();
    });
  }

  static async connect(socketPath) {
    const socket = net.createConnection({ path: socketPath, allowHalfOpen: true });
    await once(socket, 'connect');
    return new AgentClient(socket);
  }

  // Everything read so far. Joined on demand, so that waiting on `length` alone stays cheap for large streams.
  get data() {
    if (this.chunks.length !== 1) {
      this.chunks = [Buffer.concat(this.chunks, this.length)];
    }
    return this.chunks[0];
  }

  text() {
    return this.data.toString('utf8');
  }

  check() {
    for (const waiter of [...this.waiters]) {
      let value;
      try {
        value = waiter.predicate(this);
      } catch (err) {
        this.waiters.delete(waiter);
        waiter.reject(err);
        continue;
      }
      if (value) {
        this.waiters.delete(waiter);
        waiter.resolve(value);
      } else if (this.isEnded) {
        this.waiters.delete(waiter);
        const got = JSON.stringify(this.data.toString('latin1').slice(-400));
        waiter.reject(new Error(`stream ended while waiting for ${waiter.what}; last bytes read: ${got}`));
      }
    }
  }

  until(predicate, what = 'a condition') {
    return new Promise((resolve, reject) => {
      this.waiters.add({ predicate, resolve, reject, what });
      this.check();
    });
  }

  untilText(needle) {
    return this.until((c) => c.text().includes(needle), JSON.stringify(needle));
  }

  untilBytes(count) {
    return this.until((c) => c.length >= count, `${count} bytes`);
  }

  // Resolves when the agent has closed its side of the connection.
  ended() {
    return new Promise((resolve) => {
      if (this.isEnded) {
        resolve();
        return;
      }
      const done = () => resolve();
      this.socket.once('end', done);
      this.socket.once('close', done);
    });
  }

  // The reply line (without its line feed) and the stream bytes after it.
  async reply() {
    await this.until((c) => c.data.includes(0x0a), 'a reply line');
    const lf = this.data.indexOf(0x0a);
    return { line: this.data.subarray(0, lf).toString('utf8'), rest: this.data.subarray(lf + 1) };
  }

  write(bytes) {
    this.socket.write(bytes);
  }

  // Half-close: the agent sees the end of its input.
  endInput() {
    this.socket.end();
  }

  destroy() {
    this.socket.destroy();
  }
}

// Sends one request line (an object is written as compact JSON) and returns the connected client.
export async function sendRequest(socketPath, request, trailing = '') {
  const client = await AgentClient.connect(socketPath);
  const line = typeof request === 'string' || Buffer.isBuffer(request) ? request : JSON.stringify(request);
  client.write(Buffer.concat([Buffer.from(line), Buffer.from('\n'), Buffer.from(trailing)]));
  return client;
}

// One complete exchange: the reply line, and the connection closed by the agent afterwards.
export async function exchange(socketPath, request) {
  const client = await sendRequest(socketPath, request);
  await client.ended();
  client.destroy();
  return client.text();
}

export const isRoot = typeof process.getuid === 'function' && process.getuid() === 0;
