// A hostile page: every command, and the bridge's raw message channel, called in a loop with arguments no page of
// ours would send (10 MB strings, JSON nested 100 000 levels, wrong types, unicode junk, shell operations,
// malformed envelopes). Every call must settle, a refusal must be a text, and the application must keep running
// and answer an ordinary call afterwards.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchApp } from '../lib/harness.mjs';
import { DEMO_TOKEN, startStandIns } from '../lib/standins.mjs';
import { applicationPid, webProcesses } from './procs.mjs';

const ROUNDS = 3;

// Runs in the page: makes every [label, call] that `build()` returns at once and counts how they settle. A call
// still pending after `limitMs` is reported as such; the slowest calls are reported for the record.
async function runCalls(build, limitMs) {
  const outcome = { calls: 0, resolved: 0, rejected: 0, badRejections: [], pending: [], thrown: [], slowest: [] };
  const times = [];
  await Promise.all(
    build().map(async ([label, call]) => {
      outcome.calls += 1;
      const started = performance.now();
      let promise;
      try {
        promise = call();
      } catch (e) {
        outcome.thrown.push(`${label}: ${e && e.name}`);
        return;
      }
      let timer;
      const limit = new Promise((resolve) => {
        timer = setTimeout(() => resolve('pending'), limitMs);
      });
      const result = await Promise.race([
        Promise.resolve(promise).then(
          () => 'resolved',
          (reason) => {
            // The bridge rejects with a plain string; the raw channel with an Error carrying the text.
            const text = typeof reason === 'string' ? reason : reason && reason.message;
            if (typeof text !== 'string' || text.length === 0) {
              outcome.badRejections.push(`${label}: ${typeof reason} ${String(reason).slice(0, 80)}`);
            }
            return 'rejected';
          },
        ),
        limit,
      ]);
      clearTimeout(timer);
      times.push([Math.round(performance.now() - started), label]);
      if (result === 'pending') outcome.pending.push(label);
      else outcome[result] += 1;
    }),
  );
  outcome.slowest = times
    .sort((a, b) => b[0] - a[0])
    .slice(0, 5)
    .map(([ms, label]) => `${ms} ms ${label}`);
  return outcome;
}

