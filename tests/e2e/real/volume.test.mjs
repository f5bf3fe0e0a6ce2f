// Large amounts of data through a real shell, both ways: a burst of output that must reach the page byte for byte,
// and a large paste from the desktop clipboard that must reach the shell byte for byte.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { stat } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  CONTROL,
  ENTER,
  RELEASE,
  SHIFT,
  connect,
  eventually,
  run,
  screenshot,
  startWorld,
  typeIntoTerminal,
  waitForRow,
} from './world.mjs';

const BURST_BYTES = 10_000_000;
const BURST_LINE = '0123456789abcdefghijklmnopqrstuvwxyz\n';

// What the burst looks like after the terminal's output processing: every line feed becomes carriage return and
// line feed, and the last line is cut short by head.
function expectedBurst() {
  const whole = Math.floor(BURST_BYTES / BURST_LINE.length);
  const rest = BURST_BYTES - whole * BURST_LINE.length;
  return BURST_LINE.replace('\n', '\r\n').repeat(whole) + BURST_LINE.slice(0, rest);
}

// About 100 KiB of lines that differ from each other, with multi-byte UTF-8 characters, ending in a line the test
// can look for on the screen. Each line is far shorter than the terminal driver's 4 KiB line limit.
function pasteText() {
  const alphabet =
    'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 äöüß €✓ ~!@#$%^&*()_+-=[]{}|;:",.<>/?`\'\\';
  const chars = [...alphabet];
  const lines = [];
  let bytes = 0;
  for (let i = 0; bytes < 100 * 1024; i++) {
    const body = Array.from({ length: 60 + (i % 40) }, (_, k) => chars[(i * 7 + k) % chars.length]).join('');
    const line = `${String(i).padStart(5, '0')} ${body}\n`;
    lines.push(line);
    bytes += Buffer.byteLength(line);
  }
  lines.push('END-OF-PASTE\n');
  return lines.join('');
}

