// What the engine itself offers around the page: its context menu, downloads, and reloads. The menu holds no
// navigation, reload, download or inspector item; nothing is ever downloaded; and a new document in the window
// ends the live session before it can type into it.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtemp, readdir, rm } from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';

import { eventually, launchApp, nativeWindows } from '../lib/harness.mjs';
import { DEMO_TOKEN, startStandIns } from '../lib/standins.mjs';
import { descendantsOf, processGone } from '../faults/procs.mjs';

const execFileAsync = promisify(execFile);

// Real X input (XTest, through xdotool): the automation driver's own clicks never open the engine's menu.
function xdotool(display, ...args) {
  return execFileAsync('xdotool', args, { env: { ...process.env, DISPLAY: display } });
}

// Every file below `dir`, at any depth, as paths relative to it.
async function filesBelow(dir) {
  const entries = await readdir(dir, { recursive: true, withFileTypes: true });
  return entries.filter((e) => e.isFile()).map((e) => path.relative(dir, path.join(e.parentPath ?? e.path, e.name)));
}

describe('the page in its window', () => {
  let standIns;
  let app;
  let s;
  let home;

  before(async () => {
    // The Agent's shell for this suite: a process that lives until it is hung up.
    standIns = await startStandIns({ agentArgs: ['--shell', 'exec sleep 600'] });
    home = await mkdtemp(path.join(os.tmpdir(), 'velto-page-life-'));
    app = await launchApp({
      env: {
        ...standIns.env,
        HOME: home,
        XDG_DOWNLOAD_DIR: path.join(home, 'Downloads'),
        NO_PROXY: '127.0.0.1',
        no_proxy: '127.0.0.1',
      },
    });
    s = app.session;
  });

  after(async () => {
    await app?.stop();
    await standIns?.stop();
    if (home) await rm(home, { recursive: true, force: true });
  });

  const clear = async (css) => s.cmd('POST', `/element/${await s.find(css)}/clear`, {});

  // Marks the document in the window; a reload replaces it and the mark is gone.
  const markDocument = () =>
    s.execute(() => {
      window.__sameDocument = true;
    });
  const sameDocument = () => s.execute(() => window.__sameDocument === true);
  const reloaded = () =>
    s.waitFor(() => document.readyState === 'complete' && !!window.veltoBridge && !window.__sameDocument, {
      what: 'the new document',
    });

  // Starts a session at the Agent and resolves with its shell process.
  async function liveSession() {
    const started = await s.invoke('start_ssh_session', {
      sessionJwt: 'page-life-token',
      deviceId: 'dev-1',
      targetUsername: os.userInfo().username,
      mfa: false,
      sourceHealthy: true,
    });
    assert.deepEqual(started, { value: null });
    const known = new Set();
    const [shell] = await eventually(async () => {
      const found = (await descendantsOf(standIns.agent.pid)).filter((p) => p.comm === 'sleep' && !known.has(p.pid));
      return found.length ? found : null;
    }, 'the Agent to start the shell');
    return shell;
  }

  // A right-click with the real mouse at the middle of the element `css` finds, then `picks` (xdotool key names)
  // on the keyboard, then a "z" key that the page records once every key before it has been handled. Resolves
  // when the page saw the "z" or the document was replaced.
  async function rightClickAndPick(css, picks) {
    const [appWindow] = (await nativeWindows(app.display, 'Velto Terminal')).filter((w) => w.width >= 640);
    const rect = await s.execute((sel) => {
      window.__keysSeen = '';
      document.addEventListener('keydown', (e) => (window.__keysSeen += e.key), true);
      const r = document.querySelector(sel).getBoundingClientRect();
      return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
    }, css);
    await xdotool(app.display, 'mousemove', '--window', appWindow.id, String(rect.x), String(rect.y));
    await xdotool(app.display, 'click', '3');
    for (const key of picks) await xdotool(app.display, 'key', key);
    await xdotool(app.display, 'key', 'z');
    await s.waitFor(() => !window.__sameDocument || window.__keysSeen.endsWith('z'), {
      what: 'the keys to reach the page (a menu still open holds them)',
    });
  }

  test('a right-click and the keyboard pick that landed on Reload reload nothing: over the page, a link, a text field', async () => {
    await s.execute(() => {
      const a = document.createElement('a');
      a.id = 'menu-link';
      // Off the application's origin, so that Enter on the link it focused is refused like any such link.
      a.href = 'http://127.0.0.1:9/elsewhere';
      a.textContent = 'a link';
      a.style.cssText = 'position:fixed;left:20px;top:20px;font-size:20px';
      document.body.appendChild(a);
    });
    for (const css of ['body', '#menu-link', '#session-jwt-input']) {
      await markDocument();
      await rightClickAndPick(css, ['Up', 'Return']);
      // A round trip through the bridge: the page is alive and answering.
      assert.deepEqual(await s.invoke('end_session', {}), { value: null });
      assert.equal(await sameDocument(), true, `the document was replaced by a menu pick over ${css}`);
    }
    await s.execute(() => document.getElementById('menu-link').remove());
  });

  test('over the terminal of a live session, a right-click and Up, Enter leave no menu holding the keys, reload nothing, and the session stays', async () => {
    // Signed in and connected through the page, as a user does, so that the terminal is what is on screen. (The
    // keys of the first test may have left text in the token field.)
    await clear('#session-jwt-input');
    await s.type('#session-jwt-input', DEMO_TOKEN);
    await s.click('#login-btn');
    const index = await s.waitFor(
      () => {
        const rows = [...document.querySelectorAll('#devices .device-row')];
        const i = rows.findIndex((r) => r.firstElementChild.textContent === 'build-box');
        return i >= 0 ? i + 1 : 0;
      },
      { what: 'the device list' },
    );
    await s.click(`#devices .device-row:nth-child(${index})`);
    await s.waitFor(() => !document.getElementById('connect-form').classList.contains('hidden'), {
      what: 'the connect form',
    });
    await clear('#connect-username');
    await s.type('#connect-username', os.userInfo().username);
    const known = new Set((await descendantsOf(standIns.agent.pid)).map((p) => p.pid));
    await s.click('#connect-form button[type="submit"]');
    const [shell] = await eventually(async () => {
      const found = (await descendantsOf(standIns.agent.pid)).filter((p) => p.comm === 'sleep' && !known.has(p.pid));
      return found.length ? found : null;
    }, 'the Agent to start the shell');
    await s.waitFor(() => document.activeElement?.classList.contains('xterm-helper-textarea'), {
      what: 'the terminal',
    });

    await markDocument();
    await rightClickAndPick('#terminal-container', ['Up', 'Return']);
    assert.equal(await sameDocument(), true, 'the document was replaced by a menu pick over the terminal');
    assert.equal(await processGone(shell.pid), false, 'the session was ended');
    assert.deepEqual(await s.invoke('end_session', {}), { value: null });
    await eventually(() => processGone(shell.pid), `the Agent to hang up the shell (${shell.pid})`);
  });

  test('nothing is ever downloaded: a link\'s "Download Linked File" pick and the page\'s own download links write nothing', async () => {
    // A file on loopback, offered as an attachment: what the engine's "Download Linked File" fetched and saved.
    const served = [];
    const files = http.createServer((req, res) => {
      served.push(req.url);
      res.writeHead(200, {
        'content-type': 'application/octet-stream',
        'content-disposition': 'attachment; filename="velto-payload.txt"',
      });
      res.end('payload written by a download\n');
    });
    await new Promise((r) => files.listen(0, '127.0.0.1', r));
    after(() => {
      files.closeAllConnections();
      files.close();
    });
    const fileUrl = `http://127.0.0.1:${files.address().port}/payload.txt`;
    const filesBefore = new Set(await filesBelow(home));
    await markDocument();
    await s.execute((href) => {
      const a = document.createElement('a');
      a.id = 'download-link';
      a.href = href;
      a.textContent = 'the licence';
      a.style.cssText = 'position:fixed;left:20px;top:20px;font-size:20px';
      document.body.appendChild(a);
    }, fileUrl);
    // The engine's link menu: Open Link, Open Link in New Window, Download Linked File, ...
    await rightClickAndPick('#download-link', ['Down', 'Down', 'Down', 'Return']);
    await s.execute((href) => {
      for (const [url, name] of [
        ['/vendor/xterm/LICENSE', 'license-copy.txt'],
        ['/vendor/xterm/xterm.css', ''],
        [href, ''],
      ]) {
        const a = document.createElement('a');
        a.href = url;
        a.download = name;
        document.body.appendChild(a);
        a.click();
        a.remove();
      }
      document.getElementById('download-link').remove();
    }, fileUrl);
    // A saved download is in the home directory within a moment (a partial ".wkdownload" file first); give it
    // that moment, then nothing new may be there but the engine's own caches.
    const fresh = async () =>
      (await filesBelow(home)).filter(
        (f) => !filesBefore.has(f) && !f.startsWith('.cache/') && !f.startsWith('.local/share/webkitgtk/'),
      );
    await assert.rejects(
      eventually(async () => (await fresh()).length > 0, 'a saved download', 3000),
      /timed out/,
      `saved: ${(await fresh()).join(', ')}`,
    );
    assert.deepEqual(await s.invoke('end_session', {}), { value: null });
    assert.equal(await sameDocument(), true, 'the page was replaced by a download');
    assert.deepEqual(served, [], 'the file was fetched');
  });

  const reloads = [
    ['location.reload() from the page', () => s.execute(() => location.reload())],
    ["the view itself (the automation driver's refresh, as the menu's Reload did)", () => s.refresh()],
  ];
  for (const [how, reload] of reloads) {
    test(`a reload by ${how} ends the live session first, and the new page reaches no session`, async () => {
      const shell = await liveSession();
      await markDocument();
      await reload();
      await reloaded();
      // The Agent saw the session's stream end and hung its shell up.
      await eventually(() => processGone(shell.pid), `the Agent to hang up the shell (${shell.pid})`);
      const typed = await s.invoke('send_terminal_input', { dataBase64: Buffer.from('id\r').toString('base64') });
      assert.deepEqual(typed, { rejected: 'no active session' });
    });
  }
});