describe('a hostile page', () => {
  let standIns;
  let app;
  let s;
  let appPid;
  let webPid;

  before(async () => {
    standIns = await startStandIns();
    app = await launchApp({ env: { ...standIns.env, NO_PROXY: '127.0.0.1', no_proxy: '127.0.0.1' } });
    s = app.session;
    // The hostile calls take a while; the driver's default script limit is 30 s.
    await s.cmd('POST', '/timeouts', { script: 600000 });
    appPid = await applicationPid(app.display);
    assert.ok(appPid, 'the application process is found');
    [{ pid: webPid }] = await webProcesses(appPid);
    await s.execute(() => {
      window.__hostileMarker = true;
    });
  });

  after(async () => {
    await app?.stop();
    await standIns?.stop();
  });

  // Runs the calls that `buildCalls` makes in the page, `rounds` times over, and adds up how they settled. Each
  // round is one script of its own, so that no single request to the driver waits for long. The page's policy
  // forbids eval, so the builder travels inside the script the driver runs, not as a string.
  async function settle(t, buildCalls, rounds, limitMs) {
    const total = { calls: 0, resolved: 0, rejected: 0, badRejections: [], pending: [], thrown: [] };
    for (let round = 0; round < rounds; ++round) {
      const answer = await s.executeAsync(
        `(round, limitMs) => (${runCalls})(() => (${buildCalls})(round), limitMs)`,
        round,
        limitMs,
      );
      assert.ok(answer.value, `the page script failed: ${JSON.stringify(answer)}`);
      const o = answer.value;
      for (const key of ['calls', 'resolved', 'rejected']) total[key] += o[key];
      for (const key of ['badRejections', 'pending', 'thrown']) total[key].push(...o[key]);
      t.diagnostic(`round ${round}: ${o.calls} calls; slowest: ${o.slowest.join('; ')}`);
    }
    return total;
  }

  test('every command with hostile arguments settles, each refusal a text', async (t) => {
    const o = await settle(
      t,
      (round) => {
        const MB = 1 << 20;
        // The 10 MB cases take most of the time; every round has some, the first has them all.
        const heavy = round === 0;
        const huge = 'x'.repeat(10 * MB);
        const hugeBase64 = 'QUFB'.repeat((10 * MB) / 4);
        const deepText = '['.repeat(100000) + ']'.repeat(100000);
        let deep = {};
        for (let i = 0; i < 100000; ++i) deep = { d: deep };
        const junk = [
          '\ud800',
          '\udfff',
          'a\u0000b',
          '\uffff\ufffe',
          '\u202e\u202dreversed',
          '😀'.repeat(1000),
          'e\u0301\u0301\u0301',
          '\u001b[31m\u0007',
          '\r\n\t',
          '%00%ff',
          '"\\\'',
          '../../../etc/passwd',
          ';rm -rf /;',
          '$(id)',
          '`id`',
        ];
        const wrong = [null, 0, -1, 1.5e308, true, false, [], [1, 'a'], {}, { a: { b: [null] } }, deep];
        const commands = [
          'whoami',
          'list_devices',
          'enroll_agent',
          'agent_status',
          'start_ssh_session',
          'send_terminal_input',
          'end_session',
        ];
        // Each command's own keys, in the order it reads them; the first is the one a huge value reaches first.
        const keysOf = {
          whoami: ['sessionJwt'],
          list_devices: ['sessionJwt'],
          enroll_agent: ['sessionJwt', 'identityId', 'deviceLabel'],
          agent_status: ['sessionJwt'],
          start_ssh_session: ['sessionJwt', 'deviceId', 'targetUsername'],
          send_terminal_input: ['dataBase64'],
          end_session: ['sessionJwt'],
        };
        const everyKey = [
          'sessionJwt',
          'identityId',
          'deviceLabel',
          'deviceId',
          'targetUsername',
          'mfa',
          'sourceHealthy',
          'dataBase64',
        ];
        const invoke = (name, args) => () => window.veltoBridge.invoke(name, args);
        const calls = [];
        for (const name of commands) {
          calls.push([`${name} no args`, invoke(name, undefined)]);
          for (const args of [null, 42, 'text', [1, 2], true, deep]) {
            calls.push([`${name} args ${typeof args}`, invoke(name, args)]);
          }
          for (const value of [...wrong, ...junk]) {
            const args = {};
            for (const key of everyKey) args[key] = value;
            calls.push([`${name} every key ${typeof value} ${String(value).slice(0, 12)}`, invoke(name, args)]);
          }
          // Right types, hostile contents: every string junk (or, in the heavy round, the first one 10 MB long),
          // flags where they belong.
          for (const text of heavy ? [huge, ...junk] : junk) {
            const args = { mfa: false, sourceHealthy: true };
            for (const key of keysOf[name]) args[key] = text === huge && key !== keysOf[name][0] ? 'small' : text;
            calls.push([`${name} strings ${text.slice(0, 12)}`, invoke(name, args)]);
          }
        }
        calls.push(['whoami deep text as the token', invoke('whoami', { sessionJwt: deepText })]);
        for (const name of [
          '',
          ' ',
          'WHOAMI',
          'shell:',
          'shell:window.close',
          'shell:window.set_title',
          'shell:window.set_size',
          'shell:eval',
          'shell:emit',
          'shell:emit_to',
          '\u0000',
          '__proto__',
        ]) {
          calls.push([`unknown ${JSON.stringify(name)}`, invoke(name, { args: ['a', 1, null] })]);
        }
        calls.push(['setSize junk', () => window.veltoBridge.window.setSize('wide', {}, deep)]);
        calls.push(['close', () => window.veltoBridge.window.close()]);
        calls.push(['emit deep', () => window.veltoBridge.emit('hostile-nobody-listens', deep)]);
        calls.push(['emitTo elsewhere', () => window.veltoBridge.emitTo('\u0000', 'hostile', junk)]);
        calls.push(['listen without a handler', () => window.veltoBridge.listen('x', 'not a function')]);
        if (heavy) {
          calls.push([
            'send_terminal_input 10 MB of Base64',
            invoke('send_terminal_input', { dataBase64: hugeBase64 }),
          ]);
          calls.push(['whoami with 10 MB of arguments', invoke('whoami', huge)]);
          calls.push(['a command named by 10 MB', invoke(huge, {})]);
          calls.push(['setTitle huge', () => window.veltoBridge.window.setTitle(huge)]);
          calls.push(['emit huge', () => window.veltoBridge.emit('hostile-nobody-listens', { huge })]);
        }
        return calls;
      },
      ROUNDS,
      240000,
    );
    assert.deepEqual(o.pending, [], 'every call settles');
    assert.deepEqual(o.badRejections, [], 'every refusal is a text');
    assert.deepEqual(o.thrown, [], 'the bridge never throws at its caller');
    assert.equal(o.resolved + o.rejected, o.calls);
    assert.ok(o.calls > 500, `${o.calls} calls`);
    assert.ok(o.rejected > o.resolved, 'most hostile calls are refused');
  });

  test('malformed envelopes on the raw message channel settle too', async (t) => {
    const o = await settle(
      t,
      (round) => {
        const channel = window.webkit.messageHandlers.velto;
        const deepText = '{"sessionJwt":' + '['.repeat(100000) + ']'.repeat(100000) + '}';
        const envelopes = [
          undefined,
          null,
          0,
          1.5,
          'whoami',
          '{"cmd":"whoami","args":"{}"}',
          [],
          ['whoami', '{}'],
          {},
          true,
          { cmd: 5, args: '{}' },
          { cmd: null, args: '{}' },
          { cmd: ['whoami'], args: '{}' },
          { cmd: { a: 1 }, args: '{}' },
          { cmd: 'whoami' },
          { args: '{}' },
          { cmd: 'whoami', args: 5 },
          { cmd: 'whoami', args: null },
          { cmd: 'whoami', args: { sessionJwt: 't' } },
          { cmd: 'whoami', args: 'not json' },
          { cmd: 'whoami', args: '{"sessionJwt":"a","sessionJwt":"b"}' },
          { cmd: 'whoami', args: deepText },
          { cmd: 'send_terminal_input', args: '{"dataBase64":"\\ud800"}' },
          { cmd: 'shell:emit', args: '{}' },
          { cmd: 'shell:emit', event: 5, args: '{}' },
          { cmd: 'shell:emit', event: 'e', args: 'not json' },
          { cmd: 'shell:emit', event: 'e', args: '{"a":' + '['.repeat(100000) + ']'.repeat(100000) + '}' },
          { cmd: 'shell:emit_to', event: 'e', args: '{}' },
          { cmd: 'shell:emit_to', target: 'main', event: 'e', args: '1' },
          { cmd: 'shell:window.close', args: '{}' },
          { cmd: 'shell:', args: '{}' },
          { cmd: 'end_session', args: '[]' },
          { cmd: 'whoami\u0000', args: '{}' },
          { cmd: 'whoami', args: '{"sessionJwt":"\u0000"}' },
          { cmd: 'whoami', args: '{"sessionJwt":"x"}\u0000garbage' },
          new Uint8Array(1024),
          new Date(0),
          /re/,
          { cmd: 'whoami', args: '{}', toJSON: 1 },
          { __proto__: { cmd: 'whoami', args: '{}' } },
        ];
        if (round === 0) {
          const huge = 'y'.repeat(10 << 20);
          envelopes.push(
            { cmd: 'whoami', args: huge },
            { cmd: huge, args: '{}' },
            { cmd: 'agent_status', args: '{}', extra: huge },
          );
        }
        return envelopes.map((e, i) => [
          `envelope ${i}: ${String(JSON.stringify(e)).slice(0, 40)}`,
          () => channel.postMessage(e),
        ]);
      },
      ROUNDS,
      120000,
    );
    assert.deepEqual(o.pending, [], 'every message settles');
    assert.deepEqual(o.badRejections, [], 'every refusal carries a text');
    assert.deepEqual(o.thrown, []);
    assert.equal(o.resolved + o.rejected, o.calls);
  });

  test('afterwards the application still runs and answers ordinary calls', async () => {
    assert.equal(await applicationPid(app.display), appPid, 'the application process is the same');
    const [{ pid }] = await webProcesses(appPid);
    assert.equal(pid, webPid, 'the web process did not die on the way');
    assert.equal(await s.execute(() => window.__hostileMarker === true), true, 'the page was never reloaded');
    const who = await s.invoke('whoami', { sessionJwt: DEMO_TOKEN });
    assert.ok(who.value && typeof who.value.identityId === 'string', JSON.stringify(who));
    const devices = await s.invoke('list_devices', { sessionJwt: DEMO_TOKEN });
    assert.ok(
      Array.isArray(devices.value) && devices.value.some((d) => d.name === 'build-box'),
      JSON.stringify(devices),
    );
    // The hostile loop may have enrolled the dev Agent with junk; it answers all the same.
    const status = await s.invoke('agent_status', {});
    assert.equal(status.value && status.value.ok, true, JSON.stringify(status));
    assert.deepEqual(await s.invoke('end_session', {}), { value: null });
  });
});
