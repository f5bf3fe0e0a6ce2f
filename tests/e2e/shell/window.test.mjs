// The window, the served page and its policy, the navigation lock and the page bridge, in the real engine.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchApp, nativeWindows, repoRoot } from '../lib/harness.mjs';

// A loopback server that records every request, to prove that the page never reached it.
async function recordingServer() {
  const hits = [];
  const server = http.createServer((req, res) => {
    hits.push(req.url);
    res.writeHead(200, { 'content-type': 'text/javascript', 'access-control-allow-origin': '*' });
    res.end('window.__crossOriginRan = true;');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    hits,
    origin: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((r) => server.close(r)),
  };
}

describe('the window and its page', () => {
  let app;
  let s;
  let outside;

  before(async () => {
    outside = await recordingServer();
    app = await launchApp();
    s = app.session;
  });

  after(async () => {
    await app?.stop();
    await outside?.close();
  });

  test('opens titled "Velto Terminal" at 1100 x 760 and never shrinks below 640 x 420', async () => {
    assert.equal(await s.title(), 'Velto Terminal');
    const windows = await nativeWindows(app.display, 'Velto Terminal');
    assert.equal(windows.length, 1, 'exactly one top-level window carries the title');
    assert.deepEqual([windows[0].width, windows[0].height], [1100, 760]);
    const rect = await s.windowRect();
    assert.deepEqual([rect.width, rect.height], [1100, 760]);

    await s.setWindowRect({ width: 300, height: 200 });
    const floor = await s.windowRect();
    assert.deepEqual([floor.width, floor.height], [640, 420]);

    await s.setWindowRect({ width: 1500, height: 1000 });
    const large = await s.windowRect();
    assert.deepEqual([large.width, large.height], [1500, 1000]);
    await s.setWindowRect({ width: 1100, height: 760 });
  });

  test('shows the sign-in card at start', async () => {
    const state = await s.execute(() => ({
      login: !document.getElementById('login-view').classList.contains('hidden'),
      main: document.getElementById('main-view').classList.contains('hidden'),
      placeholder: !document.getElementById('terminal-placeholder').classList.contains('hidden'),
      card: getComputedStyle(document.querySelector('.login-card')).width,
      brand: getComputedStyle(document.querySelector('.brand-mark')).backgroundColor,
    }));
    assert.deepEqual(state, { login: true, main: true, placeholder: true, card: '420px', brand: 'rgb(61, 104, 237)' });
    await s.screenshot('shell-login-view');
  });

  test('serves the seven page files with their types, the policy on the document, and nothing else', async () => {
    const { value: served } = await s.executeAsync(async () => {
      const paths = [
        '/index.html',
        '/style.css',
        '/main.js',
        '/codec.js',
        '/vendor/xterm/xterm.js',
        '/vendor/xterm/xterm.css',
        '/vendor/xterm/LICENSE',
        '/',
        '/missing.js',
        '/INDEX.html',
        '/vendor/xterm/xterm.js.map',
        '/vendor/xterm/',
        '/index.html/',
        '/index.html%00',
        '/vendor/xterm/../../etc/passwd',
      ];
      const out = {};
      for (const p of paths) {
        const r = await fetch(p);
        out[p] = {
          status: r.status,
          type: r.headers.get('content-type'),
          csp: r.headers.get('content-security-policy'),
          length: (await r.arrayBuffer()).byteLength,
        };
      }
      return out;
    });
    const types = {
      '/index.html': 'text/html; charset=utf-8',
      '/style.css': 'text/css; charset=utf-8',
      '/main.js': 'text/javascript; charset=utf-8',
      '/codec.js': 'text/javascript; charset=utf-8',
      '/vendor/xterm/xterm.js': 'text/javascript; charset=utf-8',
      '/vendor/xterm/xterm.css': 'text/css; charset=utf-8',
      '/vendor/xterm/LICENSE': 'text/plain; charset=utf-8',
    };
    const sources = {
      '/index.html': 'src/index.html',
      '/style.css': 'src/style.css',
      '/main.js': 'src/main.js',
      '/codec.js': 'src/codec.js',
      '/vendor/xterm/xterm.js': 'node_modules/@xterm/xterm/lib/xterm.js',
      '/vendor/xterm/xterm.css': 'node_modules/@xterm/xterm/css/xterm.css',
      '/vendor/xterm/LICENSE': 'node_modules/@xterm/xterm/LICENSE',
    };
    for (const [p, type] of Object.entries(types)) {
      assert.equal(served[p].status, 200, p);
      assert.equal(served[p].type, type, p);
      assert.equal(served[p].length, (await readFile(path.join(repoRoot, sources[p]))).byteLength, p);
    }
    assert.equal(
      served['/index.html'].csp,
      "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src 'self' ipc: velto-ipc://localhost",
    );
    for (const p of [
      '/',
      '/missing.js',
      '/INDEX.html',
      '/vendor/xterm/xterm.js.map',
      '/vendor/xterm/',
      '/index.html/',
      '/index.html%00',
    ]) {
      assert.equal(served[p].status, 404, p);
    }
  });

  test('the policy blocks inline and foreign scripts and foreign fetches, but lets inline styles apply', async () => {
    const outcome = await s.executeAsync(async (origin) => {
      window.__inlineRan = false;
      const inline = document.createElement('script');
      inline.textContent = 'window.__inlineRan = true;';
      document.body.appendChild(inline);

      const styled = document.createElement('div');
      styled.setAttribute('style', 'width: 123px; position: absolute;');
      document.body.appendChild(styled);
      const width = getComputedStyle(styled).width;
      styled.remove();

      const foreign = await new Promise((resolve) => {
        const el = document.createElement('script');
        el.src = `${origin}/evil.js`;
        el.onload = () => resolve('loaded');
        el.onerror = () => resolve('blocked');
        document.body.appendChild(el);
      });
      let fetched;
      try {
        await fetch(`${origin}/data`);
        fetched = 'fetched';
      } catch {
        fetched = 'refused';
      }
      let evaluated;
      try {
        evaluated = eval('1 + 1');
      } catch {
        evaluated = 'refused';
      }
      return { inline: window.__inlineRan, width, foreign, ran: !!window.__crossOriginRan, fetched, evaluated };
    }, outside.origin);
    assert.deepEqual(outcome.value, {
      inline: false,
      width: '123px',
      foreign: 'blocked',
      ran: false,
      fetched: 'refused',
      evaluated: 'refused',
    });
    assert.deepEqual(outside.hits, []);
  });

  test('never leaves its own origin: links, location changes and window.open are refused', async () => {
    const before = await s.url();
    await s.execute((origin) => {
      const a = document.createElement('a');
      a.href = `${origin}/link`;
      a.id = 'outbound';
      a.textContent = 'out';
      document.body.appendChild(a);
      a.click();
      window.__opened = window.open(`${origin}/popup`);
      location.href = `${origin}/moved`;
    }, outside.origin);
    // The refused navigations leave this page in place; a round trip through the bridge shows it is still alive.
    const alive = await s.invoke('end_session', {});
    assert.deepEqual(alive, { value: null });
    assert.equal(await s.url(), before);
    assert.equal(await s.execute(() => window.__opened), null);
    assert.deepEqual(outside.hits, []);
    await s.execute(() => document.getElementById('outbound').remove());
  });

  test('session storage survives a reload', async () => {
    await s.execute(() => sessionStorage.setItem('probe', 'kept'));
    await s.refresh();
    await s.waitFor(() => document.readyState === 'complete' && !!window.veltoBridge, { what: 'the reload' });
    assert.equal(await s.execute(() => sessionStorage.getItem('probe')), 'kept');
    await s.execute(() => sessionStorage.removeItem('probe'));
  });

  test('page calls fail with the exact texts', async () => {
    const cases = [
      ['whoAmI', { sessionJwt: 't' }, 'Command whoAmI not found'],
      ['WHOAMI', {}, 'Command WHOAMI not found'],
      ['list-devices', { sessionJwt: 't' }, 'Command list-devices not found'],
      ['end_session ', {}, 'Command end_session  not found'],
      ['whoami', {}, 'command whoami missing required key sessionJwt'],
      [
        'whoami',
        { sessionJwt: null },
        'invalid args `sessionJwt` for command `whoami`: invalid type: null, expected a string',
      ],
      [
        'start_ssh_session',
        { sessionJwt: 't', targetUsername: 'u', sourceHealthy: true },
        'command start_ssh_session missing required key deviceId',
      ],
      [
        'start_ssh_session',
        { sessionJwt: 't', deviceId: 'd', targetUsername: 'u', mfa: 'true', sourceHealthy: true },
        'invalid args `mfa` for command `start_ssh_session`: invalid type: string "true", expected a boolean',
      ],
      [
        'send_terminal_input',
        { dataBase64: 12 },
        'invalid args `dataBase64` for command `send_terminal_input`: invalid type: integer `12`, expected a string',
      ],
      [
        'enroll_agent',
        { sessionJwt: 't', identityId: ['x'], deviceLabel: 'l' },
        'invalid args `identityId` for command `enroll_agent`: invalid type: sequence, expected a string',
      ],
    ];
    for (const [name, args, text] of cases) {
      assert.deepEqual(await s.invoke(name, args), { rejected: text }, `${name} ${JSON.stringify(args)}`);
    }
    assert.deepEqual(await s.invoke('end_session', { anything: [1, 2, 3] }), { value: null });
  });

  test('shell operations other than events are refused, and the window title stays', async () => {
    const refused = await s.executeAsync(() => window.veltoBridge.window.setTitle('Owned'));
    assert.deepEqual(refused, { rejected: 'shell operation `window.set_title` is not allowed for window `main`' });
    const direct = await s.executeAsync(() => window.veltoBridge.invoke('shell:window.close', {}));
    assert.deepEqual(direct, { rejected: 'shell operation `window.close` is not allowed for window `main`' });
    await s.execute(() => {
      document.title = 'Changed by the page';
    });
    const windows = await nativeWindows(app.display, 'Velto Terminal');
    assert.equal(windows.length, 1);
    assert.equal((await nativeWindows(app.display, 'Changed by the page')).length, 0);
    await s.execute(() => {
      document.title = 'Velto Terminal';
    });
  });

  test('the page can subscribe, emit and unsubscribe', async () => {
    const got = await s.executeAsync(async () => {
      const seen = [];
      // Events keep their order, so a marker event emitted last tells that everything before it has arrived.
      let marked;
      const marker = () => new Promise((resolve) => (marked = resolve));
      await window.veltoBridge.listen('page-marker', () => marked());
      const unlisten = await window.veltoBridge.listen('page-probe', (payload) => seen.push(payload));
      let arrived = marker();
      await window.veltoBridge.emit('page-probe', { n: 1, text: 'é"\n' });
      await window.veltoBridge.emitTo('main', 'page-probe', [2]);
      await window.veltoBridge.emitTo('elsewhere', 'page-probe', 3);
      await window.veltoBridge.emit('page-marker', null);
      await arrived;
      unlisten();
      arrived = marker();
      await window.veltoBridge.emit('page-probe', 4);
      await window.veltoBridge.emit('page-marker', null);
      await arrived;
      return seen;
    });
    assert.deepEqual(got.value, [{ n: 1, text: 'é"\n' }, [2]]);
  });
});
