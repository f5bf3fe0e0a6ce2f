// Stand-ins for the two peers of the application, run by the end-to-end tests in the test process:
// a loopback HTTP Controller and a Velto Agent on a Unix socket in a per-test temporary directory.
// Both record what they receive and let the test wait for it through promises, never by sleeping.
import { EventEmitter, once } from 'node:events';
import { mkdtemp, rm } from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

// Resolves when predicate() turns true, re-checking whenever `emitter` emits `event`.
function until(emitter, event, predicate, what) {
  const now = predicate();
  if (now) {
    return Promise.resolve(now);
  }
  return new Promise((resolve, reject) => {
    const check = () => {
      let value;
      try {
        value = predicate();
      } catch (err) {
        emitter.off(event, check);
        emitter.off('closed', closed);
        reject(err);
        return;
      }
      if (value) {
        emitter.off(event, check);
        emitter.off('closed', closed);
        resolve(value);
      }
    };
    const closed = () => {
      emitter.off(event, check);
      reject(new Error(`closed while waiting for ${what}`));
    };
    emitter.on(event, check);
    emitter.once('closed', closed);
  });
}

// A response the test releases by hand, for observing the page while a call is in flight.
function gate() {
  let open;
  const opened = new Promise((resolve) => {
    open = resolve;
  });
  return { opened, open };
}

/**
 * A Controller on 127.0.0.1 (plain HTTP, which the client accepts for a configured base URL).
 *
 * Tokens map to accounts: { whoami: object|string, devices: array|string }. A string is sent as the body verbatim,
 * for bodies that are not valid records. A request without a known bearer token gets 401.
 * `respond(path, answer)` overrides the answer for a path: { status, body, headers, hold }. `hold: true` keeps the
 * response back until the returned gate's open() is called.
 */
