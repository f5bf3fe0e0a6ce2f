// The world of the page's end-to-end tests: the real application, driven through WebKitWebDriver, with a fake
// Controller and a fake Agent as its peers, and the helpers a test needs to act and look as a user would.
import { spawn } from 'node:child_process';
import { readdir, readFile, readlink, realpath } from 'node:fs/promises';

import { appBinary, launchApp } from '../lib/harness.mjs';
import { startFakeAgent, startFakeController } from '../lib/fakes.mjs';

export const ENTER = '\uE007';
export const CONTROL = '\uE009';
export const SHIFT = '\uE008';
// Releases every modifier key still held.
export const RELEASE = '\uE000';

/** Starts the fakes and the application pointed at them. */
export async function startWorld({ tokens = {}, agentReply } = {}) {
  const controller = await startFakeController({ tokens });
  const agent = await startFakeAgent(agentReply ? { reply: agentReply } : {});
  let app;
  try {
    app = await launchApp({
      env: {
        VELTO_CONTROLLER_URL: controller.url,
        VELTO_AGENT_SOCKET: agent.socketPath,
        // The fakes are on loopback; a proxy from the machine's environment must not sit in between.
        NO_PROXY: '127.0.0.1',
        no_proxy: '127.0.0.1',
      },
    });
  } catch (err) {
    await controller.close();
    await agent.close();
    throw err;
  }
  return {
    controller,
    agent,
    app,
    s: app.session,
    async stop() {
      await app.stop();
      await controller.close();
      await agent.close();
    },
  };
}

/** Which of the page's parts are rendered (laid out with a box), by id. */
export function visible(s, ...ids) {
  return s.execute(
    (names) => Object.fromEntries(names.map((id) => [id, document.getElementById(id).getClientRects().length > 0])),
    ids,
  );
}

export function textOf(s, id) {
  return s.execute((name) => document.getElementById(name).textContent, id);
}

export function waitForText(s, id, expected, what = `#${id} to read ${JSON.stringify(expected)}`) {
  return s.waitFor((name, text) => document.getElementById(name).textContent === text, { what }, id, expected);
}

export function waitVisible(s, id) {
  return s.waitFor((name) => document.getElementById(name).getClientRects().length > 0, { what: `#${id} to show` }, id);
}

async function clear(s, css) {
  const el = await s.find(css);
  await s.cmd('POST', `/element/${el}/clear`, {});
}

/** Types a token into the sign-in card and clicks "Continue". */
export async function submitToken(s, token) {
  await clear(s, '#session-jwt-input');
  await s.type('#session-jwt-input', token);
  await s.click('#login-btn');
}

/** Signs in and waits until the device list has settled (rows, or one of the list's texts). */
export async function signIn(s, token) {
  await submitToken(s, token);
  await waitVisible(s, 'main-view');
  await s.waitFor(() => document.getElementById('devices').textContent !== 'Loading devices\u2026', {
    what: 'the device list to load',
  });
}

/** Clicks "Sign out" when signed in, and waits for the sign-in card. */
export async function signOutIfSignedIn(s) {
  const { 'main-view': signedIn } = await visible(s, 'main-view');
  if (signedIn) {
    await s.click('#sign-out-btn');
    await waitVisible(s, 'login-view');
  }
}

/** Clicks the device row whose name reads `name`. */
export async function clickDevice(s, name) {
  const index = await s.execute(
    (wanted) =>
      [...document.querySelectorAll('#devices .device-row')].findIndex((r) => r.firstChild.textContent === wanted),
    name,
  );
  if (index < 0) {
    throw new Error(`no device row named ${name}`);
  }
  await s.click(`#devices .device-row:nth-child(${index + 1})`);
}

/** Opens a device's connect form and submits `username` with Enter. */
export async function connectAs(s, deviceName, username) {
  await clickDevice(s, deviceName);
  await waitVisible(s, 'connect-form');
  await clear(s, '#connect-username');
  await s.type('#connect-username', username + ENTER);
}

/** The terminal's visible rows as text, trailing blanks removed. */
/** Signs in afresh with `token`, connects to web-1 as alice and resolves with the fake Agent's new session once the
 * terminal has the keyboard. */
export async function liveSession(s, agent, token = 'tok-ada') {
  await signOutIfSignedIn(s);
  await signIn(s, token);
  const count = agent.sessions.length;
  await connectAs(s, 'web-1', 'alice');
  const session = await agent.waitForSession(count + 1);
  await waitForTerminalFocus(s);
  return session;
}

