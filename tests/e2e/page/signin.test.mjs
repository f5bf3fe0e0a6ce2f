// Signing in, the identity line, the device list and the SSH banner, in the real application against a fake
// Controller.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';

import {
  ENTER,
  clickDevice,
  screenshot,
  signIn,
  signOutIfSignedIn,
  startWorld,
  storedToken,
  submitToken,
  textOf,
  visible,
  waitForText,
  waitVisible,
} from './world.mjs';

const ada = {
  tenantId: 't-1',
  identityId: 'id-ada',
  role: 'admin',
  email: 'ada@example.com',
  displayName: 'Ada Lovelace',
};

const devices = [
  { id: 'd-web', name: 'web-1', os: 'linux', observed_status: 'online', ssh_enabled: true, rdp_enabled: false },
  {
    id: 'd-both',
    name: 'jump & <b>bold</b> "quoted" \'single\' <img src=x onerror="window.__injected=1">',
    observed_status: '<i>busy</i> & more',
    ssh_enabled: true,
    rdp_enabled: true,
  },
  { id: 'd-rdp', name: 'win-desk', os: 'windows', observed_status: '', ssh_enabled: false, rdp_enabled: true },
  { id: 'd-dark', name: 'dark', observed_status: null, ssh_enabled: false, rdp_enabled: false },
];

const manyDevices = Array.from({ length: 60 }, (_, i) => ({
  id: `d-${i}`,
  name: `host-${String(i).padStart(2, '0')}`,
  observed_status: 'online',
  ssh_enabled: true,
  rdp_enabled: false,
}));

const tokens = {
  'tok-main': { whoami: ada, devices },
  'tok-email': { whoami: { ...ada, displayName: null, email: 'bob@example.com', role: 'operator' }, devices: [] },
  'tok-email-missing-name': {
    whoami: { tenantId: 't', identityId: 'id-eve', role: 'auditor', email: 'eve@example.com' },
  },
  'tok-id': { whoami: { ...ada, displayName: '', email: '', identityId: 'id-carol', role: 'viewer' }, devices: [] },
  'tok-id-nulls': { whoami: { tenantId: 't', identityId: 'id-dan', role: 'viewer', email: null, displayName: null } },
  'tok-many': { whoami: ada, devices: manyDevices },
  'tok-lists': { whoami: ada, devices },
};

