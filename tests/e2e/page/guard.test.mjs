// The backend's session guard as the page shows it: a real debugger (strace) attaching to the running application
// ends the session and raises the debugger banner; the inactivity lock does the same after fifteen minutes without
// a keystroke, which is too long for every run, so that test runs only when VELTO_E2E_IDLE_LOCK=1 is set.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { after, before, describe, test } from 'node:test';

import {
  applicationPid,
  clickDevice,
  liveSession,
  screenshot,
  startWorld,
  terminalRows,
  textOf,
  visible,
  waitForRow,
  waitVisible,
} from './world.mjs';

const tokens = {
  'tok-ada': {
    whoami: { tenantId: 't', identityId: 'id-ada', role: 'admin', displayName: 'Ada' },
    devices: [{ id: 'd-web', name: 'web-1', observed_status: 'online', ssh_enabled: true }],
  },
};

const DEBUGGER_BANNER = 'Session ended: a debugger attach was detected on this process.';
const IDLE_BANNER = 'Session locked after inactivity.';
const IDLE_LOCK_MS = 900000;

async function startSession(world) {
  const { s, agent } = world;
  const session = await liveSession(s, agent);
  await session.write('output before the guard\r\n');
  await waitForRow(s, 'output before the guard', { exact: true });
  return session;
}

// What the guard's end leaves on the page: the banner over a terminal that still shows what it showed.
async function assertEndedByGuard(world, session, banner) {
  const { s } = world;
  await waitVisible(s, 'terminal-banner');
  assert.equal(await textOf(s, 'terminal-banner'), banner);
  await session.waitForClientEnd();
  assert.deepEqual(await visible(s, 'main-view', 'terminal-container'), {
    'main-view': true,
    'terminal-container': true,
  });
  const rows = await terminalRows(s);
  assert.deepEqual(rows.slice(0, 2), ['Connecting to web-1 as alice...', 'output before the guard']);
  assert.equal(rows.includes('[session ended]'), false);
}

describe('the session guard on the page', () => {
  let world;

  before(async () => {
    world = await startWorld({ tokens });
  });

  after(async () => {
    await world?.stop();
  });

  test('a debugger attaching ends the session and shows the debugger banner', async () => {
    const session = await startSession(world);
    const pid = await applicationPid(world.app.display);
    const tracer = spawn('strace', ['-p', String(pid), '-o', '/dev/null'], { stdio: ['ignore', 'ignore', 'pipe'] });
    let tracerLog = '';
    tracer.stderr.on('data', (d) => (tracerLog += d));
    try {
      await assertEndedByGuard(world, session, DEBUGGER_BANNER);
      await screenshot(world.s, 'debugger-banner');
    } catch (err) {
      err.message += `\n--- strace ---\n${tracerLog}`;
      throw err;
    } finally {
      tracer.kill('SIGINT');
      await once(tracer, 'exit');
    }

    // With the debugger gone, opening a device hides the banner and a new session works.
    await clickDevice(world.s, 'web-1');
    await waitVisible(world.s, 'connect-form');
    assert.deepEqual(await visible(world.s, 'terminal-banner'), { 'terminal-banner': false });
  });

  test(
    'fifteen minutes without a keystroke lock the session and show the inactivity banner',
    { skip: process.env.VELTO_E2E_IDLE_LOCK !== '1' && 'set VELTO_E2E_IDLE_LOCK=1 to run (takes over 15 minutes)' },
    async () => {
      const session = await startSession(world);
      const started = Date.now();
      await world.s.waitFor(() => !document.getElementById('terminal-banner').classList.contains('hidden'), {
        timeout: IDLE_LOCK_MS + 60000,
        what: 'the inactivity banner',
      });
      assert.ok(Date.now() - started >= IDLE_LOCK_MS - 5000, 'the lock came no earlier than fifteen minutes');
      await assertEndedByGuard(world, session, IDLE_BANNER);
      await screenshot(world.s, 'idle-banner');
    },
  );
});
