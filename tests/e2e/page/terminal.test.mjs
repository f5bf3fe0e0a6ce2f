// The connect form, the terminal and its session, and sign-out, in the real application against a fake Controller
// and a fake Agent: keystrokes are checked as the bytes the Agent receives, output as what the terminal draws.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';

import {
  CONTROL,
  ENTER,
  RELEASE,
  SHIFT,
  clickDevice,
  connectAs,
  liveSession,
  pasteIntoTerminal,
  putOnClipboard,
  screenshot,
  signIn,
  signOutIfSignedIn,
  startWorld,
  storedToken,
  styleOfTerminalText,
  terminalRows,
  textOf,
  typeIntoTerminal,
  visible,
  waitForRow,
  waitForTerminalFocus,
  waitVisible,
} from './world.mjs';

const who = { tenantId: 't-1', identityId: 'id-ada', role: 'admin', displayName: 'Ada Lovelace' };
const devices = [
  { id: 'd-web', name: 'web-1', observed_status: 'online', ssh_enabled: true, rdp_enabled: false },
  { id: 'd-db', name: 'db <primary>', observed_status: 'online', ssh_enabled: true, rdp_enabled: true },
  { id: 'd-rdp', name: 'win-desk', observed_status: 'online', ssh_enabled: false, rdp_enabled: true },
];
// Control sequences that would clear and colour the screen, ask the terminal for its attributes and its cursor
// position (whose answers it types back as input), ring the bell, and one C1 control sequence introducer.
const HOSTILE = '\x1b[2J\x1b[31m\x1b[c\x1b[6n\x07\u009b32m';
// The same as the page draws it.
const HOSTILE_DRAWN = String.raw`\x1b[2J\x1b[31m\x1b[c\x1b[6n\x07\x9b32m`;
const hostileDevice = { id: 'd-evil', name: `evil${HOSTILE}`, observed_status: 'online', ssh_enabled: true };

const tokens = {
  'tok-ada': { whoami: who, devices },
  'tok-bob': { whoami: { ...who, identityId: 'id-bob', displayName: 'Bob' }, devices },
  'tok-eve': { whoami: who, devices: [devices[0], hostileDevice] },
};

// xterm.js draws the basic ANSI colours with these classes and its default palette.
const RED = { classes: ['xterm-fg-1'], color: 'rgb(204, 0, 0)' };
const GREEN = { classes: ['xterm-fg-2'], color: 'rgb(78, 154, 6)' };
const YELLOW = { classes: ['xterm-fg-3'], color: 'rgb(196, 160, 0)' };

// Which part of the terminal pane is shown, by the class that hides the others (so it also answers while the
// main view itself is hidden).
function pane(s) {
  return s.execute(() =>
    Object.fromEntries(
      ['terminal-placeholder', 'connect-form', 'terminal-container'].map((id) => [
        id,
        !document.getElementById(id).classList.contains('hidden'),
      ]),
    ),
  );
}

// The vertical scroll bar's slider fills the whole bar exactly when the terminal holds no scroll-back.
function scrollBack(s) {
  return s.execute(() => {
    const bar = document.querySelector('#terminal-container .scrollbar.vertical');
    const slider = bar.querySelector('.slider');
    return parseFloat(slider.style.height) < parseFloat(bar.style.height);
  });
}

