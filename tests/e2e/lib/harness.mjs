// Drives the real application in the real web engine: a private X server (Xvfb), WebKitWebDriver, and a classic
// WebDriver session whose browser is our own executable, started by the driver with "--automation".
import { spawn, execFile } from 'node:child_process';
import { mkdtemp, mkdir, rm, writeFile } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../../..');
export const appBinary = process.env.VELTO_APP_BINARY || path.join(repoRoot, 'build/bin/velto-terminal-client');
export const screenshotDir = path.join(repoRoot, 'build/e2e-screens');

const execFileAsync = promisify(execFile);

// Resolves with the value of `fn` once it stops throwing, or rejects with its last error after `ms`.
export async function retryFor(ms, fn) {
  const deadline = Date.now() + ms;
  let last;
  while (Date.now() < deadline) {
    try {
      return await fn();
    } catch (err) {
      last = err;
      await new Promise((r) => setTimeout(r, 50));
    }
  }
  throw last;
}

// A loopback TCP port that was free a moment ago.
export async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Starts Xvfb on a display it picks itself (-displayfd), so parallel runs never collide.
/** Resolves with the truthy value of `check()`, polling every 50 ms; rejects naming `what` after `timeout` ms. */
export async function eventually(check, what, timeout = 10000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export async function startXvfb() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const display = await new Promise((resolve, reject) => {
    let text = '';
    child.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    child.once('exit', (code) => reject(new Error(`Xvfb exited with ${code}: ${stderr}`)));
  });
  return {
    display,
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await new Promise((r) => child.once('exit', r));
      }
    },
  };
}

class WebDriverError extends Error {}

// A classic WebDriver client for one session.
export class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  async cmd(method, suffix, body) {
    const res = await fetch(`${this.base}/session/${this.id}${suffix}`, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok) {
      throw new WebDriverError(
        `${method} ${suffix}: ${json.value && json.value.error}: ${json.value && json.value.message}`,
      );
    }
    return json.value;
  }

  // Runs `fn` (a function or its source) in the page with `args`; returns its JSON-able result.
  execute(fn, ...args) {
    const body = typeof fn === 'function' ? `return (${fn}).apply(null, arguments);` : fn;
    return this.cmd('POST', '/execute/sync', { script: body, args });
  }

  // Runs an async function in the page; resolves with what its promise resolves with. A rejection comes back as
  // { rejected: <reason> } so that tests can look at the exact value the page saw.
  executeAsync(fn, ...args) {
    const script = `const done = arguments[arguments.length - 1];
      Promise.resolve().then(() => (${fn}).apply(null, Array.prototype.slice.call(arguments, 0, -1)))
        .then((value) => done({ value }), (reason) => done({ rejected: reason === undefined ? null : reason }));`;
    return this.cmd('POST', '/execute/async', { script, args });
  }

  // Calls a backend command through the page bridge.
  invoke(name, args) {
    return this.executeAsync((n, a) => window.veltoBridge.invoke(n, a), name, args);
  }

  async find(css) {
    const v = await this.cmd('POST', '/element', { using: 'css selector', value: css });
    return Object.values(v)[0];
  }

  async click(css) {
    const el = await this.find(css);
    await this.cmd('POST', `/element/${el}/click`, {});
  }

  async type(css, text) {
    const el = await this.find(css);
    await this.cmd('POST', `/element/${el}/value`, { text });
  }

  async text(css) {
    const el = await this.find(css);
    return this.cmd('GET', `/element/${el}/text`);
  }

  title() {
    return this.cmd('GET', '/title');
  }

  url() {
    return this.cmd('GET', '/url');
  }

  refresh() {
    return this.cmd('POST', '/refresh', {});
  }

  windowRect() {
    return this.cmd('GET', '/window/rect');
  }

  setWindowRect(rect) {
    return this.cmd('POST', '/window/rect', rect);
  }

  // Resolves once `fn` returns something truthy in the page (polled through the driver).
  waitFor(fn, { timeout = 10000, what = 'a condition in the page' } = {}, ...args) {
    return retryFor(timeout, async () => {
      const v = await this.execute(fn, ...args);
      if (!v) throw new Error(`timed out waiting for ${what}`);
      return v;
    });
  }

  // Saves a PNG of the window under build/e2e-screens/<name>.png and returns its path. The picture is taken from
  // the X server (`display`, which launchApp sets), not through WebDriver: the application paints without
  // compositing on software OpenGL, and there the engine never answers WebDriver's Take Screenshot.
  async screenshot(name) {
    await mkdir(screenshotDir, { recursive: true });
    const file = path.join(screenshotDir, `${name}.png`);
    if (!this.display) {
      const b64 = await this.cmd('GET', '/screenshot');
      await writeFile(file, Buffer.from(b64, 'base64'));
      return file;
    }
    await captureWindow(this.display, 'Velto Terminal', file);
    return file;
  }
}

