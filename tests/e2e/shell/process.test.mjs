// Start-up behaviour of the executable itself, outside the automation driver.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { access, mkdtemp, readFile, rm } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';
import { appBinary, eventually, freePort, nativeWindows, startXvfb } from '../lib/harness.mjs';

const execFileAsync = promisify(execFile);

function startApp(env) {
  return watch(spawn(appBinary, [], { env, stdio: ['ignore', 'pipe', 'pipe'] }));
}

// The application started by `/bin/sh -c script`, with the binary as $0.
function startShellApp(env, script) {
  return watch(spawn('/bin/sh', ['-c', script, appBinary], { env, stdio: ['ignore', 'pipe', 'pipe'] }));
}

function watch(child) {
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => (stdout += d));
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal, stderr })));
  return { child, exited, stdout: () => stdout, stderr: () => stderr };
}

async function stopApp(app) {
  if (app.child.exitCode === null && app.child.signalCode === null) app.child.kill('SIGTERM');
  await app.exited;
}

// The application's main windows on the display. While a copy starts, a short-lived 200x200 toplevel with the
// application's name exists for a moment as well; only windows of at least the minimum size are main windows.
async function mainWindows(display) {
  return (await nativeWindows(display, 'Velto Terminal')).filter((w) => w.width >= 640 && w.height >= 420);
}