export async function startFakeController({ tokens = {} } = {}) {
  const events = new EventEmitter();
  const requests = [];
  const accounts = new Map(Object.entries(tokens));
  const overrides = new Map();

  const server = http.createServer(async (req, res) => {
    const record = { method: req.method, url: req.url, headers: { ...req.headers }, body: '' };
    for await (const piece of req) {
      record.body += piece;
    }
    requests.push(record);
    events.emit('request', record);

    const override = overrides.get(req.url);
    if (override) {
      if (override.gate) {
        await override.gate.opened;
      }
      res.writeHead(override.status ?? 200, { 'content-type': 'application/json', ...override.headers });
      res.end(typeof override.body === 'string' ? override.body : JSON.stringify(override.body ?? null));
      return;
    }

    const authorization = req.headers.authorization ?? '';
    const account = authorization.startsWith('Bearer ') ? accounts.get(authorization.slice(7)) : undefined;
    const field = { '/api/whoami': 'whoami', '/api/devices': 'devices' }[req.url];
    if (!field) {
      res.writeHead(404).end();
      return;
    }
    if (!account) {
      res.writeHead(401, { 'content-type': 'application/json' }).end('{"error":"invalid token"}');
      return;
    }
    const value = account[field] ?? (field === 'devices' ? [] : null);
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(typeof value === 'string' ? value : JSON.stringify(value));
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();

  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    setAccount(token, account) {
      accounts.set(token, account);
    },
    removeAccount(token) {
      accounts.delete(token);
    },
    respond(urlPath, answer) {
      const entry = { ...answer };
      if (answer.hold) {
        entry.gate = gate();
      }
      overrides.set(urlPath, entry);
      return entry.gate;
    },
    clearResponse(urlPath) {
      overrides.delete(urlPath);
    },
    requestsFor(urlPath) {
      return requests.filter((r) => r.url === urlPath);
    },
    // Resolves with the count-th request (1-based) for the path, once it has arrived.
    waitForRequest(urlPath, count = 1) {
      return until(events, 'request', () => this.requestsFor(urlPath)[count - 1], `request ${count} for ${urlPath}`);
    },
    async close() {
      events.emit('closed');
      server.closeAllConnections();
      server.close();
      await once(server, 'close');
    },
  };
}

/**
 * One accepted session on the fake Agent: the bytes the client wrote after its request line, output pushed by the
 * test, and the ends of both directions.
 */
class AgentSession extends EventEmitter {
  constructor(socket, request) {
    super();
    this.socket = socket;
    this.request = request;
    this.received = Buffer.alloc(0);
    this.clientEnded = false;
    this.clientClosed = new Promise((resolve) => socket.once('close', resolve));
    socket.on('end', () => {
      this.clientEnded = true;
      this.emit('data');
    });
  }

  take(bytes) {
    this.received = Buffer.concat([this.received, bytes]);
    this.emit('data');
  }

  // Resolves once the bytes received so far include `expected` (a Buffer or a UTF-8 string).
  waitForReceived(expected) {
    const needle = Buffer.isBuffer(expected) ? expected : Buffer.from(expected, 'utf8');
    return until(
      this,
      'data',
      () => this.received.includes(needle),
      `the client to send ${JSON.stringify(String(needle))}`,
    );
  }

  // Resolves once the client has shut down its sending direction.
  waitForClientEnd() {
    return until(this, 'data', () => this.clientEnded, 'the client to end its direction');
  }

  // Writes terminal output to the client and resolves when the kernel has taken it.
  write(bytes) {
    const data = Buffer.isBuffer(bytes) || bytes instanceof Uint8Array ? bytes : Buffer.from(bytes, 'utf8');
    return new Promise((resolve, reject) => this.socket.write(data, (err) => (err ? reject(err) : resolve())));
  }

  // Ends the session from the Agent's side, as a remote shell exiting does.
  end() {
    this.socket.end();
  }
}

/**
 * A Velto Agent on a Unix socket in a fresh temporary directory.
 *
 * `reply(request)` decides each answer (or returns a promise of it): an object is sent as one JSON line; { raw: string|Buffer } is sent as it
 * stands (for malformed or unterminated replies); { hold: true } never answers. Every answer but an accepted start
 * closes the connection after it unless it says thenClose: false. A start_session request answered with ok true
 * becomes an AgentSession; `extra` bytes in the answer are written in the same write as the reply line.
 */
export async function startFakeAgent({ reply = () => ({ ok: true }) } = {}) {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'velto-agent-'));
  const socketPath = path.join(dir, 'agent.sock');
  const events = new EventEmitter();
  const requests = [];
  const rawRequestLines = [];
  const sessions = [];
  const sockets = new Set();
  let decide = reply;

  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
    let pending = Buffer.alloc(0);
    let session = null;
    let lineSeen = false;

    socket.on('data', (chunk) => {
      if (session) {
        session.take(chunk);
        return;
      }
      pending = Buffer.concat([pending, chunk]);
      if (lineSeen) {
        return;
      }
      const newline = pending.indexOf(0x0a);
      if (newline < 0) {
        return;
      }
      lineSeen = true;
      const line = Buffer.from(pending.subarray(0, newline));
      pending = pending.subarray(newline + 1);
      rawRequestLines.push(line);
      let request;
      try {
        request = JSON.parse(line.toString('utf8'));
      } catch {
        request = { unparsable: line.toString('utf8') };
      }
      requests.push(request);
      events.emit('request', request);
      // The answer may be a promise, so that a test can hold the reply while it looks at the page.
      Promise.resolve(decide(request)).then((answer) => answerRequest(socket, request, answer));
    });

    const answerRequest = (socket, request, answer) => {
      if (socket.destroyed || (answer && answer.hold)) {
        return;
      }
      const accepted = request.cmd === 'start_session' && answer && answer.ok === true;
      const head = answer && 'raw' in answer ? answer.raw : JSON.stringify(stripExtra(answer)) + '\n';
      const extra = answer && answer.extra ? Buffer.from(answer.extra) : Buffer.alloc(0);
      if (accepted) {
        session = new AgentSession(socket, request);
        // Whatever the client wrote after its request line, before the reply, belongs to the session.
        if (pending.length) {
          session.take(pending);
        }
      }
      socket.write(Buffer.concat([Buffer.from(head), extra]));
      if (accepted) {
        sessions.push(session);
        events.emit('session', session);
      } else if (!answer || answer.thenClose !== false) {
        socket.end();
      }
    };
  });
  server.listen(socketPath);
  await once(server, 'listening');

  return {
    socketPath,
    dir,
    requests,
    rawRequestLines,
    sessions,
    setReply(fn) {
      decide = fn;
    },
    waitForRequest(count = 1) {
      return until(events, 'request', () => requests[count - 1], `Agent request ${count}`);
    },
    // Resolves with the count-th accepted session (1-based).
    waitForSession(count = 1) {
      return until(events, 'session', () => sessions[count - 1], `Agent session ${count}`);
    },
    async close() {
      events.emit('closed');
      for (const s of sessions) {
        s.emit('closed');
      }
      for (const socket of sockets) {
        socket.destroy();
      }
      server.close();
      await once(server, 'close');
      await rm(dir, { recursive: true, force: true });
    },
  };
}

function stripExtra(answer) {
  if (!answer || typeof answer !== 'object' || Array.isArray(answer)) {
    return answer;
  }
  const { extra, thenClose, ...rest } = answer;
  return rest;
}
