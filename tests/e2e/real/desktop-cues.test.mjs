// The terminal as a desktop application, driven with real X input (xdotool) against a real shell through the dev
// Agent: keyboard focus and shortcuts, links opened in a stand-in for the default browser, the bell, and the
// question before closing the window over a live session.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { chmod, mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';

import { launchApp, nativeWindows, screenshotDir } from '../lib/harness.mjs';
import { DEMO_TOKEN } from '../lib/standins.mjs';
import { requestClose } from '../lib/x11.mjs';
import {
  DEVICE,
  applicationPid,
  connect,
  eventually,
  processGone,
  run,
  startWorld,
  terminalRows,
  typeIntoTerminal,
  waitForRow,
} from './world.mjs';

const TITLE = 'Velto Terminal';
const NO_SSH_DEVICE = 'design-workstation';
// An address longer than a row, so that it wraps onto the next.
const LONG_URL = `https://example.test/${'w'.repeat(110)}/end`;

const execFileAsync = promisify(execFile);

async function x11(display, tool, ...args) {
  const { stdout } = await execFileAsync(tool, args, { env: { ...process.env, DISPLAY: display }, timeout: 10_000 });
  return stdout;
}

/** Saves a PNG of the whole X screen under build/e2e-screens/cues-<name>.png. */
async function xScreenshot(display, name) {
  await mkdir(screenshotDir, { recursive: true });
  const file = path.join(screenshotDir, `cues-${name}.png`);
  await x11(display, 'import', '-window', 'root', file);
  return file;
}

async function mainWindow(display) {
  const windows = await eventually(async () => {
    const found = await nativeWindows(display, TITLE);
    return found.length ? found : null;
  }, 'the application window');
  assert.equal(windows.length, 1, 'one window titled Velto Terminal');
  return windows[0].id;
}

async function urgent(display, window) {
  return /urgency hint/i.test(await x11(display, 'xprop', '-id', window, 'WM_HINTS'));
}

async function rootWindow(display) {
  return /Window id: (0x[0-9a-f]+)/.exec(await x11(display, 'xwininfo', '-root'))[1];
}

/**
 * A stand-in for the user's default web browser: a desktop entry in a private XDG data directory, named the default
 * handler of http and https in a private mimeapps.list, whose command appends each address it is given to a file.
 */
