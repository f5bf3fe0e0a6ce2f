// What the engine itself offers around the page: its context menu, downloads, and reloads. The menu holds no
// navigation, reload, download or inspector item; nothing is ever downloaded; and a new document in the window
// ends the live session before it can type into it.
import assert from 'node:assert/strict';
import { mkdtemp, readdir, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { eventually, launchApp } from '../lib/harness.mjs';
import { startStandIns } from '../lib/standins.mjs';
import { descendantsOf, processGone } from '../faults/procs.mjs';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const KEY = { up: '\uE013', enter: '\uE007', f5: '\uE035', control: '\uE009' };

function press(...keys) {
  return {
    type: 'key',
    id: 'keyboard',
    actions: [...keys.map((value) => ({ type: 'keyDown', value })), ...keys.reverse().map((value) => ({ type: 'keyUp', value }))],
  };
}

// A real right-click with the mouse, over the element that `css` finds.
async function rightClick(s, css) {
  const element = await s.find(css);
  await s.cmd('POST', '/actions', {
    actions: [{
      type: 'pointer',
      id: 'mouse',
      parameters: { pointerType: 'mouse' },
      actions: [
        { type: 'pointerMove', origin: { [ELEMENT]: element }, x: 0, y: 0 },
        { type: 'pointerDown', button: 2 },
        { type: 'pointerUp', button: 2 },
      ],
    }],
  });
  await s.cmd('DELETE', '/actions');
}

async function keys(s, ...sequence) {
  await s.cmd('POST', '/actions', { actions: [press(...sequence)] });
  await s.cmd('DELETE', '/actions');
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
      env: { ...standIns.env, HOME: home, XDG_DOWNLOAD_DIR: path.join(home, 'Downloads'), NO_PROXY: '127.0.0.1', no_proxy: '127.0.0.1' },
    });
    s = app.session;
  });

  after(async () => {
    await app?.stop();
    await standIns?.stop();
    if (home) await rm(home, { recursive: true, force: true });
  });

  // Marks the document in the window; a reload replaces it and the mark is gone.
  const markDocument = () => s.execute(() => {
    window.__sameDocument = true;
  });
  const sameDocument = () => s.execute(() => window.__sameDocument === true);
  const reloaded = () => s.waitFor(() => document.readyState === 'complete' && !!window.veltoBridge && !window.__sameDocument,
    { what: 'the new document' });

  // Starts a session at the Agent and resolves with its shell process.
  async function liveSession() {
    const started = await s.invoke('start_ssh_session', {
      sessionJwt: 'page-life-token', deviceId: 'dev-1', targetUsername: os.userInfo().username, mfa: false, sourceHealthy: true,
    });
    assert.deepEqual(started, { value: null });
    const known = new Set();
    const [shell] = await eventually(async () => {
      const found = (await descendantsOf(standIns.agent.pid)).filter((p) => p.comm === 'sleep' && !known.has(p.pid));
      return found.length ? found : null;
    }, 'the Agent to start the shell');
    return shell;
  }

  test('a right-click and the keyboard pick that once landed on Reload reload nothing', async () => {
    await markDocument();
    for (const css of ['body', '#session-jwt-input']) {
      await rightClick(s, css);
      await keys(s, KEY.up);
      await keys(s, KEY.enter);
      // A round trip through the bridge: the page is alive and answering.
      assert.deepEqual(await s.invoke('end_session', {}), { value: null });
      assert.equal(await sameDocument(), true, `the document was replaced after a right-click over ${css}`);
    }
  });

  test('a download the page starts is cancelled: nothing is written and the page stays', async () => {
    const filesBefore = new Set(await filesBelow(home));
    await markDocument();
    await s.execute(() => {
      for (const [href, name] of [['/vendor/xterm/LICENSE', 'license-copy.txt'], ['/vendor/xterm/xterm.css', '']]) {
        const a = document.createElement('a');
        a.href = href;
        a.download = name;
        document.body.appendChild(a);
        a.click();
        a.remove();
      }
    });
    // A saved download is in the home directory within a moment (a partial ".wkdownload" file first); give it
    // that moment, then nothing new may be there but the engine's own caches.
    const fresh = async () => (await filesBelow(home))
      .filter((f) => !filesBefore.has(f) && !f.startsWith('.cache/') && !f.startsWith('.local/share/webkitgtk/'));
    await assert.rejects(eventually(async () => (await fresh()).length > 0, 'a saved download', 3000), /timed out/);
    assert.deepEqual(await fresh(), []);
    assert.deepEqual(await s.invoke('end_session', {}), { value: null });
    assert.equal(await sameDocument(), true, 'the page was replaced by the download');
  });

  const reloads = [
    ['location.reload() from the page', () => s.execute(() => location.reload())],
    ['the F5 key', () => keys(s, KEY.f5)],
    ['Ctrl+R', () => keys(s, KEY.control, 'r')],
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