describe('signing in and the device list', () => {
  let world;
  let s;

  before(async () => {
    world = await startWorld({ tokens });
    s = world.s;
  });

  after(async () => {
    await world?.stop();
  });

  beforeEach(async () => {
    await signOutIfSignedIn(s);
  });

  test('the sign-in card shows at start; a token of white space makes no call; a refused one is explained', async () => {
    assert.deepEqual(await visible(s, 'login-view', 'main-view', 'login-error'), {
      'login-view': true,
      'main-view': false,
      'login-error': false,
    });
    await screenshot(s, 'login');

    await submitToken(s, `   ${ENTER}\t  `);
    await submitToken(s, 'not-a-known-token');
    await waitForText(s, 'login-error', 'Could not verify this token: controller returned status 401 Unauthorized');
    // The blank attempt sent nothing: the first request the Controller saw is the refused token's.
    assert.equal(world.controller.requests[0].headers.authorization, 'Bearer not-a-known-token');
    assert.equal(world.controller.requests.length, 1);
    assert.deepEqual(await visible(s, 'login-view', 'main-view', 'login-error'), {
      'login-view': true,
      'main-view': false,
      'login-error': true,
    });
    assert.equal(await storedToken(s), null);
    await screenshot(s, 'login-refused');
  });

  test("each failure of the identity check is shown with the backend's words and nothing is kept", async () => {
    // Neighbouring cases differ in their words, so each wait sees the new answer, not the one before.
    const loop = `${world.controller.url}/api/whoami`;
    const cases = [
      [{ status: 403, body: 'no' }, 'controller returned status 403 Forbidden'],
      [{ status: 200, body: '{"tenantId":"t","identityId":"i"}' }, 'decode response: error decoding response body'],
      [
        { status: 302, body: '', headers: { location: '/api/whoami' } },
        `request failed: error following redirect for url (${loop})`,
      ],
      [{ status: 200, body: '' }, 'decode response: error decoding response body'],
    ];
    try {
      for (const [answer, words] of cases) {
        world.controller.respond('/api/whoami', answer);
        await submitToken(s, 'tok-main');
        await waitForText(s, 'login-error', `Could not verify this token: ${words}`);
        assert.deepEqual(await visible(s, 'login-view', 'main-view'), { 'login-view': true, 'main-view': false });
        assert.equal(await storedToken(s), null);
      }
    } finally {
      world.controller.clearResponse('/api/whoami');
    }
  });

  test('a pasted token signs in: identity line, rows in order, markup shown as text, token kept', async () => {
    const before = world.controller.requests.length;
    await signIn(s, `  tok-main ${ENTER}`);

    // The token is sent trimmed, to both calls.
    const sent = world.controller.requests.slice(before).map((r) => [r.url, r.headers.authorization]);
    assert.deepEqual(sent, [
      ['/api/whoami', 'Bearer tok-main'],
      ['/api/devices', 'Bearer tok-main'],
    ]);
    assert.equal(await textOf(s, 'whoami'), 'Ada Lovelace \u00b7 admin');
    assert.deepEqual(await visible(s, 'login-view', 'main-view', 'terminal-placeholder', 'connect-form'), {
      'login-view': false,
      'main-view': true,
      'terminal-placeholder': true,
      'connect-form': false,
    });

    const rows = await s.execute(() =>
      [...document.querySelectorAll('#devices > *')].map((row) => ({
        className: row.className,
        parts: [...row.children].map((child) => [child.className, child.textContent]),
      })),
    );
    assert.deepEqual(rows, [
      {
        className: 'device-row',
        parts: [
          ['', 'web-1'],
          ['device-status', 'online \u00b7 SSH'],
        ],
      },
      {
        className: 'device-row',
        parts: [
          ['', devices[1].name],
          ['device-status', '<i>busy</i> & more \u00b7 SSH / RDP'],
        ],
      },
      {
        className: 'device-row',
        parts: [
          ['', 'win-desk'],
          ['device-status', 'Unknown \u00b7 RDP'],
        ],
      },
      {
        className: 'device-row',
        parts: [
          ['', 'dark'],
          ['device-status', 'Unknown'],
        ],
      },
    ]);
    // Device data never became elements, and nothing in it ran.
    assert.equal(await s.execute(() => document.querySelectorAll('#devices b, #devices i, #devices img').length), 0);
    assert.equal(await s.execute(() => window.__injected), null);
    assert.equal(await storedToken(s), 'tok-main');
    await screenshot(s, 'devices');
  });

  test('the token field is emptied by a sign-in that succeeds and by sign-out; a refused token stays to be fixed', async () => {
    const field = () => s.execute(() => document.getElementById('session-jwt-input').value);
    // Words no other case produces, so the wait sees this refusal and not an earlier one.
    world.controller.respond('/api/whoami', { status: 418, body: '' });
    try {
      await submitToken(s, 'tok-main');
      await waitForText(s, 'login-error', "Could not verify this token: controller returned status 418 I'm a teapot");
    } finally {
      world.controller.clearResponse('/api/whoami');
    }
    assert.equal(await field(), 'tok-main');

    await signIn(s, 'tok-main');
    assert.equal(await field(), '');
    // Whatever the hidden field holds when the user signs out goes too (put there directly: it cannot be typed into).
    await s.execute(() => {
      document.getElementById('session-jwt-input').value = 'tok-main';
    });
    await s.click('#sign-out-btn');
    await waitVisible(s, 'login-view');
    assert.equal(await field(), '');
    assert.equal(await storedToken(s), null);
  });

  test('the identity line falls back from the display name to the e-mail address to the identity id', async () => {
    const cases = [
      ['tok-main', 'Ada Lovelace \u00b7 admin'],
      ['tok-email', 'bob@example.com \u00b7 operator'],
      ['tok-email-missing-name', 'eve@example.com \u00b7 auditor'],
      ['tok-id', 'id-carol \u00b7 viewer'],
      ['tok-id-nulls', 'id-dan \u00b7 viewer'],
    ];
    for (const [token, line] of cases) {
      await signOutIfSignedIn(s);
      await signIn(s, token);
      assert.equal(await textOf(s, 'whoami'), line, token);
    }
    assert.equal(await textOf(s, 'devices'), 'No devices available.');
  });

  test('a reload signs in again with the stored token, before anything is typed', async () => {
    await signIn(s, 'tok-main');
    const before = world.controller.requestsFor('/api/whoami').length;
    await s.refresh();
    await s.waitFor(() => document.readyState === 'complete', { what: 'the reloaded page' });
    const request = await world.controller.waitForRequest('/api/whoami', before + 1);
    assert.equal(request.headers.authorization, 'Bearer tok-main');
    await waitVisible(s, 'main-view');
    await waitForText(s, 'whoami', 'Ada Lovelace \u00b7 admin');
    await s.waitFor(() => document.querySelectorAll('#devices .device-row').length === 4, { what: 'the rows' });
    assert.equal(await s.execute(() => document.getElementById('session-jwt-input').value), '');
    await screenshot(s, 'after-reload');
  });

  test('a stored token that the Controller now refuses lands on the sign-in card and is forgotten', async () => {
    world.controller.setAccount('tok-revoked', { whoami: ada, devices });
    await signIn(s, 'tok-revoked');
    assert.equal(await storedToken(s), 'tok-revoked');
    world.controller.removeAccount('tok-revoked');
    await s.refresh();
    await s.waitFor(() => document.readyState === 'complete', { what: 'the reloaded page' });
    await waitForText(s, 'login-error', 'Could not verify this token: controller returned status 401 Unauthorized');
    assert.deepEqual(await visible(s, 'login-view', 'main-view'), { 'login-view': true, 'main-view': false });
    assert.equal(await storedToken(s), null);
  });

  test('the device list says when it loads, when it is empty and when it fails; the user stays signed in', async () => {
    const cases = [
      [{ status: 500, body: 'boom' }, 'Could not load devices: controller returned status 500 Internal Server Error'],
      [{ status: 599, body: '' }, 'Could not load devices: controller returned status 599 <unknown status code>'],
      [
        { status: 200, body: '{"devices":[]}' },
        'Could not load devices: decode response: error decoding response body',
      ],
      [
        { status: 200, body: '[{"id":7,"name":"x"}]' },
        'Could not load devices: decode response: error decoding response body',
      ],
      [{ status: 200, body: '[]' }, 'No devices available.'],
    ];
    for (const [answer, text] of cases) {
      await signOutIfSignedIn(s);
      const held = world.controller.respond('/api/devices', { ...answer, hold: true });
      await submitToken(s, 'tok-lists');
      await waitForText(s, 'devices', 'Loading devices\u2026');
      if (answer.status === 500) {
        await screenshot(s, 'devices-loading');
      }
      held.open();
      await waitForText(s, 'devices', text);
      assert.deepEqual(await visible(s, 'main-view', 'login-view'), { 'main-view': true, 'login-view': false });
      assert.equal(await textOf(s, 'whoami'), 'Ada Lovelace \u00b7 admin');
      if (answer.status === 500) {
        await screenshot(s, 'devices-failed');
      }
    }
    world.controller.clearResponse('/api/devices');
  });

  test('a device without SSH shows the banner and leaves the pane as it was', async () => {
    await signIn(s, 'tok-main');
    for (const name of ['win-desk', 'dark']) {
      await clickDevice(s, name);
      await waitVisible(s, 'terminal-banner');
      assert.equal(
        await textOf(s, 'terminal-banner'),
        'This device does not have SSH enabled. (RDP surface not built yet -- see Phase 2 sequencing step 5/6.)',
      );
      assert.deepEqual(await visible(s, 'terminal-placeholder', 'connect-form', 'terminal-container'), {
        'terminal-placeholder': true,
        'connect-form': false,
        'terminal-container': false,
      });
    }
    const banner = await s.execute(() => {
      const style = getComputedStyle(document.getElementById('terminal-banner'));
      const pane = document.getElementById('terminal-pane').getBoundingClientRect();
      const box = document.getElementById('terminal-banner').getBoundingClientRect();
      return { bg: style.backgroundColor, color: style.color, top: box.top - pane.top, width: box.width - pane.width };
    });
    assert.deepEqual(banner, { bg: 'rgb(192, 57, 43)', color: 'rgb(255, 255, 255)', top: 0, width: 0 });
    await screenshot(s, 'ssh-banner');

    // Opening a device with SSH hides the banner again.
    await clickDevice(s, 'web-1');
    await waitVisible(s, 'connect-form');
    assert.deepEqual(await visible(s, 'terminal-banner'), { 'terminal-banner': false });
  });

  test('a long device list scrolls inside the list and the sign-out button stays at the bottom', async () => {
    await signIn(s, 'tok-many');
    const layout = await s.execute(() => {
      const list = document.getElementById('devices');
      const button = document.getElementById('sign-out-btn').getBoundingClientRect();
      return {
        rows: list.children.length,
        scrolls: list.scrollHeight > list.clientHeight,
        overflowY: getComputedStyle(list).overflowY,
        pageScrolls: document.documentElement.scrollHeight > window.innerHeight,
        buttonGapToBottom: window.innerHeight - button.bottom,
      };
    });
    assert.deepEqual(layout, { rows: 60, scrolls: true, overflowY: 'auto', pageScrolls: false, buttonGapToBottom: 16 });
    await screenshot(s, 'many-devices');
  });
});