describe('large amounts of data through a real shell', () => {
  let world;
  let s;

  before(async () => {
    world = await startWorld();
    s = world.s;
  });

  after(async () => {
    await world?.stop();
  });

  test('a 10 MB burst of output reaches the page complete and in order', async (t) => {
    await connect(world);
    // A listener of our own on the bridge's public event records every byte the page is given.
    await s.executeAsync(() =>
      window.veltoBridge
        .listen('terminal-output', (payload) => {
          const capture = window.veltoE2eCapture;
          const bytes = atob(payload.dataBase64);
          capture.chunks.push(bytes);
          capture.tail = (capture.tail + bytes).slice(-64);
          capture.ended ||= capture.tail.includes('@@END@@');
        })
        .then((unlisten) => {
          window.veltoE2eCapture = { chunks: [], tail: '', ended: false, unlisten };
        }),
    );
    const started = Date.now();
    await typeIntoTerminal(
      s,
      `echo "@@ST""ART@@"; yes ${BURST_LINE.trimEnd()} | head -c ${BURST_BYTES}; echo; echo "@@E""ND@@"${ENTER}`,
    );
    await s.waitFor(() => window.veltoE2eCapture.ended, { timeout: 180000, what: 'the end of the burst in the page' });
    const seconds = (Date.now() - started) / 1000;
    const outcome = await s.execute(
      (expectedLength, line, cut) => {
        const capture = window.veltoE2eCapture;
        capture.unlisten();
        const all = capture.chunks.join('');
        capture.chunks = [];
        const begin = all.indexOf('@@START@@\r\n');
        const end = all.indexOf('\r\n@@END@@');
        if (begin < 0 || end < 0) return { begin, end };
        const burst = all.slice(begin + '@@START@@\r\n'.length, end);
        // Built in the page too, so that ten megabytes need not cross the driver.
        const whole = line.replace('\n', '\r\n');
        let mismatch = -1;
        for (let at = 0; at < burst.length && mismatch < 0; at += whole.length) {
          const expected = at + whole.length <= expectedLength ? whole : line.slice(0, cut);
          if (burst.slice(at, at + expected.length) !== expected) mismatch = at;
        }
        return {
          begin,
          end,
          length: burst.length,
          mismatch,
          around: mismatch < 0 ? '' : burst.slice(mismatch, mismatch + 80),
        };
      },
      expectedBurst().length,
      BURST_LINE,
      BURST_BYTES % BURST_LINE.length,
    );
    assert.ok(outcome.begin >= 0 && outcome.end > outcome.begin, `both marks arrived: ${JSON.stringify(outcome)}`);
    assert.equal(outcome.length, expectedBurst().length);
    assert.equal(
      outcome.mismatch,
      -1,
      `the burst differs at byte ${outcome.mismatch}: ${JSON.stringify(outcome.around)}`,
    );
    // The terminal drew it as well: the end mark and the last full line are on screen.
    const rows = await waitForRow(s, '@@END@@');
    assert.ok(rows.includes(BURST_LINE.trimEnd()), 'the burst is drawn');
    assert.ok(rows.includes(BURST_LINE.slice(0, BURST_BYTES % BURST_LINE.length)), 'its cut-short last line is drawn');
    // Typing the long command line pushed the pane sideways to keep the cursor in view; scroll back for the picture.
    await s.execute(() => {
      document.getElementById('terminal-container').scrollLeft = 0;
    });
    await screenshot(s, 'burst-end');
    // The session is still usable afterwards.
    assert.equal(await run(world, 'true'), 0);
    t.diagnostic(`the 10 MB burst took ${seconds.toFixed(1)} s from Enter to its end mark in the page`);
  });

  test('a 100 KB paste from the clipboard reaches the shell complete', async () => {
    await connect(world);
    const text = pasteText();
    const size = Buffer.byteLength(text);
    assert.ok(size >= 100 * 1024);
    const digest = createHash('sha256').update(text).digest('hex');

    // The text sits on the desktop clipboard, served by xclip as any other program would serve it.
    const xclip = spawn('xclip', ['-quiet', '-selection', 'clipboard', '-i'], {
      env: { ...process.env, DISPLAY: world.app.display },
      stdio: ['pipe', 'ignore', 'pipe'],
    });
    const xclipExited = new Promise((r) => xclip.once('exit', r));
    try {
      // xclip says on its error stream when it owns the selection.
      await new Promise((resolve, reject) => {
        let said = '';
        xclip.stderr.on('data', (d) => {
          said += d;
          if (said.includes('Waiting for selection request')) resolve();
        });
        xclip.once('exit', (code) => reject(new Error(`xclip exited with ${code}: ${said}`)));
        xclip.stdin.end(text);
      });
      await typeIntoTerminal(s, `cat > pasted.txt${ENTER}`);
      await waitForRow(s, /^e2e\$ cat > pasted\.txt$/);
      // Ctrl+Shift+V is the terminal's paste key: xterm.js leaves it to the web engine's own paste.
      await typeIntoTerminal(s, `${CONTROL}${SHIFT}v${RELEASE}`);
      // Every byte has reached the shell once cat has written all of them. The terminal's echo of the paste is no
      // measure of that: while the echoes' reader is behind, the kernel's line discipline holds back (and past its
      // echo buffer, drops) echoes until the next input arrives, so the last lines may never be drawn.
      const pasted = path.join(world.work, 'pasted.txt');
      await eventually(
        async () => (await stat(pasted).catch(() => null))?.size === size,
        'cat to write the whole paste',
        120000,
      );
      await screenshot(s, 'paste-end');
      await typeIntoTerminal(s, `${CONTROL}d${RELEASE}`);
      const sum = await run(
        world,
        'echo "@@sum""@@$(wc -c < pasted.txt) $(sha256sum < pasted.txt)"',
        /^@@sum@@(\d+) ([0-9a-f]{64}) {2}-$/,
      );
      assert.equal(Number(sum[1]), size);
      assert.equal(sum[2], digest);
    } finally {
      if (xclip.exitCode === null && xclip.signalCode === null) xclip.kill('SIGTERM');
      await xclipExited;
    }
  });
});
