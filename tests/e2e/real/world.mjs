// The world of the end-to-end suite with a real shell: the application driven through WebKitWebDriver, the dev
// Controller on loopback, and the dev Agent opening the user's real login shell in a 40 x 120 pseudo-terminal.
// The helpers act as a user would: they click, type into the terminal and read what it draws.
import { mkdtemp, readFile, readdir, readlink, realpath, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';

import { appBinary, eventually, launchApp } from '../lib/harness.mjs';
import { DEMO_TOKEN, startStandIns } from '../lib/standins.mjs';

export const ENTER = '\uE007';
export const CONTROL = '\uE009';
export const SHIFT = '\uE008';
export const PAGE_UP = '\uE00E';
// Releases every modifier still held down by the same key sequence.
export const RELEASE = '\uE000';

export const DEVICE = 'build-box';
export const USER = os.userInfo().username;
// The prompt the tests give the shell, so that they do not depend on the user's own start-up files.
export const PROMPT = 'e2e$ ';

const TERMINAL_ROWS = '#terminal-container .xterm-rows > div';

/**
 * Starts the stand-ins and the application pointed at them, and signs in with the demo token. `env` adds variables
 * for the application.
 */
export async function startWorld({ env = {} } = {}) {
  const standIns = await startStandIns();
  const work = await mkdtemp(path.join(os.tmpdir(), 'velto-e2e-real-'));
  let app;
  try {
    app = await launchApp({
      env: {
        ...standIns.env,
        // The stand-ins are on loopback; a proxy from the machine's environment must not sit in between.
        NO_PROXY: '127.0.0.1',
        no_proxy: '127.0.0.1',
        ...env,
      },
    });
    const s = app.session;
    await s.type('#session-jwt-input', DEMO_TOKEN);
    await s.click('#login-btn');
    await s.waitFor(
      (name) =>
        [...document.querySelectorAll('#devices .device-row')].some((r) => r.firstElementChild.textContent === name),
      { what: `the device "${DEVICE}" in the list` },
      DEVICE,
    );
  } catch (err) {
    await app?.stop();
    await standIns.stop();
    await rm(work, { recursive: true, force: true });
    throw err;
  }
  let marker = 0;
  const world = {
    standIns,
    app,
    s: app.session,
    // A private directory for the files the shell writes.
    work,
    extraStops: [],
    nextMarker: () => `m${++marker}`,
    async stop() {
      await app.stop();
      for (const stop of world.extraStops) await stop();
      await standIns.stop();
      await rm(work, { recursive: true, force: true });
    },
  };
  return world;
}

/** The terminal's visible rows as text, trailing blanks removed (the DOM renderer draws one block per row). */
export function terminalRows(s) {
  return s.execute(
    (css) => [...document.querySelectorAll(css)].map((row) => row.textContent.replace(/\u00a0/g, ' ').trimEnd()),
    TERMINAL_ROWS,
  );
}

/** Resolves with the rows once `test(rows)` holds for the row texts. */
export async function waitForRows(s, test, what, { timeout = 30000 } = {}) {
  let rows = [];
  try {
    return await eventually(
      async () => {
        rows = await terminalRows(s);
        return test(rows) ? rows : false;
      },
      what,
      timeout,
    );
  } catch (err) {
    err.message += `\nscreen:\n${rows.join('\n').trimEnd()}`;
    throw err;
  }
}

/**
 * Waits until some row reads exactly `text`, or matches it when it is a RegExp; resolves with the rows. A timeout
 * shows the screen it saw last.
 */
export function waitForRow(s, text, { timeout = 30000 } = {}) {
  const pattern = text instanceof RegExp ? text : new RegExp(`^${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`);
  return waitForRows(s, (rows) => rows.some((row) => pattern.test(row)), `a terminal row matching ${pattern}`, {
    timeout,
  });
}

/**
 * Waits until the screen shows `text`, which may wrap over several rows: the rows, each padded to the terminal's
 * 120 columns, are read as one run of text.
 */
export function waitForScreenText(s, text) {
  return s.waitFor(
    (css, wanted) =>
      [...document.querySelectorAll(css)]
        .map((row) => row.textContent.replace(/\u00a0/g, ' ').padEnd(120))
        .join('')
        .includes(wanted),
    { timeout: 30000, what: `the screen to show ${JSON.stringify(text)}` },
    TERMINAL_ROWS,
    text,
  );
}

export function typeIntoTerminal(s, text) {
  return s.type('.xterm-helper-textarea', text);
}

/** Saves a screenshot under build/e2e-screens/real-<name>.png once the engine has painted the current state. */
export async function screenshot(s, name) {
  await s.executeAsync(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  return s.screenshot(`real-${name}`);
}

async function clearField(s, css) {
  const el = await s.find(css);
  await s.cmd('POST', `/element/${el}/clear`, {});
}

/**
 * Connects to the device as the user through the device row and the connect form, waits for the shell, and gives
 * it a known prompt, no history file and the world's directory as its working directory. Resolves with the shell's
 * process id.
 */
export async function connect(world) {
  const { s } = world;
  const index = await s.execute(
    (name) =>
      [...document.querySelectorAll('#devices .device-row')].findIndex((r) => r.firstElementChild.textContent === name),
    DEVICE,
  );
  await s.click(`#devices .device-row:nth-child(${index + 1})`);
  await s.waitFor(() => !document.getElementById('connect-form').classList.contains('hidden'), {
    what: 'the connect form',
  });
  await clearField(s, '#connect-username');
  await s.type('#connect-username', USER);
  await s.click('#connect-form button[type="submit"]');
  await waitForRow(s, `Connecting to ${DEVICE} as ${USER}...`);
  await s.waitFor(() => document.activeElement?.classList.contains('xterm-helper-textarea'), {
    what: 'the terminal to take the keyboard focus once the session runs',
  });
  // Typing only once the user's own prompt is drawn keeps the keys clear of the login shell's start-up output.
  await waitForRow(s, /[$#]$/);
  // The history file is dropped first, so nothing typed by the tests lands in the user's own history.
  const pid = await run(
    world,
    `unset HISTFILE PROMPT_COMMAND; PS1='${PROMPT}'; cd '${world.work}'; echo "@@pid""@@$$"`,
    /^@@pid@@(\d+)$/,
  );
  return Number(pid[1]);
}

/**
 * Types `command` and Enter, followed by an echo of a fresh marker and the exit status, and waits for the marker's
 * output row. When `pattern` is given, waits for a row matching it too and resolves with its match; otherwise
 * resolves with the command's exit status. The marker is split by quotes on the command line, so the echoed
 * command line never matches.
 */
export async function run(world, command, pattern, { timeout = 30000 } = {}) {
  const { s } = world;
  const marker = world.nextMarker();
  await typeIntoTerminal(s, `${command}; echo "@@${marker}""@@$?"${ENTER}`);
  const done = new RegExp(`^@@${marker}@@(\\d+)$`);
  let rows;
  try {
    rows = await waitForRow(s, done, { timeout, what: `the end of: ${command}` });
  } catch (err) {
    // What the screen showed instead is the most useful part of such a failure.
    const shot = await screenshot(s, `failed-${marker}`).catch(() => null);
    const seen = await terminalRows(s).catch(() => []);
    err.message += `\nscreen (${shot}):\n${seen.join('\n').trimEnd()}`;
    throw err;
  }
  const status = Number(rows.map((r) => done.exec(r)).find(Boolean)[1]);
  if (!pattern) {
    return status;
  }
  const match = rows.map((r) => pattern.exec(r)).find(Boolean);
  if (!match) {
    throw new Error(`no row matches ${pattern} after: ${command}\n${rows.join('\n')}`);
  }
  return match;
}

/** Whether a process is gone (a zombie no one has reaped yet counts as gone: it runs no more). */
export async function processGone(pid) {
  try {
    const status = await readFile(`/proc/${pid}/status`, 'utf8');
    return /^State:\s+Z/m.test(status);
  } catch {
    return true;
  }
}

export { eventually };

/** The process ids whose parent is `pid`. */
export async function childrenOf(pid) {
  const out = [];
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = await readFile(`/proc/${entry}/stat`, 'utf8');
      // The command name may hold spaces and parentheses: the fields after it start at the last ')'.
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[1]) === pid)
        out.push({
          pid: Number(entry),
          cmdline: (await readFile(`/proc/${entry}/cmdline`, 'utf8')).split('\0').join(' ').trim(),
        });
    } catch {
      // The process ended while we looked.
    }
  }
  return out;
}

/** The process id of the application on `display` (started by the driver, so not our child). */
export async function applicationPid(display) {
  const binary = await realpath(appBinary);
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if ((await readlink(`/proc/${entry}/exe`)) !== binary) continue;
      const environ = (await readFile(`/proc/${entry}/environ`, 'latin1')).split('\0');
      if (environ.includes(`DISPLAY=${display}`)) return Number(entry);
    } catch {
      // The process ended while we looked, or is not ours to read.
    }
  }
  return null;
}