export function terminalRows(s) {
  return s.execute(() =>
    [...document.querySelectorAll('#terminal-container .xterm-rows > div')].map((row) =>
      row.textContent.replace(/\u00a0/g, ' ').trimEnd(),
    ),
  );
}

/** Waits until some terminal row satisfies `match` (a string for an exact row, or a row containing it). */
export function waitForRow(s, text, { exact = false } = {}) {
  return s.waitFor(
    (wanted, whole) =>
      [...document.querySelectorAll('#terminal-container .xterm-rows > div')].some((row) => {
        const line = row.textContent.replace(/\u00a0/g, ' ').trimEnd();
        return whole ? line === wanted : line.includes(wanted);
      }),
    { what: `a terminal row ${exact ? 'reading' : 'containing'} ${JSON.stringify(text)}` },
    text,
    exact,
  );
}

/** The classes and drawn colour of the terminal cells that show `text` (one span of the DOM renderer). */
export function styleOfTerminalText(s, text) {
  return s.execute((wanted) => {
    const span = [...document.querySelectorAll('#terminal-container .xterm-rows span')].find(
      (el) => el.textContent.replace(/\u00a0/g, ' ') === wanted,
    );
    return span ? { classes: [...span.classList], color: getComputedStyle(span).color } : null;
  }, text);
}

/** Waits until the terminal's input element has the keyboard focus, which the page gives it once a session runs. */
export function waitForTerminalFocus(s) {
  return s.waitFor(() => document.activeElement?.classList.contains('xterm-helper-textarea'), {
    what: 'the terminal to take the keyboard focus',
  });
}

/** Types into the terminal as keystrokes (WebDriver cannot type characters outside the BMP: use pasteIntoTerminal). */
export function typeIntoTerminal(s, text) {
  return s.type('.xterm-helper-textarea', text);
}

/** Pastes text into the terminal the way the engine delivers a clipboard paste. */
export function pasteIntoTerminal(s, text) {
  return s.execute((value) => {
    const data = new DataTransfer();
    data.setData('text/plain', value);
    const target = document.querySelector('.xterm-helper-textarea');
    target.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  }, text);
}

/**
 * Puts `text` on the X clipboard of `display`, served by an xclip process as any other program would serve it, and
 * resolves once xclip owns the selection. Call close() when done.
 */
export async function putOnClipboard(display, text) {
  const owner = spawn('xclip', ['-quiet', '-selection', 'clipboard', '-i'], {
    env: { ...process.env, DISPLAY: display },
    stdio: ['pipe', 'ignore', 'pipe'],
  });
  const exited = new Promise((resolve) => owner.once('exit', resolve));
  const close = async () => {
    // A process that never started has nothing to stop (and may never report an exit).
    if (owner.pid === undefined) {
      return;
    }
    if (owner.exitCode === null && owner.signalCode === null) {
      owner.kill('SIGTERM');
    }
    await exited;
  };
  try {
    // xclip says on its error stream when it owns the selection.
    await new Promise((resolve, reject) => {
      let said = '';
      owner.stderr.on('data', (d) => {
        said += d;
        if (said.includes('Waiting for selection request')) {
          resolve();
        }
      });
      owner.once('error', reject);
      owner.once('exit', (code) => reject(new Error(`xclip exited with ${code}: ${said}`)));
      owner.stdin.end(text);
    });
  } catch (err) {
    await close();
    throw err;
  }
  return { close };
}

export function storedToken(s) {
  return s.execute(() => sessionStorage.getItem('velto-terminal-session-jwt'));
}

/** Saves a screenshot under build/e2e-screens/page-<name>.png once the engine has painted the current state. */
export async function screenshot(s, name) {
  await s.executeAsync(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  return s.screenshot(`page-${name}`);
}

/** The process id of the application window on `display` (started by the driver, so not our child). */
export async function applicationPid(display) {
  const binary = await realpath(appBinary);
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) {
      continue;
    }
    try {
      if ((await readlink(`/proc/${entry}/exe`)) !== binary) {
        continue;
      }
      const environ = (await readFile(`/proc/${entry}/environ`, 'latin1')).split('\0');
      if (environ.includes(`DISPLAY=${display}`)) {
        return Number(entry);
      }
    } catch {
      // The process ended while we looked, or is not ours to read.
    }
  }
  throw new Error(`no ${binary} process on display ${display}`);
}