async function fakeBrowser(dir) {
  const dataHome = path.join(dir, 'data');
  const configHome = path.join(dir, 'config');
  const opened = path.join(dir, 'opened.txt');
  const script = path.join(dir, 'browser.sh');
  await mkdir(path.join(dataHome, 'applications'), { recursive: true });
  await mkdir(configHome, { recursive: true });
  await writeFile(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  await chmod(script, 0o755);
  await writeFile(
    path.join(dataHome, 'applications', 'velto-test-browser.desktop'),
    [
      '[Desktop Entry]',
      'Type=Application',
      'Name=Test Browser',
      `Exec=${script} %u`,
      'MimeType=x-scheme-handler/http;x-scheme-handler/https;',
      '',
    ].join('\n'),
  );
  await writeFile(
    path.join(configHome, 'mimeapps.list'),
    [
      '[Default Applications]',
      'x-scheme-handler/http=velto-test-browser.desktop',
      'x-scheme-handler/https=velto-test-browser.desktop',
      '',
    ].join('\n'),
  );
  return {
    env: { XDG_DATA_HOME: dataHome, XDG_CONFIG_HOME: configHome },
    async opened() {
      try {
        return (await readFile(opened, 'utf8')).split('\n').filter(Boolean);
      } catch {
        return [];
      }
    },
  };
}

// Where on the X screen the middle of a terminal cell is (row and column from 0, visible rows).
async function cellOnScreen(s, display, window, row, column) {
  const inPage = await s.execute(
    (r, c) => {
      // The pane scrolls when the terminal is larger than it: bring the terminal's top left corner into view.
      const pane = document.getElementById('terminal-container');
      pane.scrollLeft = 0;
      pane.scrollTop = 0;
      const screen = document.querySelector('#terminal-container .xterm-screen').getBoundingClientRect();
      const width = screen.width / 120;
      const height = screen.height / 40;
      return { x: screen.left + (c + 0.5) * width, y: screen.top + (r + 0.5) * height };
    },
    row,
    column,
  );
  const info = await x11(display, 'xwininfo', '-id', window);
  const left = Number(/Absolute upper-left X:\s+(-?\d+)/.exec(info)[1]);
  const top = Number(/Absolute upper-left Y:\s+(-?\d+)/.exec(info)[1]);
  return { x: Math.round(left + inPage.x), y: Math.round(top + inPage.y) };
}

async function rowIndex(s, text) {
  const rows = await terminalRows(s);
  const index = rows.lastIndexOf(text);
  assert.ok(index >= 0, `a row reading ${JSON.stringify(text)}`);
  return index;
}

function activeElement(s) {
  return s.execute(() => {
    const el = document.activeElement;
    return el?.id || el?.className || el?.tagName || null;
  });
}

describe('a desktop terminal', () => {
  let world;
  let s;
  let display;
  let window;
  let browser;

  before(async () => {
    const { mkdtemp } = await import('node:fs/promises');
    const os = await import('node:os');
    const dir = await mkdtemp(path.join(os.tmpdir(), 'velto-e2e-browser-'));
    browser = await fakeBrowser(dir);
    world = await startWorld({ env: browser.env });
    s = world.s;
    display = world.app.display;
    window = await mainWindow(display);
    world.extraStops.push(() => import('node:fs/promises').then(({ rm }) => rm(dir, { recursive: true, force: true })));
  });

  after(async () => {
    await world?.stop();
  });

  test('Esc closes the connect form, and the keyboard goes back to the live terminal; the token field takes it at sign-in', async () => {
    await connect(world);
    await x11(display, 'xdotool', 'windowfocus', '--sync', window);

    // The connect form over a live session: Esc, typed for real, cancels it and the next keys reach the shell.
    await s.click(`#devices .device-row:nth-child(1)`);
    await s.waitFor(() => document.activeElement?.id === 'connect-username', { what: 'the user name field focused' });
    await x11(display, 'xdotool', 'key', 'Escape');
    await s.waitFor(() => document.getElementById('connect-form').classList.contains('hidden'), {
      what: 'the form closed',
    });
    assert.equal(
      await s.execute(() => document.getElementById('terminal-container').classList.contains('hidden')),
      false,
    );
    assert.equal(await activeElement(s), 'xterm-helper-textarea');
    await x11(display, 'xdotool', 'type', '--delay', '20', 'echo esc""-keys-reach-the-shell');
    await x11(display, 'xdotool', 'key', 'Return');
    await waitForRow(s, 'esc-keys-reach-the-shell');

    // The Cancel button and a device without SSH give the focus back as well.
    for (const leave of [
      async () => {
        await s.click(`#devices .device-row:nth-child(1)`);
        await s.waitFor(() => document.activeElement?.id === 'connect-username', {
          what: 'the user name field focused',
        });
        await s.click('#connect-cancel');
      },
      async () => {
        const index = await s.execute(
          (name) =>
            [...document.querySelectorAll('#devices .device-row')].findIndex(
              (r) => r.firstElementChild.textContent === name,
            ),
          NO_SSH_DEVICE,
        );
        await s.click(`#devices .device-row:nth-child(${index + 1})`);
        await s.waitFor(() => !document.getElementById('terminal-banner').classList.contains('hidden'), {
          what: 'the SSH banner',
        });
      },
    ]) {
      await leave();
      assert.equal(await activeElement(s), 'xterm-helper-textarea');
    }
    const marker = world.nextMarker();
    await x11(display, 'xdotool', 'type', '--delay', '20', `echo ${marker}""-after-leaving`);
    await x11(display, 'xdotool', 'key', 'Return');
    await waitForRow(s, `${marker}-after-leaving`);

    // Sign-out puts the keyboard in the token field: Enter keeps its newline there, Ctrl+Enter is Continue.
    await s.click('#sign-out-btn');
    await s.waitFor(() => document.activeElement?.id === 'session-jwt-input', { what: 'the token field focused' });
    await x11(display, 'xdotool', 'type', '--delay', '20', DEMO_TOKEN);
    await x11(display, 'xdotool', 'key', 'Return');
    assert.equal(await s.execute(() => document.getElementById('session-jwt-input').value), `${DEMO_TOKEN}\n`);
    assert.equal(await s.execute(() => document.getElementById('login-view').classList.contains('hidden')), false);
    await x11(display, 'xdotool', 'key', 'ctrl+Return');
    await s.waitFor(
      (name) =>
        [...document.querySelectorAll('#devices .device-row')].some((r) => r.firstElementChild.textContent === name),
      { what: 'signed in again by Ctrl+Enter' },
      DEVICE,
    );
  });

  test('Ctrl+click opens http(s) addresses and OSC 8 links in the default browser, and nothing else opens anything', async () => {
    await connect(world);
    await run(world, 'clear');
    const esc = '\\033';
    const osc8 = (uri, text) => `${esc}]8;;${uri}${esc}\\\\${text}${esc}]8;;${esc}\\\\`;
    await typeIntoTerminal(
      s,
      `clear; printf '%b\\n' 'see https://example.test/plain?q=1.' '${osc8('https://example.test/osc8', 'OSC-LINK')}' ` +
        `'${osc8('javascript:alert(1)', 'JS-LINK')}' '${osc8('file:///etc/passwd', 'FILE-LINK')}' ` +
        `'${osc8('velto://localhost/index.html', 'APP-LINK')}' 'http://plain-click.test/' ` +
        `'(see https://example.test/paren_(x)).' '\u65e5\u672c https://example.test/wide' 'WRAP ${LONG_URL}'\uE007`,
    );
    await waitForRow(s, 'http://plain-click.test/');
    const at = async (text, column) => cellOnScreen(s, display, window, await rowIndex(s, text), column);
    const hover = async (text, column, target) => {
      const { x, y } = await at(text, column);
      await x11(display, 'xdotool', 'mousemove', String(x), String(y));
      if (target) {
        await s.waitFor(
          (t) => document.getElementById('terminal-container').title === t,
          { what: `the hover to show ${target}` },
          target,
        );
      }
    };
    await xScreenshot(display, 'links');

    // Hovering shows the whole address: without the sentence's closing bracket and full stop, across a wrapped row,
    // and in the right cells after wide characters.
    await hover('(see https://example.test/paren_(x)).', 10, 'https://example.test/paren_(x)');
    await hover('\u65e5\u672c https://example.test/wide', 6, 'https://example.test/wide');
    const wrapped = await rowIndex(s, `WRAP ${LONG_URL}`.slice(0, 120));
    const { x, y } = await cellOnScreen(s, display, window, wrapped + 1, 1);
    await x11(display, 'xdotool', 'mousemove', String(x), String(y));
    await s.waitFor(
      (t) => document.getElementById('terminal-container').title === t,
      { what: 'the wrapped address' },
      LONG_URL,
    );

    // What must open nothing: a plain click on an address, Ctrl+click on links of other schemes, and a script
    // following a link or opening a window by itself.
    await hover('http://plain-click.test/', 3, 'http://plain-click.test/');
    await x11(display, 'xdotool', 'click', '1');
    for (const text of ['JS-LINK', 'FILE-LINK', 'APP-LINK']) {
      await hover(text, 2);
      assert.equal(
        await s.execute(() => document.getElementById('terminal-container').title),
        '',
        `${text} is no link`,
      );
      await x11(display, 'xdotool', 'keydown', 'ctrl', 'click', '1', 'keyup', 'ctrl');
    }
    await s.execute(() => {
      const a = document.createElement('a');
      a.href = 'https://example.test/script-anchor';
      document.body.append(a);
      a.click();
      a.remove();
      window.open('https://example.test/script-window');
      setTimeout(() => {
        location.href = 'https://example.test/script-location';
      }, 0);
    });

    // Then the two that must open, each with Ctrl held down during a real click.
    await hover('see https://example.test/plain?q=1.', 8, 'https://example.test/plain?q=1');
    await x11(display, 'xdotool', 'keydown', 'ctrl', 'click', '1', 'keyup', 'ctrl');
    await hover('OSC-LINK', 2, 'https://example.test/osc8');
    await x11(display, 'xdotool', 'keydown', 'ctrl', 'click', '1', 'keyup', 'ctrl');
    await eventually(async () => (await browser.opened()).length >= 2, 'the browser to be started twice');
    // Each address starts its own browser process, and under load the second may write before the first.
    assert.deepEqual((await browser.opened()).sort(), ['https://example.test/osc8', 'https://example.test/plain?q=1']);

    // The page stayed where it was, the session with it.
    assert.equal(await s.url(), 'velto://localhost/index.html');
    assert.equal(await run(world, 'true'), 0);
  });

  test('the bell flashes the pane and marks the window urgent only while it is not focused', async () => {
    await connect(world);
    await s.execute(() => {
      window.bellCues = 0;
      new MutationObserver(() => {
        if (document.getElementById('terminal-container').classList.contains('bell')) window.bellCues++;
      }).observe(document.getElementById('terminal-container'), { attributes: true, attributeFilter: ['class'] });
    });

    await x11(display, 'xdotool', 'windowfocus', '--sync', window);
    await run(world, "printf '\\a'");
    await s.waitFor(() => window.bellCues === 1, { what: 'the bell cue' });
    // The page's messages reach the shell in order: once a later call is answered, the bell's has been handled.
    await s.invoke('velto-no-such-command');
    assert.equal(await urgent(display, window), false, 'no urgency while focused');

    // With the keyboard focus on the root window, the window under the pointer takes the keys: move it away too.
    await x11(display, 'xdotool', 'mousemove', '1910', '1070');
    await x11(display, 'xdotool', 'windowfocus', await rootWindow(display));
    await run(world, "printf '\\a'");
    await s.waitFor(() => window.bellCues === 2, { what: 'the second bell cue' });
    await eventually(() => urgent(display, window), 'the urgency hint');
    await eventually(
      async () => !(await s.execute(() => document.getElementById('terminal-container').classList.contains('bell'))),
      'the cue to end',
    );

    await x11(display, 'xdotool', 'windowfocus', '--sync', window);
    await eventually(async () => !(await urgent(display, window)), 'the urgency hint cleared by the focus');
  });

  test('closing the window over a live session asks first: Cancel keeps both, Close ends the session and the application', async () => {
    const shellPid = await connect(world);
    const appPid = await applicationPid(display);
    assert.ok(appPid);

    const question = async () => {
      await requestClose(display, window);
      return eventually(
        async () => (await nativeWindows(display, TITLE)).find((w) => w.id !== window),
        'the close question',
      );
    };
    const dialog = await question();
    await xScreenshot(display, 'close-question');
    await x11(display, 'xdotool', 'windowfocus', '--sync', dialog.id);
    await x11(display, 'xdotool', 'key', 'Escape');
    await eventually(async () => (await nativeWindows(display, TITLE)).length === 1, 'the question to go');
    assert.equal(await processGone(appPid), false);
    assert.equal((await run(world, 'echo still""-running', /^still-running$/))[0], 'still-running');

    // Enter answers the default, Cancel, too.
    const again = await question();
    await x11(display, 'xdotool', 'windowfocus', '--sync', again.id);
    await x11(display, 'xdotool', 'key', 'Return');
    await eventually(async () => (await nativeWindows(display, TITLE)).length === 1, 'the question to go');
    assert.equal(await processGone(shellPid), false);

    const last = await question();
    // Close is the right-hand one of the two buttons along the bottom edge of the question.
    const info = await x11(display, 'xwininfo', '-id', last.id);
    const left = Number(/Absolute upper-left X:\s+(-?\d+)/.exec(info)[1]);
    const top = Number(/Absolute upper-left Y:\s+(-?\d+)/.exec(info)[1]);
    await x11(
      display,
      'xdotool',
      'mousemove',
      String(left + Math.round(last.width * 0.75)),
      String(top + last.height - 12),
      'click',
      '1',
    );
    await eventually(() => processGone(appPid), 'the application to end');
    await eventually(() => processGone(shellPid), 'the Agent to end the remote shell');
  });
});

describe('a fresh window, nobody signed in', () => {
  let app;

  before(async () => {
    app = await launchApp();
  });

  after(async () => {
    await app?.stop();
  });

  test('the token field has the keyboard at start', async () => {
    assert.equal(await activeElement(app.session), 'session-jwt-input');
  });

  test('a script dialog never shows: it is answered as dismissed at once', async () => {
    const answers = await app.session.execute(() => [confirm('open?'), prompt('text?', 'default'), alert('note')]);
    assert.deepEqual(answers, [false, null, null]);
    await assert.rejects(app.session.cmd('GET', '/alert/text'), /no such alert/);
  });

  test('with no live session a close request ends the application at once', async () => {
    const window = await mainWindow(app.display);
    const pid = await applicationPid(app.display);
    assert.ok(pid);
    await requestClose(app.display, window);
    await eventually(() => processGone(pid), 'the application to end');
  });
});
