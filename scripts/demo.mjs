// The demo: the client against the local stand-ins of its two peers, all on this machine.
//  - With a display: starts both stand-ins, prints the demo token, and opens the client; closing the window stops
//    the stand-ins.
//  - Without one: runs the client on a private X server, signs in, connects to the SSH device, types two commands,
//    saves a screenshot to build/demo.png and exits 0 only if their output appeared in the terminal.
import { spawn } from 'node:child_process';
import { copyFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { appBinary, launchApp, repoRoot } from '../tests/e2e/lib/harness.mjs';
import { DEMO_TOKEN, startStandIns } from '../tests/e2e/lib/standins.mjs';

const standIns = await startStandIns();
console.log(`Controller stand-in: ${standIns.controllerUrl}`);
console.log(`Agent stand-in:      ${standIns.agentSocket}`);
console.log(`Demo token:          ${DEMO_TOKEN}`);
const user = os.userInfo().username;

async function withDisplay() {
  console.log(`Sign in with the demo token, pick "build-box" and connect as "${user}".`);
  const client = spawn(appBinary, [], { env: { ...process.env, ...standIns.env }, stdio: 'inherit' });
  const code = await new Promise((r) => client.once('exit', (c) => r(c ?? 1)));
  return code;
}

async function headless() {
  const app = await launchApp({ env: standIns.env });
  const s = app.session;
  try {
    await s.type('#session-jwt-input', DEMO_TOKEN);
    await s.click('#login-btn');
    await s.waitFor(() => document.querySelectorAll('#devices .device-row').length > 0, { what: 'the device list' });
    const index = await s.execute(() =>
      [...document.querySelectorAll('#devices .device-row')].findIndex(
        (r) => r.firstElementChild.textContent === 'build-box',
      ),
    );
    if (index < 0) throw new Error('the device "build-box" is not listed');
    await s.click(`#devices .device-row:nth-child(${index + 1})`);
    await s.type('#connect-username', user);
    await s.click('#connect-form button[type="submit"]');
    await s.waitFor(() => /[$#]\s*$/.test((document.querySelector('.xterm-rows')?.innerText ?? '').trimEnd()), {
      timeout: 30000,
      what: 'the shell prompt',
    });
    await s.type('.xterm-helper-textarea', 'uname -a\uE007');
    await s.waitFor(
      (kernel) => (document.querySelector('.xterm-rows')?.textContent ?? '').includes(kernel),
      { timeout: 30000, what: 'the output of uname -a' },
      os.type(),
    );
    const greeting = 'Grüße, Ελλάδα, Привет ✓';
    await s.type('.xterm-helper-textarea', `printf '%s\\n' '${greeting}'\uE007`);
    // The command line echoes the text once; the output is the second time it appears on screen.
    const shown = await s.waitFor(
      (text) => {
        const rows = document.querySelector('.xterm-rows')?.textContent ?? '';
        return rows.split(text).length > 2 ? rows : false;
      },
      { timeout: 30000, what: 'the output of printf' },
      greeting,
    );
    const shot = await s.screenshot('demo');
    const target = path.join(repoRoot, 'build/demo.png');
    await copyFile(shot, target);
    console.log(`The terminal shows the shell's answer (${shown.length} characters on screen): ${target}`);
    return 0;
  } catch (err) {
    const shot = await s.screenshot('demo-failed').catch(() => null);
    console.error(`demo failed: ${err.message}${shot ? ` (screenshot: ${shot})` : ''}`);
    return 1;
  } finally {
    await app.stop();
  }
}

let code = 1;
try {
  code = process.env.DISPLAY || process.env.WAYLAND_DISPLAY ? await withDisplay() : await headless();
} finally {
  await standIns.stop();
}
process.exit(code);
