// Starting the three browsers the bench compares: the application itself (driven by WebKitWebDriver, as the
// end-to-end tests drive it), MiniBrowser (WebKitGTK's own sample browser, same engine) and Debian's Chromium.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Session, freePort, retryFor } from '../../tests/e2e/lib/harness.mjs';
import { processTree } from './memory.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const stampExec = path.join(here, 'stamp-exec');
export const miniBrowserBinary = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
export const chromiumBinary = '/usr/bin/chromium';

export const haveMiniBrowser = () => existsSync(miniBrowserBinary);
export const haveChromium = () => existsSync(chromiumBinary);
export const haveXterm = () => existsSync('/usr/bin/xterm');

async function stopChild(child, signal = 'SIGTERM') {
  if (child.exitCode === null && child.signalCode === null) {
    child.kill(signal);
    const killer = setTimeout(() => child.kill('SIGKILL'), 5000);
    await new Promise((r) => child.once('exit', r));
    clearTimeout(killer);
  }
}

// Chromium's helpers (the zygote, the GPU and network processes) outlive the browser process by a moment and keep
// writing the profile meanwhile, so removing the home directory straight after the browser exits fails with
// ENOTEMPTY. The tree is noted before the stop; the helpers are waited for (killed after 5 s), and the removal is
// tried again for a while before its failure is reported.
async function waitGone(pids, ms = 5000) {
  const deadline = Date.now() + ms;
  const alive = (pid) => {
    try {
      process.kill(pid, 0);
      return true;
    } catch {
      return false;
    }
  };
  let left = pids.filter(alive);
  while (left.length && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 50));
    left = left.filter(alive);
  }
  for (const pid of left) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // Gone in between.
    }
  }
}

async function removeDir(dir) {
  await retryFor(10000, () => rm(dir, { recursive: true, force: true, maxRetries: 3, retryDelay: 100 }));
}

// The application under WebKitWebDriver on `display`. With `stamp`, the driver starts it through stamp-exec,
// which writes the exec time to that file. `env` goes to the driver, which hands its environment to the app.
export async function launchApp({ display, appBinary, env = {}, stamp = null }) {
  const home = await mkdtemp(path.join(os.tmpdir(), 'velto-bench-home-'));
  const port = await freePort();
  const driverEnv = {
    ...process.env,
    DISPLAY: display,
    HOME: home,
    XDG_RUNTIME_DIR: home,
    NO_AT_BRIDGE: '1',
    VELTO_AUTOMATION: '1',
    ...env,
  };
  delete driverEnv.DBUS_SESSION_BUS_ADDRESS;
  let binary = appBinary;
  if (stamp) {
    driverEnv.VELTO_BENCH_STAMP = stamp;
    driverEnv.VELTO_BENCH_EXEC = appBinary;
    binary = stampExec;
  }
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], { env: driverEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  let driverLog = '';
  driver.stdout.on('data', (d) => (driverLog += d));
  driver.stderr.on('data', (d) => (driverLog += d));
  const base = `http://127.0.0.1:${port}`;
  const stopAll = async () => {
    await stopChild(driver);
    await rm(home, { recursive: true, force: true });
  };
  try {
    await retryFor(10000, async () => {
      const res = await fetch(`${base}/status`);
      if (!res.ok) throw new Error('driver not ready');
    });
    const res = await fetch(`${base}/session`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({
        capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation'] } } },
      }),
      signal: AbortSignal.timeout(30000),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`new session failed: ${JSON.stringify(json)}`);
    const session = new Session(base, json.value.sessionId);
    await session.cmd('POST', '/timeouts', { script: 900000 });
    await session.waitFor(() => document.readyState === 'complete' && !!window.veltoBridge, {
      timeout: 30000,
      what: 'the page to load',
    });
    return {
      session,
      driverPid: driver.pid,
      driverLog: () => driverLog,
      async stop() {
        try {
          await fetch(`${base}/session/${session.id}`, { method: 'DELETE', signal: AbortSignal.timeout(10000) });
        } catch {
          // The driver is stopped below either way.
        }
        await stopAll();
      },
    };
  } catch (err) {
    await stopAll();
    throw new Error(`${err.message}\n--- driver output ---\n${driverLog}`, { cause: err });
  }
}

// A browser started directly on `url`. `kind` is 'minibrowser' or 'chromium'.
export async function launchBrowser({ display, kind, url, stamp = null, extraArgs = [] }) {
  const home = await mkdtemp(path.join(os.tmpdir(), `velto-bench-${kind}-`));
  const env = { ...process.env, DISPLAY: display, HOME: home, XDG_RUNTIME_DIR: home, NO_AT_BRIDGE: '1' };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  let binary;
  let args;
  if (kind === 'minibrowser') {
    binary = miniBrowserBinary;
    // The client runs its web process in WebKit's bubblewrap sandbox; so does the reference.
    args = ['--enable-sandbox', ...extraArgs, url];
  } else {
    binary = chromiumBinary;
    // As root Chromium needs --no-sandbox; the rest keeps it off this machine's closed network. It draws in
    // software under Xvfb, as the WebKit browsers do.
    args = [
      '--no-sandbox',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--disable-quic',
      '--password-store=basic',
      `--user-data-dir=${path.join(home, 'profile')}`,
      '--window-size=1100,760',
      ...extraArgs,
      `--app=${url}`,
    ];
  }
  if (stamp) {
    env.VELTO_BENCH_STAMP = stamp;
    env.VELTO_BENCH_EXEC = binary;
    binary = stampExec;
  }
  const child = spawn(binary, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stdout.on('data', (d) => (log += d));
  child.stderr.on('data', (d) => (log += d));
  return {
    pid: child.pid,
    log: () => log,
    async stop() {
      const below = (await processTree(child.pid)).map((p) => p.pid).filter((pid) => pid !== child.pid);
      await stopChild(child);
      await waitGone(below);
      await removeDir(home);
    },
  };
}

export async function readStampMs(file) {
  const text = (await readFile(file, 'utf8')).trim();
  return Number(BigInt(text) / 1000n) / 1000;
}
