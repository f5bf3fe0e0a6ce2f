// The terminal with a real login shell behind it: the application against the dev Controller and the dev Agent,
// which opens the user's own shell in a 40 x 120 pseudo-terminal. One application and one pair of stand-ins serve
// the whole file; every test starts from a fresh session by connecting again through the page.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { devAgentBinary } from '../lib/standins.mjs';
import {
  CONTROL,
  DEVICE,
  ENTER,
  PAGE_UP,
  PROMPT,
  RELEASE,
  SHIFT,
  USER,
  applicationPid,
  childrenOf,
  connect,
  eventually,
  processGone,
  run,
  screenshot,
  startWorld,
  terminalRows,
  typeIntoTerminal,
  waitForRow,
  waitForRows,
  waitForScreenText,
} from './world.mjs';

const SESSION_ENDED = '[session ended]';

// The row the shell's prompt stands on with nothing typed after it.
function promptShown(rows) {
  return rows.some((row) => row === PROMPT.trimEnd());
}

describe('a real shell behind the terminal', () => {
  let world;
  let s;

  before(async () => {
    world = await startWorld();
    s = world.s;
  });

  after(async () => {
    await world?.stop();
  });

  test('the shell sees a 120 x 40 terminal and full-screen programs draw on all 40 rows', async () => {
    await connect(world);
    const size = await run(world, 'echo "@@size""@@$(tput cols) $(tput lines) $(stty size) $TERM"', /^@@size@@(.*)$/);
    assert.equal(size[1], '120 40 40 120 xterm-256color');

    // A write at the last cell of the last row lands there and scrolls nothing.
    await typeIntoTerminal(
      s,
      `clear; tput cup 0 0; printf TOP""-ROW; tput cup 39 110; printf BOTTOM""-END; read -r${ENTER}`,
    );
    let rows = await waitForRows(s, (r) => r[39] === `${' '.repeat(110)}BOTTOM-END`, 'the write on the last row');
    assert.equal(rows.length, 40);
    assert.equal(rows[0], 'TOP-ROW');
    assert.deepEqual(rows.slice(1, 39), Array(38).fill(''));
    // The pane is narrower than the terminal at the window's first size: scroll it as a user would to see the end.
    await s.execute(() => {
      const pane = document.getElementById('terminal-container');
      pane.scrollLeft = pane.scrollWidth;
    });
    await screenshot(s, 'last-row');
    await s.execute(() => {
      document.getElementById('terminal-container').scrollLeft = 0;
    });
    await typeIntoTerminal(s, ENTER);
    await waitForRows(s, promptShown, 'the prompt after read');

    // less pages by the terminal's height: 39 lines of text and its prompt on the 40th row, in the alternate screen.
    assert.equal(await run(world, `seq -f 'line %03g' 200 > lines.txt; echo before-less`), 0);
    await typeIntoTerminal(s, `less lines.txt${ENTER}`);
    const firstPage = Array.from({ length: 39 }, (_, i) => `line ${String(i + 1).padStart(3, '0')}`);
    rows = await waitForRows(s, (r) => r[0] === 'line 001' && r[39] !== '', 'the first page of less');
    assert.deepEqual(rows.slice(0, 39), firstPage);
    assert.equal(rows[39], 'lines.txt');
    await screenshot(s, 'less-first-page');
    await typeIntoTerminal(s, ' ');
    const secondPage = Array.from({ length: 39 }, (_, i) => `line ${String(i + 40).padStart(3, '0')}`);
    rows = await waitForRows(s, (r) => r[0] === 'line 040' && r[39] === ':', 'the second page of less');
    assert.deepEqual(rows.slice(0, 39), secondPage);
    await typeIntoTerminal(s, 'G');
    rows = await waitForRows(s, (r) => r[38] === 'line 200', 'the end of the file in less');
    assert.equal(rows[0], 'line 162');
    assert.equal(rows[39], '(END)');
    await screenshot(s, 'less-end');
    // Leaving less restores the screen it found: no line of the file stays, the command line is back.
    await typeIntoTerminal(s, 'q');
    rows = await waitForRows(
      s,
      (r) => r.some((row) => row === `${PROMPT}less lines.txt`) && promptShown(r),
      'the screen from before less',
    );
    assert.equal(rows.filter((row) => row.startsWith('line ')).length, 0);
  });

  test('Ctrl+C interrupts a running command and gives the prompt back', async () => {
    const shell = await connect(world);
    await typeIntoTerminal(s, `sleep 1000${ENTER}`);
    const sleeper = await eventually(
      async () => (await childrenOf(shell)).find((p) => p.cmdline === 'sleep 1000'),
      'sleep to run under the shell',
    );
    await screenshot(s, 'sleep-running');
    await typeIntoTerminal(s, `${CONTROL}c${RELEASE}`);
    // The terminal echoes the interrupt as ^C under the command line, and the shell prompts again below it.
    const rows = await waitForRows(
      s,
      (r) => {
        const line = r.lastIndexOf(`${PROMPT}sleep 1000`);
        return line >= 0 && r[line + 1] === '^C' && r[line + 2] === PROMPT.trimEnd();
      },
      'the prompt after ^C',
    );
    assert.equal(rows.filter((row) => row === `${PROMPT}sleep 1000`).length, 1);
    // The interrupt ended the command, not the shell: the next command runs and reports the status of sleep.
    const status = await run(world, 'echo "@@status""@@$?"', /^@@status@@(\d+)$/);
    assert.equal(status[1], '130', 'sleep ended by SIGINT');
    assert.equal(await processGone(sleeper.pid), true);
    await screenshot(s, 'after-ctrl-c');
  });

  test('Ctrl+C stops a command that floods the terminal, and the prompt comes back on screen', async () => {
    const shell = await connect(world);
    await typeIntoTerminal(s, `yes FLOODING-THE-TERMINAL${ENTER}`);
    await waitForRow(s, 'FLOODING-THE-TERMINAL');
    const flooder = (await childrenOf(shell)).find((p) => p.cmdline === 'yes FLOODING-THE-TERMINAL');
    assert.ok(flooder, 'yes runs under the shell');
    await typeIntoTerminal(s, `${CONTROL}c${RELEASE}`);
    await eventually(() => processGone(flooder.pid), 'the interrupt to end yes', 30000);
    // What the terminal still draws after the command has died is output held back on its way to the screen.
    await waitForRows(s, (r) => r.includes(PROMPT.trimEnd()), 'the prompt after the flood');
    await screenshot(s, 'after-flood');
    assert.equal(await run(world, 'true'), 0);
  });

  test('keys typed while output is pouring in reach the shell in the order typed', async () => {
    await connect(world);
    const line = 'abcdefghijklmnopqrstuvwxyz0123456789'.repeat(5);
    for (let round = 1; round <= 4; round++) {
      // In raw mode head takes exactly the typed bytes, whatever their order, so a reordering cannot hang the test.
      // The background writer keeps the page busy with output while the keys are typed.
      await typeIntoTerminal(
        s,
        `stty raw -echo; (head -c 8000000 /dev/zero | tr '\\0' y &); head -c ${line.length} > typed-${round}.txt; stty sane${ENTER}`,
      );
      await waitForRow(s, /^y{120}$/);
      await typeIntoTerminal(s, line);
      const file = path.join(world.work, `typed-${round}.txt`);
      const got = async () => readFile(file, 'utf8').catch(() => '');
      try {
        await eventually(async () => (await got()).length >= line.length, `the typed text in ${file}`, 20000);
      } catch {
        assert.fail(
          `round ${round}: only ${(await got()).length} of ${line.length} typed bytes reached the shell: ${await got()}`,
        );
      }
      assert.equal(await got(), line, `round ${round}: the shell got the keys in another order`);
      assert.equal(await run(world, 'wait', undefined, { timeout: 60000 }), 0);
    }
  });

  test('connecting again starts afresh: the terminal is reset and the first shell is hung up', async () => {
    const first = await connect(world);
    // Enough lines that the first session also fills the scroll-back.
    assert.equal(await run(world, "seq -f 'FIRST-SESSION %g' 120"), 0);
    await screenshot(s, 'first-session');
    assert.equal(await scrollBackShown(), true, 'the first session has scroll-back');

    const second = await connect(world);
    assert.notEqual(second, first);
    await eventually(() => processGone(first), `the first shell (${first}) to end`);
    const rows = await terminalRows(s);
    assert.equal(rows[0], `Connecting to ${DEVICE} as ${USER}...`);
    assert.deepEqual(
      rows.filter((row) => row.includes('FIRST-SESSION') || row.includes(SESSION_ENDED)),
      [],
    );
    assert.equal(await scrollBackShown(), false, 'the reset dropped the scroll-back');
    // Paging up shows the same screen: nothing of the first session is left above it.
    await typeIntoTerminal(s, `${SHIFT}${PAGE_UP}${RELEASE}`);
    assert.deepEqual(await terminalRows(s), rows);
    await screenshot(s, 'second-session');
    // Keystrokes reach the new shell only.
    const pid = await run(world, 'echo "@@pid""@@$$"', /^@@pid@@(\d+)$/);
    assert.equal(Number(pid[1]), second);
  });

  test('the application outlives the Agent: killed mid-session, the terminal ends and a new Agent serves again', async () => {
    const shell = await connect(world);
    const appPid = await applicationPid(world.app.display);
    assert.ok(appPid, 'the application process is found');
    const { agent, agentSocket } = world.standIns;
    agent.kill('SIGKILL');
    await new Promise((r) => (agent.exitCode === null && agent.signalCode === null ? agent.once('exit', r) : r()));

    await waitForRow(s, SESSION_ENDED);
    await eventually(() => processGone(shell), `the orphaned shell (${shell}) to be hung up`);
    await screenshot(s, 'agent-killed');
    assert.equal(await applicationPid(world.app.display), appPid, 'the application keeps running');
    // Keys typed now go nowhere and break nothing.
    await typeIntoTerminal(s, `echo lost${ENTER}`);

    // With the Agent gone, a start fails with the Agent named; the socket file is still there.
    await clickDeviceAndConnect();
    await waitForScreenText(
      s,
      `Failed to start session: Could not reach the Velto Agent (nothing is listening on ${agentSocket}). Is the Velto Agent running?`,
    );
    await screenshot(s, 'agent-gone');

    const restarted = spawn(devAgentBinary, ['--socket', agentSocket], { stdio: ['ignore', 'pipe', 'pipe'] });
    const exited = new Promise((r) => restarted.once('exit', r));
    world.extraStops.push(async () => {
      if (restarted.exitCode === null && restarted.signalCode === null) restarted.kill('SIGTERM');
      await exited;
    });
    await new Promise((resolve, reject) => {
      let out = '';
      restarted.stdout.on('data', (d) => {
        out += d;
        if (out.includes('listening on ')) resolve();
      });
      restarted.once('exit', (code) => reject(new Error(`the restarted agent exited with ${code}`)));
    });

    const next = await connect(world);
    assert.notEqual(next, shell);
    const answer = await run(world, 'echo "@@back""@@$(tput cols)x$(tput lines)"', /^@@back@@(.*)$/);
    assert.equal(answer[1], '120x40');
    assert.equal(await applicationPid(world.app.display), appPid);
    await screenshot(s, 'agent-restarted');
  });

  // Whether the terminal holds lines above its screen: the scroll bar's slider is then shorter than the bar.
  function scrollBackShown() {
    return s.execute(() => {
      const bar = document.querySelector('#terminal-container .scrollbar.vertical');
      const slider = bar.querySelector('.slider');
      return parseFloat(slider.style.height) < parseFloat(bar.style.height);
    });
  }

  async function clickDeviceAndConnect() {
    const index = await s.execute(
      (name) =>
        [...document.querySelectorAll('#devices .device-row')].findIndex(
          (r) => r.firstElementChild.textContent === name,
        ),
      DEVICE,
    );
    await s.click(`#devices .device-row:nth-child(${index + 1})`);
    await s.type('#connect-username', ENTER);
  }
});
