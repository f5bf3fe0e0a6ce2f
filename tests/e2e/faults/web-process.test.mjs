// The web engine's web process: it runs inside its sandbox, and when it dies the window does not stay blank.
// The application reloads the page into a new web process, the bridge answers again, and a session that the lost
// page held is ended, so the Agent sees the connection half-closed and hangs the shell up.
//
// The automation driver gives up its session when the page crashes ("session deleted because of page crash"), so
// after the kill the test watches from outside: the processes, and the Controller that the reloaded page signs in
// with again.
import assert from 'node:assert/strict';
import { readFile, readlink } from 'node:fs/promises';
import os from 'node:os';
import { after, before, describe, test } from 'node:test';

import { startFakeController } from '../lib/fakes.mjs';
import { launchApp } from '../lib/harness.mjs';
import { startStandIns } from '../lib/standins.mjs';
import { applicationPid, descendantsOf, eventually, processGone, webProcesses } from './procs.mjs';

const TOKEN = 'web-process-fault-token';
// The Agent's shell for this suite: a process that lives until it is hung up.
const SHELL = 'exec sleep 600';

describe('the web process', () => {
  let controller;
  let standIns;
  let app;
  let s;
  let appPid;

  before(async () => {
    controller = await startFakeController({
      tokens: {
        [TOKEN]: {
          whoami: {
            tenantId: 't-1',
            identityId: 'i-1',
            role: 'member',
            email: 'fault@example.test',
            displayName: 'Fault',
          },
          devices: [
            {
              id: 'dev-1',
              name: 'fault-box',
              os: 'linux',
              observed_status: 'online',
              ssh_enabled: true,
              rdp_enabled: false,
            },
          ],
        },
      },
    });
    standIns = await startStandIns({ agentArgs: ['--shell', SHELL] });
    app = await launchApp({
      env: {
        VELTO_CONTROLLER_URL: controller.url,
        VELTO_AGENT_SOCKET: standIns.agentSocket,
        NO_PROXY: '127.0.0.1',
        no_proxy: '127.0.0.1',
      },
    });
    s = app.session;
    appPid = await applicationPid(app.display);
    assert.ok(appPid, 'the application process is found');
  });

  after(async () => {
    await app?.stop();
    // Without a live automation session the driver may leave the application behind; it was started for us.
    if (appPid && !(await processGone(appPid))) process.kill(appPid, 'SIGTERM');
    await standIns?.stop();
    await controller?.close();
  });

  test('runs in a sandbox of its own: other mount, PID and network namespaces and a seccomp filter', async () => {
    const [web] = await eventually(async () => {
      const found = await webProcesses(appPid);
      return found.length ? found : null;
    }, 'the web process');
    const appMounts = await readlink(`/proc/${appPid}/ns/mnt`);
    const webMounts = await readlink(`/proc/${web.pid}/ns/mnt`);
    assert.notEqual(webMounts, appMounts, 'the web process sees its own file system view');
    assert.notEqual(
      await readlink(`/proc/${web.pid}/ns/pid`),
      await readlink(`/proc/${appPid}/ns/pid`),
      'the web process sees its own processes only',
    );
    assert.notEqual(
      await readlink(`/proc/${web.pid}/ns/net`),
      await readlink(`/proc/${appPid}/ns/net`),
      'the web process has no network of its own: loads go through the application',
    );
    const status = await readFile(`/proc/${web.pid}/status`, 'utf8');
    assert.match(status, /^Seccomp:\s+2$/m, 'the web process runs under a seccomp filter');
    const appStatus = await readFile(`/proc/${appPid}/status`, 'utf8');
    assert.match(appStatus, /^Seccomp:\s+0$/m, "the filter is the sandbox's, not one the application runs under");
  });

  test('killed, it comes back: the page reloads, the bridge answers, and the live session is ended', async () => {
    // Signed in through the page, so that the token is in the page's session storage.
    await s.type('#session-jwt-input', TOKEN);
    await s.click('#login-btn');
    await s.waitFor(() => document.querySelector('#devices .device-row'), { what: 'the device list' });
    const whoamiCalls = controller.requestsFor('/api/whoami').length;
    const deviceCalls = controller.requestsFor('/api/devices').length;

    // A session is live: the Agent has started its shell for it.
    const started = await s.invoke('start_ssh_session', {
      sessionJwt: TOKEN,
      deviceId: 'dev-1',
      targetUsername: os.userInfo().username,
      mfa: false,
      sourceHealthy: true,
    });
    assert.deepEqual(started, { value: null });
    const [shell] = await eventually(async () => {
      const found = (await descendantsOf(standIns.agent.pid)).filter((p) => p.comm === 'sleep');
      return found.length ? found : null;
    }, 'the Agent to start the shell');

    const [victim] = await webProcesses(appPid);
    assert.ok(victim, 'the web process is found');
    process.kill(victim.pid, 'SIGKILL');

    // A new web process shows the page again: it signs in with the token it kept, through a bridge that carries
    // the answer back (the device list is asked for only once the identity has arrived in the page).
    await eventually(async () => {
      const found = await webProcesses(appPid);
      return found.some((p) => p.pid !== victim.pid) ? found : null;
    }, 'a new web process');
    const again = await controller.waitForRequest('/api/whoami', whoamiCalls + 1);
    assert.equal(again.headers.authorization, `Bearer ${TOKEN}`);
    await controller.waitForRequest('/api/devices', deviceCalls + 1);

    // The session the lost page held was ended: the Agent saw the half-close and hung its shell up.
    await eventually(() => processGone(shell.pid), `the Agent to hang up the shell (${shell.pid})`);
    assert.equal(await applicationPid(app.display), appPid, 'the application itself kept running');
  });
});
