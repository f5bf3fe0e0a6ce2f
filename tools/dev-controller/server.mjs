#!/usr/bin/env node
// velto-dev-controller: a loopback stand-in for the Controller's two API calls, GET /api/whoami and
// GET /api/devices, answering from a small JSON file. Plain HTTP on 127.0.0.1 only; no dependencies.
//
// Data file: { "tokens": { "<token>": { "whoami": <any JSON>, "devices": <any JSON> } } }
// The records are served exactly as written, so a file may also hold records the client must refuse.
import { createHash, timingSafeEqual } from 'node:crypto';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import { pathToFileURL } from 'node:url';

const USAGE = 'usage: node tools/dev-controller/server.mjs --data FILE [--port N]';

export function parseArgs(argv) {
  let data;
  let port = 0;
  for (let i = 0; i < argv.length; i += 1) {
    const arg = argv[i];
    const [name, inline] =
      arg.startsWith('--') && arg.includes('=')
        ? [arg.slice(0, arg.indexOf('=')), arg.slice(arg.indexOf('=') + 1)]
        : [arg, undefined];
    const value = () => {
      if (inline !== undefined) return inline;
      if (i + 1 >= argv.length) throw new Error(`${name} needs a value`);
      i += 1;
      return argv[i];
    };
    if (name === '--data') {
      data = value();
    } else if (name === '--port') {
      const text = value();
      if (!/^\d{1,5}$/.test(text) || Number(text) > 65535) {
        throw new Error(`--port needs a port number from 0 to 65535, not ${JSON.stringify(text)}`);
      }
      port = Number(text);
    } else if (name === '--help' || name === '-h') {
      return { help: true };
    } else {
      throw new Error(`unknown argument: ${arg}`);
    }
  }
  if (!data) {
    throw new Error('--data FILE is required');
  }
  return { data, port };
}

// Reads and checks the data file; throws an Error whose message says what is wrong with it.
export function loadData(file) {
  let text;
  try {
    text = readFileSync(file, 'utf8');
  } catch (err) {
    throw new Error(`cannot read ${file}: ${err.message}`);
  }
  let parsed;
  try {
    parsed = JSON.parse(text);
  } catch (err) {
    throw new Error(`${file} is not valid JSON: ${err.message}`);
  }
  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  if (!isObject(parsed) || !isObject(parsed.tokens)) {
    throw new Error(`${file} must hold an object with a "tokens" object`);
  }
  const accounts = new Map();
  for (const [token, account] of Object.entries(parsed.tokens)) {
    if (!isObject(account) || !('whoami' in account) || !('devices' in account)) {
      throw new Error(`${file}: the entry for a token must be an object with "whoami" and "devices"`);
    }
    if (token === '' || !/^[\x21-\x7e]+$/.test(token)) {
      throw new Error(`${file}: tokens must be non-empty printable ASCII without spaces`);
    }
    accounts.set(token, { whoami: JSON.stringify(account.whoami), devices: JSON.stringify(account.devices) });
  }
  return accounts;
}

// Tokens are compared through their digests, in constant time, so the time of an answer says nothing about how
// much of a guessed token was right.
function digest(text) {
  return createHash('sha256').update(text, 'utf8').digest();
}

function findAccount(accounts, header) {
  if (typeof header !== 'string') return undefined;
  const match = /^Bearer +([\x21-\x7e]+)$/i.exec(header);
  if (!match) return undefined;
  const offered = digest(match[1]);
  let found;
  for (const [token, account] of accounts) {
    if (timingSafeEqual(digest(token), offered)) found = account;
  }
  return found;
}

const ROUTES = { '/api/whoami': 'whoami', '/api/devices': 'devices' };

export function createServer(accounts) {
  return http.createServer((req, res) => {
    const send = (status, body, headers = {}) => {
      const bytes = Buffer.from(body, 'utf8');
      res.writeHead(status, {
        'content-type': 'application/json',
        'content-length': bytes.length,
        'cache-control': 'no-store',
        ...headers,
      });
      res.end(req.method === 'HEAD' ? undefined : bytes);
    };
    let path;
    try {
      path = new URL(req.url, 'http://127.0.0.1').pathname;
    } catch {
      send(400, '{"error":"bad request"}');
      return;
    }
    const route = ROUTES[path];
    if (!route) {
      send(404, '{"error":"not found"}');
      return;
    }
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      send(405, '{"error":"method not allowed"}', { allow: 'GET, HEAD' });
      return;
    }
    const account = findAccount(accounts, req.headers.authorization);
    if (!account) {
      send(401, '{"error":"unauthorized"}', { 'www-authenticate': 'Bearer' });
      return;
    }
    send(200, account[route]);
  });
}

async function main() {
  let args;
  try {
    args = parseArgs(process.argv.slice(2));
  } catch (err) {
    process.stderr.write(`velto-dev-controller: ${err.message}\n${USAGE}\n`);
    process.exit(2);
  }
  if (args.help) {
    process.stdout.write(`${USAGE}\n`);
    return;
  }
  let accounts;
  try {
    accounts = loadData(args.data);
  } catch (err) {
    process.stderr.write(`velto-dev-controller: ${err.message}\n`);
    process.exit(1);
  }
  const server = createServer(accounts);
  server.on('error', (err) => {
    process.stderr.write(`velto-dev-controller: ${err.message}\n`);
    process.exit(1);
  });
  server.listen(args.port, '127.0.0.1', () => {
    process.stdout.write(`velto-dev-controller listening on http://127.0.0.1:${server.address().port}\n`);
  });
  const stop = () => {
    server.close();
    server.closeAllConnections();
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  await main();
}