// A PNG of the largest top-level window named `title` on `display` (the whole screen if there is none), taken
// once the window has stopped changing: the last frame the engine sent may still be on its way to the X server,
// so the picture is taken again until two in a row are the same, at most five times. Each capture gives up after
// 20 s.
export async function captureWindow(display, title, file) {
  const windows = (await nativeWindows(display, title)).sort((a, b) => b.width * b.height - a.width * a.height);
  const target = windows.length ? windows[0].id : 'root';
  const env = { ...process.env, DISPLAY: display };
  let last = null;
  for (let i = 0; i < 5; i++) {
    const { stdout } = await execFileAsync('import', ['-window', target, 'png:-'], {
      env,
      encoding: 'buffer',
      maxBuffer: 64 << 20,
      timeout: 20_000,
    });
    if (last && last.equals(stdout)) break;
    last = stdout;
  }
  await writeFile(file, last);
}

// Starts Xvfb, the driver and the application. `env` adds variables for the application (the driver passes its
// own environment on to the browser it starts). Call stop() when done.
export async function launchApp({ env = {}, automation = '1' } = {}) {
  const xvfb = await startXvfb();
  const home = await mkdtemp(path.join(os.tmpdir(), 'velto-e2e-home-'));
  const port = await freePort();
  const driverEnv = {
    ...process.env,
    DISPLAY: xvfb.display,
    HOME: home,
    XDG_RUNTIME_DIR: home,
    NO_AT_BRIDGE: '1',
    VELTO_AUTOMATION: automation,
    ...env,
  };
  delete driverEnv.DBUS_SESSION_BUS_ADDRESS;
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], { env: driverEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  let driverLog = '';
  driver.stdout.on('data', (d) => (driverLog += d));
  driver.stderr.on('data', (d) => (driverLog += d));
  const base = `http://127.0.0.1:${port}`;
  const stopAll = async () => {
    if (driver.exitCode === null) {
      driver.kill('SIGTERM');
      await new Promise((r) => driver.once('exit', r));
    }
    await xvfb.stop();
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
        capabilities: {
          alwaysMatch: {
            'webkitgtk:browserOptions': { binary: appBinary, args: ['--automation'] },
          },
        },
      }),
      // An application that refuses automation would leave the request hanging forever.
      signal: AbortSignal.timeout(20000),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`new session failed: ${JSON.stringify(json)}`);
    const session = new Session(base, json.value.sessionId);
    session.display = xvfb.display;
    await session.waitFor(() => document.readyState === 'complete' && !!window.veltoBridge, {
      what: 'the page to load',
    });
    return {
      session,
      display: xvfb.display,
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
    err.message += `\n--- driver output ---\n${driverLog}`;
    throw err;
  }
}

// The native top-level windows on `display` whose name is `title`, with their geometry, as the X server reports
// them. GTK's 10 x 10 client-leader window, which carries the application's name too, is left out.
export async function nativeWindows(display, title) {
  // xwininfo fails ("Bad Window") when a window goes away while it walks the tree; ask again then. An X server
  // that stops answering ends the wait after 10 s a try.
  let stdout;
  for (let attempt = 1; ; attempt++) {
    try {
      ({ stdout } = await execFileAsync('xwininfo', ['-root', '-tree'], {
        env: { ...process.env, DISPLAY: display },
        timeout: 10_000,
      }));
      break;
    } catch (e) {
      if (attempt === 5) throw e;
    }
  }
  const out = [];
  for (const line of stdout.split('\n')) {
    const m = line.match(/^\s*(0x[0-9a-f]+) "(.*)": \(.*\)\s+(\d+)x(\d+)\+/);
    if (m && m[2] === title && !(m[3] === '10' && m[4] === '10'))
      out.push({ id: m[1], width: Number(m[3]), height: Number(m[4]) });
  }
  return out;
}