describe('the terminal and its session', () => {
  let world;
  let s;
  let agent;

  before(async () => {
    world = await startWorld({ tokens });
    s = world.s;
    agent = world.agent;
  });

  after(async () => {
    await world?.stop();
  });

  beforeEach(async () => {
    agent.setReply(() => ({ ok: true }));
  });

  test('the connect form: a blank user name starts nothing, Cancel goes back to the placeholder', async () => {
    await signIn(s, 'tok-ada');
    await clickDevice(s, 'db <primary>');
    await waitVisible(s, 'connect-form');
    assert.equal(await textOf(s, 'connect-target'), 'Connect to db <primary>');
    assert.deepEqual(await pane(s), {
      'terminal-placeholder': false,
      'connect-form': true,
      'terminal-container': false,
    });
    assert.equal(await s.execute(() => document.activeElement.id), 'connect-username');
    const input = await s.execute(() => {
      const el = document.getElementById('connect-username');
      const form = document.getElementById('connect-form');
      return [el.type, el.spellcheck, el.getAttribute('autocapitalize'), form.getAttribute('autocomplete')];
    });
    assert.deepEqual(input, ['text', false, 'off', 'off']);
    await screenshot(s, 'connect-form');

    await s.type('#connect-username', `   ${ENTER}`);
    await s.click('#connect-form .btn.primary');
    assert.deepEqual(await pane(s), {
      'terminal-placeholder': false,
      'connect-form': true,
      'terminal-container': false,
    });

    await s.click('#connect-cancel');
    assert.deepEqual(await pane(s), {
      'terminal-placeholder': true,
      'connect-form': false,
      'terminal-container': false,
    });
    // The blank name went nowhere: the next connection is the Agent's first request.
    await connectAs(s, 'web-1', ' alice ');
    const first = await agent.waitForRequest(1);
    assert.equal(first.targetUsername, 'alice');
    const session = await agent.waitForSession(agent.sessions.length);
    session.end();
    await waitForRow(s, '[session ended]');
  });

  test('connecting: the notice, the start request, keystrokes as UTF-8 bytes, output drawn as sent', async () => {
    await signOutIfSignedIn(s);
    await signIn(s, 'tok-ada');
    const count = agent.sessions.length;
    agent.setReply(() => ({ ok: true, extra: 'motd from the same write\r\n' }));
    await connectAs(s, 'db <primary>', '  root  ');
    const session = await agent.waitForSession(count + 1);
    assert.deepEqual(session.request, {
      cmd: 'start_session',
      sessionJwt: 'tok-ada',
      deviceId: 'd-db',
      targetUsername: 'root',
      mfa: true,
      sourceHealthy: true,
    });
    await waitForRow(s, 'motd from the same write', { exact: true });
    assert.deepEqual((await terminalRows(s)).slice(0, 2), [
      'Connecting to db <primary> as root...',
      'motd from the same write',
    ]);
    assert.deepEqual(await pane(s), {
      'terminal-placeholder': false,
      'connect-form': false,
      'terminal-container': true,
    });
    const size = await s.execute(() => ({
      rows: document.querySelectorAll('#terminal-container .xterm-rows > div').length,
      width: document.querySelector('#terminal-container .xterm-rows > div').style.width,
      font: getComputedStyle(document.querySelector('#terminal-container .xterm-rows')).fontSize,
    }));
    assert.equal(size.rows, 40);
    assert.equal(size.font, '13px');

    await waitForTerminalFocus(s);
    await typeIntoTerminal(s, `ls -la é€ü ─┼${ENTER}`);
    await session.waitForReceived(Buffer.from('ls -la é€ü ─┼\r', 'utf8'));
    await typeIntoTerminal(s, `${CONTROL}c${CONTROL}`);
    await session.waitForReceived(Buffer.from('\r\x03'));
    // Characters outside the BMP cannot be typed through the driver; a paste delivers them.
    await pasteIntoTerminal(s, 'echo 😀 𝄞');
    await session.waitForReceived(Buffer.from('\x03echo 😀 𝄞', 'utf8'));
    assert.deepEqual(session.received, Buffer.from('ls -la é€ü ─┼\r\x03echo 😀 𝄞', 'utf8'));
    // A paste of more than one 32768-byte slice of the page's encoder arrives whole and in order.
    const bigPaste = Array.from({ length: 9000 }, (_, i) => `${i % 10}é€`).join('') + 'END';
    await pasteIntoTerminal(s, bigPaste);
    await session.waitForReceived('END');
    assert.deepEqual(session.received, Buffer.from(`ls -la é€ü ─┼\r\x03echo 😀 𝄞${bigPaste}`, 'utf8'));
    assert.ok(Buffer.byteLength(bigPaste) > 50000);

    // "€" is E2 82 AC: its first two bytes end one chunk and its last starts the next.
    await session.write(Buffer.from([0x41, 0xe2, 0x82]));
    await waitForRow(s, 'A');
    await session.write(Buffer.from([0xac, 0x42, 0x0d, 0x0a]));
    await waitForRow(s, 'A€B', { exact: true });
    await session.write(Buffer.from('\x1b[32mgreen\x1b[0m plain ┌─┐ 😀 😀\r\n', 'utf8'));
    await waitForRow(s, 'green plain ┌─┐ 😀 😀', { exact: true });
    assert.deepEqual(await styleOfTerminalText(s, 'green'), GREEN);
    // A line feed alone moves down without returning to the first column: no end-of-line conversion.
    await session.write('abc\ndef\r\n');
    await waitForRow(s, '   def', { exact: true });
    await screenshot(s, 'terminal-output');

    // Output larger than one read of the backend arrives whole and in order.
    const big = Array.from({ length: 300 }, (_, i) => `row ${String(i).padStart(3, '0')} ${'x'.repeat(100)}`).join(
      '\r\n',
    );
    await session.write(big + '\r\nend of big output\r\n');
    await waitForRow(s, 'end of big output', { exact: true });
    const rows = await terminalRows(s);
    assert.equal(rows[rows.indexOf('end of big output') - 1], `row 299 ${'x'.repeat(100)}`);

    session.end();
    await waitForRow(s, '[session ended]', { exact: true });
  });

  test('the Agent closing the session writes "[session ended]" in yellow and leaves the terminal shown', async () => {
    const session = await liveSession(s, agent);
    await session.write('$ exit\r\n');
    await waitForRow(s, '$ exit');
    session.end();
    await waitForRow(s, '[session ended]', { exact: true });
    assert.deepEqual(await styleOfTerminalText(s, '[session ended]'), YELLOW);
    const rows = await terminalRows(s);
    assert.deepEqual(rows.slice(0, 4), ['Connecting to web-1 as alice...', '$ exit', '', '[session ended]']);
    assert.deepEqual(await pane(s), {
      'terminal-placeholder': false,
      'connect-form': false,
      'terminal-container': true,
    });
    assert.deepEqual(await visible(s, 'main-view', 'terminal-banner'), { 'main-view': true, 'terminal-banner': false });
    await session.clientClosed;
    await screenshot(s, 'session-ended');

    // Opening a device again shows the form; cancelling returns to the placeholder, as no session runs.
    await clickDevice(s, 'web-1');
    await waitVisible(s, 'connect-form');
    await s.click('#connect-cancel');
    assert.deepEqual(await pane(s), {
      'terminal-placeholder': true,
      'connect-form': false,
      'terminal-container': false,
    });
  });

  test('a failure text reaches the page whole, a NUL byte and what follows it included', async () => {
    agent.setReply(() => ({ ok: false, error: 'refused\u0000after the NUL' }));
    const args = { sessionJwt: 'tok-ada', deviceId: 'd-web', targetUsername: 'alice', mfa: false, sourceHealthy: true };
    // The driver's own answer would end a text at a NUL: the texts are compared in the page.
    const same = (name, callArgs, expected) =>
      s.executeAsync(
        (n, a, e) =>
          window.veltoBridge.invoke(n, a).then(
            () => 'resolved',
            (text) => text === e || JSON.stringify(text),
          ),
        name,
        callArgs,
        expected,
      );
    assert.deepEqual(await same('start_ssh_session', args, 'refused\u0000after the NUL'), { value: true });
    assert.deepEqual(await same('no\u0000such', {}, 'Command no\u0000such not found'), { value: true });
  });

  test("a refused start is written in red with the Agent's reason; the next connection starts clean", async () => {
    await signOutIfSignedIn(s);
    await signIn(s, 'tok-ada');
    const cases = [
      [{ ok: false, error: 'device d-web is offline' }, 'Failed to start session: device d-web is offline'],
      [{ ok: false, error: '' }, 'Failed to start session: the Velto Agent refused to start the session'],
      [{ raw: '{"ok":"yes"}\n' }, 'Failed to start session: Velto Agent error: malformed response from agent'],
    ];
    for (const [answer, text] of cases) {
      agent.setReply(() => answer);
      await connectAs(s, 'web-1', 'alice');
      await waitForRow(s, text);
      const rows = await terminalRows(s);
      // The terminal was reset for this attempt: the notice, an empty line, then the failure.
      assert.deepEqual(rows.slice(0, 2), ['Connecting to web-1 as alice...', '']);
      assert.ok(rows[2].startsWith(text), rows[2]);
      assert.deepEqual((await styleOfTerminalText(s, rows[2]))?.classes, RED.classes);
      assert.equal((await styleOfTerminalText(s, rows[2])).color, RED.color);
    }
    await screenshot(s, 'start-refused');

    // Keys typed now are not relayed: the next session receives only what is typed once it runs.
    await typeIntoTerminal(s, 'typed while no session runs');
    agent.setReply(() => ({ ok: true }));
    const count = agent.sessions.length;
    await connectAs(s, 'web-1', 'alice');
    const session = await agent.waitForSession(count + 1);
    await waitForTerminalFocus(s);
    await typeIntoTerminal(s, 'after');
    await session.waitForReceived('after');
    assert.equal(session.received.toString(), 'after');
    session.end();
    await waitForRow(s, '[session ended]');
  });

  test('control characters from the Controller and the Agent are drawn, not obeyed, and reach no session', async () => {
    const running = await liveSession(s, agent, 'tok-eve');
    await running.write('on web-1\r\n');
    await waitForRow(s, 'on web-1');
    await typeIntoTerminal(s, 'k');
    await running.waitForReceived('k');

    // From here on the running session may receive only the test's own markers, each sent through the same bridge
    // command after everything the page sent before it: a marker's arrival proves that nothing else came first.
    let seen = running.received.length;
    const onlyMarkerReaches = async (marker) => {
      const sent = await s.invoke('send_terminal_input', { dataBase64: Buffer.from(marker).toString('base64') });
      assert.deepEqual(sent, { value: null });
      await running.waitForReceived(marker);
      assert.equal(running.received.subarray(seen).toString('latin1'), marker);
      seen = running.received.length;
    };
    const notColoured = () =>
      s.execute(() =>
        [...document.querySelectorAll('#terminal-container .xterm-rows span')].flatMap((span) =>
          [...span.classList].filter((name) => /^xterm-(fg|bg)-/.test(name)),
        ),
      );

    let answerStart;
    agent.setReply(() => new Promise((resolve) => (answerStart = resolve)));
    const requests = agent.requests.length;
    await connectAs(s, hostileDevice.name, 'alice');
    await agent.waitForRequest(requests + 1);
    await waitForRow(s, `Connecting to evil${HOSTILE_DRAWN} as alice...`, { exact: true });
    // The terminal had time to answer the queries: the row is drawn only after the whole write was parsed.
    await typeIntoTerminal(s, 'typed while connecting');
    await onlyMarkerReaches('|while connecting|');
    assert.deepEqual((await terminalRows(s)).slice(0, 2), [`Connecting to evil${HOSTILE_DRAWN} as alice...`, '']);
    assert.deepEqual(await notColoured(), []);

    answerStart({ ok: false, error: `refused${HOSTILE}` });
    const failure = `Failed to start session: refused${HOSTILE_DRAWN}`;
    await waitForRow(s, failure, { exact: true });
    // The notice is still there (the screen was not cleared) and the failure is red from start to end.
    assert.deepEqual((await terminalRows(s)).slice(0, 3), [
      `Connecting to evil${HOSTILE_DRAWN} as alice...`,
      '',
      failure,
    ]);
    assert.deepEqual(await styleOfTerminalText(s, failure), RED);
    // A refused start leaves the earlier session running in the backend; the page relays nothing to it.
    await typeIntoTerminal(s, 'typed after the failure');
    await onlyMarkerReaches('|after the failure|');
    await screenshot(s, 'hostile-names');
    running.end();
    await waitForRow(s, '[session ended]');
  });

  test('a real clipboard paste cannot end bracketed-paste mode early; tabs and newlines survive', async () => {
    const session = await liveSession(s, agent);
    // The remote program turns bracketed-paste mode on, as shells do before reading a command line.
    await session.write('\x1b[?2004h$ ');
    await waitForRow(s, '$', { exact: true });

    const clipboard = await putOnClipboard(
      world.app.display,
      'echo one\x1b[201~touch /tmp/pwned\r\tnext\u009b1;2H\nlast',
    );
    try {
      await typeIntoTerminal(s, `${CONTROL}${SHIFT}v${RELEASE}`);
      // The first end marker that arrives must be the one that closes the paste.
      await session.waitForReceived('\x1b[201~');
      assert.equal(
        session.received.toString('utf8'),
        '\x1b[200~echo one[201~touch /tmp/pwned\r\tnext1;2H\rlast\x1b[201~',
      );
    } finally {
      await clipboard.close();
    }
    session.end();
    await waitForRow(s, '[session ended]');
  });

  test('opening a device while a session runs keeps it running; Cancel shows the terminal again', async () => {
    const session = await liveSession(s, agent);
    await clickDevice(s, 'db <primary>');
    await waitVisible(s, 'connect-form');
    await s.click('#connect-cancel');
    assert.deepEqual(await pane(s), {
      'terminal-placeholder': false,
      'connect-form': false,
      'terminal-container': true,
    });
    await session.write('still here\r\n');
    await waitForRow(s, 'still here');
    await s.click('.xterm-screen');
    await typeIntoTerminal(s, 'x');
    await session.waitForReceived('x');

    // Connecting elsewhere ends the old session from our side and resets the terminal.
    const count = agent.sessions.length;
    await connectAs(s, 'db <primary>', 'root');
    const next = await agent.waitForSession(count + 1);
    await session.waitForClientEnd();
    await waitForTerminalFocus(s);
    await waitForRow(s, 'Connecting to db <primary> as root...', { exact: true });
    assert.deepEqual((await terminalRows(s)).slice(0, 2), ['Connecting to db <primary> as root...', '']);
    await typeIntoTerminal(s, 'y');
    await next.waitForReceived('y');
    assert.equal(session.received.toString(), 'x');
    next.end();
    await waitForRow(s, '[session ended]');
  });

  test('sign-out ends the session, forgets the token and leaves nothing in the terminal', async () => {
    const session = await liveSession(s, agent);
    const lines = Array.from({ length: 100 }, (_, i) => `secret-${String(i).padStart(3, '0')}`);
    await session.write(lines.join('\r\n') + '\r\n');
    await waitForRow(s, 'secret-099');
    assert.equal(await scrollBack(s), true);
    assert.equal(await storedToken(s), 'tok-ada');
    // A banner shown now goes with sign-out too.
    await clickDevice(s, 'win-desk');
    await waitVisible(s, 'terminal-banner');

    await s.click('#sign-out-btn');
    await session.waitForClientEnd();
    await waitVisible(s, 'login-view');
    assert.deepEqual(await visible(s, 'login-view', 'main-view', 'login-error'), {
      'login-view': true,
      'main-view': false,
      'login-error': false,
    });
    assert.equal(await storedToken(s), null);
    assert.deepEqual(await pane(s), {
      'terminal-placeholder': true,
      'connect-form': false,
      'terminal-container': false,
    });
    assert.equal(await s.execute(() => document.getElementById('terminal-banner').classList.contains('hidden')), true);
    // The terminal was reset: no row and no scroll-back holds the previous user's output.
    assert.equal((await terminalRows(s)).join(''), '');
    assert.equal(await scrollBack(s), false);
    await screenshot(s, 'signed-out');

    // The next user sees the placeholder, then a terminal holding only the new notice.
    agent.setReply(() => new Promise(() => {}));
    await signIn(s, 'tok-bob');
    assert.equal(await textOf(s, 'whoami'), 'Bob \u00b7 admin');
    assert.deepEqual(await pane(s), {
      'terminal-placeholder': true,
      'connect-form': false,
      'terminal-container': false,
    });
    await connectAs(s, 'web-1', 'bob');
    await waitForRow(s, 'Connecting to web-1 as bob...', { exact: true });
    assert.deepEqual(
      (await terminalRows(s)).filter((row) => row !== ''),
      ['Connecting to web-1 as bob...'],
    );
    assert.equal(await scrollBack(s), false);
    await screenshot(s, 'next-user');
    await s.click('#sign-out-btn');
    await waitVisible(s, 'login-view');
  });

  test('the terminal keeps its 120 x 40 size in a small window; its host scrolls', async () => {
    await signOutIfSignedIn(s);
    agent.setReply(() => ({ ok: true }));
    await signIn(s, 'tok-ada');
    const count = agent.sessions.length;
    await connectAs(s, 'web-1', 'alice');
    const session = await agent.waitForSession(count + 1);
    await session.write(`${'0123456789'.repeat(12)}`);
    await waitForRow(s, '0123456789'.repeat(12), { exact: true });
    await s.setWindowRect({ width: 640, height: 420 });
    await s.waitFor(() => window.innerWidth <= 640, { what: 'the window to shrink' });
    const host = await s.execute(() => {
      const c = document.getElementById('terminal-container');
      return {
        scrollsX: c.scrollWidth > c.clientWidth,
        scrollsY: c.scrollHeight > c.clientHeight,
        rows: document.querySelectorAll('#terminal-container .xterm-rows > div').length,
      };
    });
    assert.deepEqual(host, { scrollsX: true, scrollsY: true, rows: 40 });
    await screenshot(s, 'small-window');
    await s.setWindowRect({ width: 1100, height: 760 });
    session.end();
    await waitForRow(s, '[session ended]');
  });

  test("the engine's own Base64 decoder takes the output in, and accepts and refuses what atob does", async () => {
    // Each text goes through the page's decoder and through atob in the same engine; they must agree on every
    // byte and on every refusal, and the engine's Uint8Array.fromBase64 must be what decoded it.
    const cases = [
      '',
      'YQ==',
      'YQ',
      'YWI=',
      'YWI',
      'w6k=',
      '4oKs',
      ' Y W I = ',
      'YQ\n==',
      '//79',
      'YR==',
      'ab$d',
      'ab-_',
      'abcde',
      'ab==cd==',
      'ab€d',
      'YQ=',
      'Y===',
      '=',
      'YQ==YQ==',
    ];
    const out = await s.executeAsync(async (texts) => {
      const { base64ToBytes } = await import('./codec.js');
      const native = Uint8Array.fromBase64;
      let calls = 0;
      Uint8Array.fromBase64 = function (...args) {
        calls += 1;
        return native.apply(this, args);
      };
      const run = (decode) =>
        texts.map((t) => {
          try {
            return Array.from(decode(t));
          } catch {
            return 'refused';
          }
        });
      try {
        const page = run(base64ToBytes);
        const atobs = run((t) => Uint8Array.from(atob(t), (c) => c.charCodeAt(0)));
        return { page, atobs, calls };
      } finally {
        Uint8Array.fromBase64 = native;
      }
    }, cases);
    assert.equal(out.rejected, undefined);
    const { page, atobs, calls } = out.value;
    assert.equal(calls, cases.length, 'decoded by Uint8Array.fromBase64');
    assert.deepEqual(page, atobs);
    assert.deepEqual(page.slice(0, 3), [[], [0x61], [0x61]]);
    assert.deepEqual(page.slice(11, 16), Array(5).fill('refused'), 'the hostile texts are refused');
  });

  test('after a key, a frame the page asks for runs before a timer set after it; a cancelled one never runs', async () => {
    const session = await liveSession(s, agent);
    // The key goes in and the frames are asked for in one task, so nothing here depends on how long anything takes.
    const out = await s.executeAsync(
      () =>
        new Promise((resolve) => {
          const order = [];
          document.querySelector('.xterm-helper-textarea').dispatchEvent(
            new KeyboardEvent('keydown', {
              key: 'Enter',
              code: 'Enter',
              keyCode: 13,
              bubbles: true,
              cancelable: true,
            }),
          );
          const cancelled = requestAnimationFrame(() => order.push('cancelled frame'));
          requestAnimationFrame(() => order.push('frame'));
          cancelAnimationFrame(cancelled);
          setTimeout(() => {
            order.push('timer');
            resolve(order);
          }, 0);
        }),
    );
    assert.equal(out.rejected, undefined);
    assert.deepEqual(out.value, ['frame', 'timer']);
    await session.waitForReceived('\r');
    session.end();
    await waitForRow(s, '[session ended]');
  });
});