// Resolves once `count` main windows exist on the display. Fails, with what the copies printed and
// the window tree, when one of `apps` ends first or the windows are not there within `limitMs`.
async function windowsAppear(display, count, apps, limitMs = 60_000) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const windows = await mainWindows(display);
    const ended = apps.find((app) => app.child.exitCode !== null || app.child.signalCode !== null);
    if (windows.length >= count && !ended) return windows;
    if (ended || Date.now() > deadline) {
      const { stdout: tree } = await execFileAsync('xwininfo', ['-root', '-tree'], {
        env: { ...process.env, DISPLAY: display },
      }).catch((e) => ({ stdout: String(e) }));
      const report = apps
        .map(
          (app, i) =>
            `copy ${i + 1}: pid ${app.child.pid}, exit ${app.child.exitCode}, signal ${app.child.signalCode}, ` +
            `stdout:\n${app.stdout()}\nstderr:\n${app.stderr()}`,
        )
        .join('\n');
      assert.fail(
        `${windows.length} of ${count} windows appeared ` +
          `(${ended ? 'a copy ended first' : `none more within ${limitMs} ms`})\n${report}\nwindow tree:\n${tree}`,
      );
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Short-lived X clients, one after another until stopped, as a desktop has them (a panel querying the screen, a
// script listing windows). Each one that leaves as the last client makes the X server reset itself.
function passingClients(display) {
  let stopped = false;
  const done = (async () => {
    while (!stopped) {
      await execFileAsync('xdpyinfo', [], { env: { ...process.env, DISPLAY: display }, timeout: 10_000 }).catch(
        () => {},
      );
    }
  })();
  return {
    async stop() {
      stopped = true;
      await done;
    },
  };
}

describe('the executable', () => {
  let xvfb;
  let home;
  let env;

  before(async () => {
    xvfb = await startXvfb();
    home = await mkdtemp(path.join(os.tmpdir(), 'velto-process-'));
    env = { ...process.env, DISPLAY: xvfb.display, HOME: home, XDG_RUNTIME_DIR: home, NO_AT_BRIDGE: '1' };
    delete env.VELTO_AUTOMATION;
    delete env.DBUS_SESSION_BUS_ADDRESS;
  });

  after(async () => {
    await xvfb?.stop();
    await rm(home, { recursive: true, force: true });
  });

  test('without a display it fails at start-up with the report and a failure status', async () => {
    const noDisplay = { ...env };
    delete noDisplay.DISPLAY;
    delete noDisplay.WAYLAND_DISPLAY;
    const { code, stderr } = await startApp(noDisplay).exited;
    assert.notEqual(code, 0);
    assert.match(stderr, /error while running the Velto Terminal Client: /);
  });

  test('a display that comes up just after the start is still opened', { timeout: 180_000 }, async () => {
    // An X server that is not there yet at the first attempt, as while it resets after its last client left: the
    // copy waits and tries again rather than giving up at once.
    let number = 200 + (process.pid % 500);
    while (
      await access(`/tmp/.X${number}-lock`).then(
        () => true,
        () => false,
      )
    )
      number++;
    const display = `:${number}`;
    const app = startApp({ ...env, DISPLAY: display });
    let server;
    try {
      // The first attempt has failed once the copy sleeps before the next one (clock_nanosleep is system call 230
      // on x86-64, nanosleep 35); it opens nothing else before the display.
      await eventually(
        async () => {
          if (app.child.exitCode !== null || app.child.signalCode !== null) {
            assert.fail(`the copy ended instead of trying again: exit ${app.child.exitCode}\n${app.stderr()}`);
          }
          const call = await readFile(`/proc/${app.child.pid}/syscall`, 'utf8').catch(() => '');
          return ['230', '35'].includes(call.split(' ')[0]);
        },
        'the copy to wait before trying the display again',
        30_000,
      );
      server = spawn('Xvfb', [display, '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
      const windows = await windowsAppear(display, 1, [app]);
      assert.equal(windows.length, 1);
    } finally {
      await stopApp(app);
      if (server && server.exitCode === null) {
        server.kill('SIGTERM');
        await new Promise((r) => server.once('exit', r));
      }
    }
  });

  test('two copies open two independent windows', { timeout: 180_000 }, async () => {
    // The second copy starts while the first is up, as a user opens another window.
    const first = startApp(env);
    let second;
    try {
      await windowsAppear(xvfb.display, 1, [first]);
      second = startApp(env);
      const windows = await windowsAppear(xvfb.display, 2, [first, second]);
      assert.equal(windows.length, 2);
      await stopApp(first);
      assert.equal(second.child.exitCode, null, 'the second copy keeps running when the first ends');
      assert.equal((await mainWindows(xvfb.display)).length, 1, "the second copy's window stays");
    } finally {
      await stopApp(first);
      if (second) await stopApp(second);
    }
  });

  test(
    'copies started in pairs at the same instant on a busy machine all open their windows',
    { timeout: 360_000 },
    async () => {
      // Each pair starts as soon as the previous pair's copies have exited, while their web processes are still
      // leaving: when the last of those goes, the X server resets itself, and a copy whose connection lands in that
      // moment must still open its window. A window the ended pair left for a moment cannot be mistaken for a new
      // one, because a copy that ended fails the wait at once. Two busy loops keep both
      // processors loaded, which stretches the reset as a machine busy with builds does.
      const spin = 'for (;;) {}';
      const busy = [0, 1].map(() => spawn(process.execPath, ['-e', spin], { stdio: 'ignore' }));
      try {
        for (let pair = 1; pair <= 30; pair++) {
          const copies = [startApp(env), startApp(env)];
          const passers = [passingClients(xvfb.display), passingClients(xvfb.display)];
          try {
            await windowsAppear(xvfb.display, 2, copies).catch((e) => {
              e.message = `pair ${pair}: ${e.message}`;
              throw e;
            });
          } finally {
            await Promise.all(passers.map((p) => p.stop()));
            await Promise.all(copies.map(stopApp));
          }
        }
      } finally {
        for (const loop of busy) loop.kill('SIGKILL');
      }
    },
  );

  // Every variable this engine reads to open its remote inspector (found in libwebkit2gtk's strings): the plain
  // protocol one the automation driver uses, and the HTTP one, whose websocket page takes script from anyone.
  const inspectorCases = ['WEBKIT_INSPECTOR_SERVER', 'WEBKIT_INSPECTOR_HTTP_SERVER'].flatMap((variable) =>
    [undefined, '0'].map((automation) => ({ variable, automation })),
  );
  for (const { variable, automation } of inspectorCases) {
    test(
      `without VELTO_AUTOMATION=1 the inspector port is never opened: ${variable} set, VELTO_AUTOMATION=${automation}`,
      { timeout: 180_000 },
      async () => {
        const port = await freePort();
        const app = startApp({
          ...env,
          [variable]: `127.0.0.1:${port}`,
          ...(automation === undefined ? {} : { VELTO_AUTOMATION: automation }),
        });
        try {
          await windowsAppear(xvfb.display, 1, [app]);
          const reached = await new Promise((resolve) => {
            const socket = net.connect(port, '127.0.0.1');
            socket.once('connect', () => {
              socket.destroy();
              resolve(true);
            });
            socket.once('error', () => resolve(false));
          });
          assert.equal(reached, false, `inspector port reachable with ${variable} and VELTO_AUTOMATION=${automation}`);
        } finally {
          await stopApp(app);
        }
      },
    );
  }

  test(
    'writes no core file: its core limit is 0 even when started with core files allowed',
    { timeout: 180_000 },
    async () => {
      // Started the way a shell with `ulimit -c unlimited` would start it; exec keeps the process id.
      const app = startShellApp(env, 'ulimit -c unlimited && exec "$0"');
      try {
        await windowsAppear(xvfb.display, 1, [app]);
        const limits = await readFile(`/proc/${app.child.pid}/limits`, 'utf8');
        assert.match(limits, /^Max core file size\s+0\s+0\s+bytes\s*$/m, limits);
      } finally {
        await stopApp(app);
      }
    },
  );
});
