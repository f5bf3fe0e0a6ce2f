// The benchmarks of the Velto Terminal Client: the real executable under Xvfb, driven by WebKitWebDriver, with the
// dev Agent as its peer, each figure measured beside its reference in the same run and given as a ratio (absolute
// times drift on a shared machine). bench/run builds what is needed and starts this; see bench/README.md.
//
//   node bench/bench.mjs [--only startup,screen,pump,bridge,keys,typing,memory,flood,ctrlc] [--runs N]
//                        [--json FILE] [--screen-mb N] [--flood-mb N] [--keys N] [--typing-keys N] [--no-chromium]
import { spawn } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { repoRoot, retryFor, startXvfb } from '../tests/e2e/lib/harness.mjs';
import { DEMO_TOKEN, startStandIns } from '../tests/e2e/lib/standins.mjs';
import { haveChromium, haveMiniBrowser, haveXterm, launchApp, launchBrowser, readStampMs } from './lib/browsers.mjs';
import { startEchoAgent } from './lib/echo-agent.mjs';
import { cpuSeconds, cpuSecondsByName, treeCpu, treePss } from './lib/memory.mjs';
import { startPageServer } from './lib/server.mjs';

const { values: opts } = parseArgs({
  options: {
    only: { type: 'string', default: 'startup,screen,pump,bridge,keys,typing,memory,flood,ctrlc' },
    runs: { type: 'string', default: '5' },
    json: { type: 'string' },
    'screen-mb': { type: 'string', default: '64' },
    'screen-runs': { type: 'string', default: '3' },
    'bridge-mb': { type: 'string', default: '256' },
    'flood-mb': { type: 'string', default: '500' },
    keys: { type: 'string', default: '2000' },
    'mem-runs': { type: 'string', default: '3' },
    'no-chromium': { type: 'boolean', default: false },
    'typing-keys': { type: 'string', default: '200' },
    choices: { type: 'string' },
    'app-env': { type: 'string', multiple: true, default: [] },
  },
});

const appBinary = process.env.VELTO_APP_BINARY || path.join(repoRoot, 'build-bench/bin/velto-terminal-client');
const webDefaultsShim = process.env.VELTO_BENCH_WEB_DEFAULTS_SHIM || '';
const only = new Set(opts.only.split(','));
const RUNS = Number(opts.runs);
const MiB = 1 << 20;
const SETTLE_MS = 5000;
const useChromium = !opts['no-chromium'] && haveChromium();
const extraAppEnv = Object.fromEntries(opts['app-env'].map((kv) => kv.split(/=(.*)/s).slice(0, 2)));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const percentile = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
};
const round = (x, d = 2) => (x === null || x === undefined || Number.isNaN(x) ? x : Math.round(x * 10 ** d) / 10 ** d);
const log = (...a) => console.error('[bench]', ...a);

const results = { date: new Date().toISOString(), machine: {}, rows: [], details: {} };

function row(name, ours, reference, ratio, target, pass, note = '') {
  results.rows.push({ name, ours, reference, ratio: round(ratio, 3), target, pass, note });
}

// --- page-side code (runs in the application's page through WebDriver) --------------------------------------

// Counts the bytes the terminal has parsed (the write callback), notes writes xterm.js refused ("write data
// discarded"), and optionally the moment a marker text arrives and is parsed.
function installProbe(target, marker) {
  const probe = {
    parsed: 0,
    target,
    firstAt: 0,
    doneAt: 0,
    discarded: 0,
    errors: [],
    marker,
    markerSeenAt: 0,
    markerParsedAt: 0,
    tail: '',
  };
  window.__benchProbe = probe;
  const write = Terminal.prototype.write;
  Terminal.prototype.write = function (data, callback) {
    if (typeof data === 'string') return write.call(this, data, callback);
    const n = data.length;
    if (!probe.firstAt) probe.firstAt = Date.now();
    let hit = false;
    if (probe.marker && !probe.markerSeenAt) {
      const text = probe.tail + String.fromCharCode.apply(null, data);
      if (text.includes(probe.marker)) {
        hit = true;
        probe.markerSeenAt = Date.now();
      }
      probe.tail = text.slice(-probe.marker.length);
    }
    try {
      return write.call(this, data, () => {
        probe.parsed += n;
        if (hit) probe.markerParsedAt = Date.now();
        if (probe.target && !probe.doneAt && probe.parsed >= probe.target) probe.doneAt = Date.now();
        if (callback) callback();
      });
    } catch (e) {
      probe.discarded += n;
      if (probe.errors.length < 5) probe.errors.push(String(e && e.message ? e.message : e));
      throw e;
    }
  };
  return true;
}

function probeState() {
  const p = window.__benchProbe;
  return {
    parsed: p.parsed,
    firstAt: p.firstAt,
    doneAt: p.doneAt,
    discarded: p.discarded,
    errors: p.errors,
    markerSeenAt: p.markerSeenAt,
    markerParsedAt: p.markerParsedAt,
  };
}

// Signs in, opens the device and connects through the page's own controls, as a user would.
async function connectThroughPage(s) {
  await s.type('#session-jwt-input', DEMO_TOKEN);
  await s.click('#login-btn');
  await s.waitFor(() => document.querySelectorAll('#devices .device-row').length > 0, {
    timeout: 30000,
    what: 'the device list',
  });
  const index = await s.execute(() =>
    [...document.querySelectorAll('#devices .device-row')].findIndex(
      (r) => r.firstElementChild.textContent === 'build-box',
    ),
  );
  if (index < 0) throw new Error('the device "build-box" is not listed');
  await s.click(`#devices .device-row:nth-child(${index + 1})`);
  await s.type('#connect-username', os.userInfo().username);
  await s.click('#connect-form button[type="submit"]');
}

const sessionArgs = {
  sessionJwt: DEMO_TOKEN,
  deviceId: 'dev-ssh-1',
  targetUsername: os.userInfo().username,
  mfa: true,
  sourceHealthy: true,
};

// --- set-up ---------------------------------------------------------------------------------------------------

async function withApp(agentArgs, fn, { env = {}, stamp = null } = {}) {
  const standIns = await startStandIns({ agentArgs });
  let app;
  try {
    const launch = () => launchApp({ display, appBinary, env: { ...standIns.env, ...extraAppEnv, ...env }, stamp });
    try {
      app = await launch();
    } catch (err) {
      // A launch can fail on a busy machine (the driver's session request times out, the display refuses one
      // more client); one more try, and the failure is reported if it fails again.
      log(`launch failed, trying once more: ${String(err.message).split('\n')[0]}`);
      app = await launch();
    }
    return await fn(app, standIns);
  } finally {
    if (app) await app.stop();
    await standIns.stop();
  }
}

// The exact bytes the dev Agent's flood sends, read off its socket like the client would.
async function captureFlood(bytes, file) {
  const standIns = await startStandIns({ agentArgs: ['--flood-bytes', String(bytes)] });
  try {
    const data = Buffer.alloc(bytes);
    let got = 0;
    await new Promise((resolve, reject) => {
      const sock = net.createConnection(standIns.agentSocket);
      let header = true;
      let pending = Buffer.alloc(0);
      sock.on('connect', () => sock.write(`${JSON.stringify({ cmd: 'start_session', ...sessionArgs })}\n`));
      sock.on('data', (d) => {
        if (header) {
          pending = Buffer.concat([pending, d]);
          const nl = pending.indexOf(10);
          if (nl < 0) return;
          if (!/"ok":true/.test(pending.subarray(0, nl).toString())) reject(new Error(`agent refused: ${pending}`));
          header = false;
          d = pending.subarray(nl + 1);
        }
        d.copy(data, got);
        got += d.length;
      });
      sock.on('end', resolve);
      sock.on('error', reject);
    });
    if (got !== bytes) throw new Error(`flood capture: ${got} of ${bytes} bytes`);
    await writeFile(file, data);
  } finally {
    await standIns.stop();
  }
}

// --- the benchmarks -------------------------------------------------------------------------------------------

async function benchStartup() {
  const app = [];
  const mini = [];
  for (let i = 0; i < RUNS; i++) {
    const stamp = path.join(work, `stamp-app-${i}`);
    app.push(
      await withApp(
        [],
        async ({ session }) => {
          const loadAt = await session.waitFor(
            () => {
              const nav = performance.getEntriesByType('navigation')[0];
              return nav && nav.loadEventStart > 0 ? performance.timeOrigin + nav.loadEventStart : 0;
            },
            { timeout: 30000, what: 'the load event' },
          );
          return loadAt - (await readStampMs(stamp));
        },
        { stamp },
      ),
    );
    if (haveMiniBrowser()) {
      const mstamp = path.join(work, `stamp-mini-${i}`);
      const b = await launchBrowser({
        display,
        kind: 'minibrowser',
        url: `${server.origin}/page/index.html?bench=load`,
        stamp: mstamp,
      });
      try {
        const r = await server.nextReport((v) => v.mode === 'load', 60000);
        mini.push(r.loadAt - (await readStampMs(mstamp)));
      } finally {
        await b.stop();
      }
    }
    log(`start-up run ${i + 1}: app ${round(app.at(-1), 0)} ms, MiniBrowser ${round(mini.at(-1), 0)} ms`);
  }
  results.details.startup = { appMs: app.map((x) => round(x, 1)), miniBrowserMs: mini.map((x) => round(x, 1)) };
  const a = median(app);
  const m = mini.length ? median(mini) : null;
  row(
    'Start-up: exec to load event (median of ' + RUNS + ')',
    `${round(a, 0)} ms`,
    m ? `${round(m, 0)} ms (MiniBrowser)` : 'MiniBrowser missing',
    m ? a / m : null,
    '≤ 1.05',
    m ? a / m <= 1.05 : null,
  );
}

// xterm.js alone in a reference browser: MB/s by the wall clock, and MB per CPU-second of the browser's processes.
async function ceilingIn(kind, bytesPath) {
  const b = await launchBrowser({
    display,
    kind,
    url: `${server.origin}/page/index.html?bench=ceiling&bytes=${bytesPath}`,
  });
  const snapshots = {};
  server.onHold = async (v) => {
    snapshots[v.mode] = await treeCpu(b.pid);
  };
  try {
    const r = await server.nextReport((v) => v.mode === 'ceiling', 900000);
    if (r.error) throw new Error(`${kind}: ${r.error}`);
    const cpu = cpuSeconds(snapshots['ceiling-start'], snapshots.ceiling);
    const byName = cpuSecondsByName(snapshots['ceiling-start'], snapshots.ceiling);
    log(
      `output to screen, ${kind} ceiling: ${round(r.bytes / 1e6 / (r.ms / 1000), 2)} MB/s, ${round(cpu, 2)} CPU-s`,
      JSON.stringify(byName),
    );
    return { rate: r.bytes / 1e6 / (r.ms / 1000), perCpu: r.bytes / 1e6 / cpu, cpuByName: byName };
  } finally {
    server.onHold = null;
    await b.stop();
  }
}

async function benchScreen() {
  const bytes = Number(opts['screen-mb']) * MiB;
  const file = path.join(work, 'flood-screen.bin');
  await captureFlood(bytes, file);
  const dataPath = server.addData('flood-screen.bin', file);

  const appRate = (label, env) =>
    withApp(
      ['--flood-bytes', String(bytes)],
      async ({ session: s, driverPid }) => {
        await s.execute(installProbe, bytes, '');
        const before = await treeCpu(driverPid, { exclude: ['WebKitWebDriver'] });
        await connectThroughPage(s);
        const r = await s.executeAsync(
          () =>
            new Promise((resolve) => {
              const check = () => (window.__benchProbe.doneAt ? resolve(true) : setTimeout(check, 50));
              check();
            }),
        );
        if (r.rejected) throw new Error(`output did not complete: ${r.rejected}`);
        const after = await treeCpu(driverPid, { exclude: ['WebKitWebDriver'] });
        const cpu = cpuSeconds(before, after);
        const st = await s.execute(probeState);
        if (st.discarded) throw new Error(`xterm.js discarded ${st.discarded} bytes`);
        const rate = bytes / 1e6 / ((st.doneAt - st.firstAt) / 1000);
        const byName = cpuSecondsByName(before, after);
        log(`output to screen, ${label}: ${round(rate, 2)} MB/s, ${round(cpu, 2)} CPU-s`, JSON.stringify(byName));
        return { rate, perCpu: bytes / 1e6 / cpu, cpuByName: byName };
      },
      { env },
    );
  // The client and its ceiling take turns, so that a change in the machine's load falls on both; the ratio is
  // the median of the runs' ratios.
  const pairs = [];
  for (let i = 0; i < Number(opts['screen-runs']); i++) {
    const app = await appRate('as built', {});
    const mini = haveMiniBrowser() ? await ceilingIn('minibrowser', dataPath) : null;
    pairs.push({ app, mini });
  }
  const mid = (f) => median(pairs.map(f));
  const ours = { rate: mid((p) => p.app.rate), perCpu: mid((p) => p.app.perCpu) };
  const ceiling = haveMiniBrowser() ? { rate: mid((p) => p.mini.rate), perCpu: mid((p) => p.mini.perCpu) } : null;
  const ratio = ceiling ? mid((p) => p.app.rate / p.mini.rate) : null;
  const cpuRatio = ceiling ? mid((p) => p.app.perCpu / p.mini.perCpu) : null;
  const chromium = useChromium ? await ceilingIn('chromium', dataPath) : null;
  const choices = {};
  for (const [which, , env] of choicesToTry()) choices[which] = await appRate(which, choiceEnv(env));
  results.details.screen = { pairs, chromium, choices };
  const mbs = (x) => `${round(x.rate, 1)} MB/s (${round(x.perCpu, 1)} MB per CPU-s)`;
  row(
    `Output to screen: ${opts['screen-mb']} MiB mixed text, colour, UTF-8 until parsed (median of ${pairs.length}, taking turns)`,
    mbs(ours),
    ceiling ? `${mbs(ceiling)}: xterm.js alone in MiniBrowser, 8 KiB writes` : 'MiniBrowser missing',
    ratio,
    '—',
    null,
    ceiling
      ? `by CPU time: ${round(cpuRatio, 2)}; runs: ${pairs.map((p) => round(p.app.rate / p.mini.rate, 2)).join(', ')}`
      : '',
  );
  // The wall clock on this shared machine measures the neighbours as much as the client; CPU time does not.
  row(
    "Output to screen by CPU time: MB per CPU-second of the app's processes over xterm.js alone's",
    `${round(ours.perCpu, 1)} MB per CPU-s`,
    ceiling ? `${round(ceiling.perCpu, 1)} MB per CPU-s (MiniBrowser)` : 'MiniBrowser missing',
    cpuRatio,
    '≥ 0.9',
    ceiling ? cpuRatio >= 0.9 : null,
    ceiling ? `runs: ${pairs.map((p) => round(p.app.perCpu / p.mini.perCpu, 2)).join(', ')}` : '',
  );
  row(
    "CPU per MB: CPU-seconds per MB of the app over xterm.js alone's",
    `${round(1000 / ours.perCpu, 0)} CPU-ms per MB`,
    ceiling ? `${round(1000 / ceiling.perCpu, 0)} CPU-ms per MB (MiniBrowser)` : 'MiniBrowser missing',
    cpuRatio ? 1 / cpuRatio : null,
    '≤ 1.2',
    ceiling ? 1 / cpuRatio <= 1.2 : null,
    ceiling ? `by process: ${JSON.stringify(pairs[0].app.cpuByName)}` : '',
  );
  row(
    'Output to screen: the same page in Chromium (for reference)',
    '—',
    chromium ? mbs(chromium) : 'Chromium not installed',
    chromium ? ours.rate / chromium.rate : null,
    '—',
    null,
  );
  for (const [which, what] of WEB_SETTING_CHOICES) {
    const c = choices[which];
    if (!c) continue;
    row(
      `Output to screen: the app with ${what}`,
      mbs(c),
      `${mbs(ours)} as built`,
      c.rate / ours.rate,
      'another configuration',
      null,
      `by CPU time: ${round(c.perCpu / ours.perCpu, 2)}`,
    );
  }
}

// The output pump alone (bench/pump/pump_bench.cpp): from a socket to an event sink that takes everything in at
// once, with the flow gate asked before every read. For context: what the backend can feed the shell.
async function benchPump() {
  const binary = process.env.VELTO_BENCH_PUMP;
  if (!binary) throw new Error('VELTO_BENCH_PUMP is not set (bench/run builds it)');
  const runs = [];
  for (let i = 0; i < 3; i++) {
    const out = await new Promise((resolve, reject) => {
      const child = spawn(binary, [opts['bridge-mb']], { stdio: ['ignore', 'pipe', 'inherit'] });
      let text = '';
      child.stdout.on('data', (d) => (text += d));
      child.once('exit', (code) =>
        code === 0 ? resolve(JSON.parse(text)) : reject(new Error(`pump bench exited ${code}`)),
      );
    });
    runs.push(out);
  }
  results.details.pump = runs;
  const m = median(runs.map((r) => r.payloadMBps));
  row(
    `Output pump alone: ${opts['bridge-mb']} MiB from a socket to a sink (median of 3)`,
    `${round(m, 0)} MB/s of payload`,
    `${round(median(runs.map((r) => r.MBps)), 0)} MB/s of terminal bytes`,
    null,
    '(context for the bridge)',
    null,
  );
}

async function benchBridge() {
  const bytes = Number(opts['bridge-mb']) * MiB;
  const r = await withApp(['--flood-bytes', String(bytes)], async ({ session: s, driverPid }) => {
    const before = await treeCpu(driverPid, { exclude: ['WebKitWebDriver'] });
    // No terminal is opened: the page's own output handler returns at once, and this listener only counts.
    const out = await s.executeAsync(async (args) => {
      let raw = 0;
      let payload = 0;
      let events = 0;
      let first = 0;
      const stop = await window.veltoBridge.listen('terminal-output', (p) => {
        if (!first) first = Date.now();
        const b = p.dataBase64;
        payload += b.length + 17;
        raw += (b.length / 4) * 3 - (b.endsWith('==') ? 2 : b.endsWith('=') ? 1 : 0);
        events++;
      });
      const ended = new Promise((resolve) => window.veltoBridge.listen('terminal-ended', () => resolve(Date.now())));
      await window.veltoBridge.invoke('start_ssh_session', args);
      const end = await ended;
      stop();
      return { raw, payload, events, ms: end - first };
    }, sessionArgs);
    if (out.rejected) throw new Error(`bridge run failed: ${out.rejected}`);
    return { ...out.value, cpu: cpuSeconds(before, await treeCpu(driverPid, { exclude: ['WebKitWebDriver'] })) };
  });
  if (r.raw !== bytes) throw new Error(`bridge run: ${r.raw} of ${bytes} bytes arrived`);
  const payloadMBps = r.payload / 1e6 / (r.ms / 1000);
  results.details.bridge = { ...r, payloadMBps: round(payloadMBps), rawMBps: round(r.raw / 1e6 / (r.ms / 1000)) };
  row(
    `Bridge: ${opts['bridge-mb']} MiB of output to a counting page handler`,
    `${round(payloadMBps, 1)} MB/s of payload`,
    `${round(r.raw / 1e6 / (r.ms / 1000), 1)} MB/s of terminal bytes`,
    null,
    '≥ 75 MB/s',
    payloadMBps >= 75,
    `${r.events} events; ${round(r.payload / 1e6 / r.cpu, 1)} MB of payload per CPU-s of the app's processes`,
  );
}

// The page's clocks count whole milliseconds at best (see lib/echo-agent.mjs), so round trips are timed two ways:
// in the page over batches of KEY_BATCH sequential calls (the same for keystrokes and for the bare command, so
// their ratio compares like with like), and per keystroke by the echoing Agent's own clock (the time between one
// keystroke's arrival and the next is one whole round trip: back to the page's handler and out again).
const KEY_BATCH = 20;

async function benchKeys() {
  const n = Number(opts.keys);
  const agent = await startEchoAgent();
  let app;
  try {
    app = await launchApp({ display, appBinary, env: { ...extraAppEnv, VELTO_AGENT_SOCKET: agent.socket } });
    const out = await app.session.executeAsync(
      async (count, batch, args) => {
        const bridge = window.veltoBridge;
        const bare = [];
        const keys = [];
        const timeBare = async (k) => {
          for (let b = 0; b < k / batch; b++) {
            const t = Date.now();
            for (let i = 0; i < batch; i++) await bridge.invoke('end_session', {});
            bare.push((Date.now() - t) / batch);
          }
        };
        await timeBare(count / 2);
        let echoed = null;
        const stop = await bridge.listen('terminal-output', () => {
          const e = echoed;
          echoed = null;
          if (e) e();
        });
        await bridge.invoke('start_ssh_session', args);
        const sent = [];
        for (let b = 0; b < count / batch; b++) {
          const t = Date.now();
          for (let i = 0; i < batch; i++) {
            const back = new Promise((resolve) => (echoed = resolve));
            sent.push(bridge.invoke('send_terminal_input', { dataBase64: 'YQ==' }));
            await back;
          }
          keys.push((Date.now() - t) / batch);
        }
        await Promise.all(sent);
        stop();
        await bridge.invoke('end_session', {});
        await timeBare(count / 2);
        return { bare, keys };
      },
      n,
      KEY_BATCH,
      sessionArgs,
    );
    if (out.rejected) throw new Error(`keystroke run failed: ${out.rejected}`);
    const arrivals = agent.take();
    if (arrivals.length !== n) throw new Error(`the Agent saw ${arrivals.length} of ${n} keystrokes`);
    const perKey = [];
    for (let i = 1; i < arrivals.length; i++) perKey.push(Number(arrivals[i] - arrivals[i - 1]) / 1e6);
    const { bare, keys } = out.value;
    const k50 = median(keys);
    const b50 = median(bare);
    const a50 = median(perKey);
    const a99 = percentile(perKey, 99);
    results.details.keys = {
      batchKeyP50: round(k50, 3),
      batchBareP50: round(b50, 3),
      agentClockKeyP50: round(a50, 3),
      agentClockKeyP99: round(a99, 3),
      agentClockKeyMax: round(Math.max(...perKey), 3),
    };
    row(
      `Keystroke round trip p50 (${n} keys, echoing Agent; page clock, batches of ${KEY_BATCH})`,
      `${round(k50, 3)} ms`,
      `${round(b50, 3)} ms (end_session with no session)`,
      k50 / b50,
      '≤ 2',
      k50 / b50 <= 2,
      `by the Agent's clock, per key: p50 ${round(a50, 3)} ms`,
    );
    row(
      "Keystroke round trip p99 (per key, by the Agent's clock)",
      `${round(a99, 2)} ms`,
      '—',
      null,
      '< 5 ms',
      a99 < 5,
      `max ${round(Math.max(...perKey), 2)} ms`,
    );
  } finally {
    if (app) await app.stop();
    await agent.stop();
  }
}

// Key to pixel, by the typometer (bench/lib/typometer.c): XTest key events into the focused window, the screen
// read through XShm until the echo is drawn, 'a' and BackSpace alternating. The client runs a live session to bash
// through the dev Agent; the references are the same page with its bridge stubbed to echo in the page (xterm.js
// alone) in MiniBrowser and in Chromium, and Debian's xterm running cat.
const typometerBinary = process.env.VELTO_BENCH_TYPOMETER || '';
const BASH = "exec env PS1='$ ' bash --norc --noprofile -i";

function runTypometer(name) {
  return new Promise((resolve, reject) => {
    const child = spawn(typometerBinary, ['--name', name, '--keys', opts['typing-keys']], {
      env: { ...process.env, DISPLAY: display },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    const killer = setTimeout(() => child.kill('SIGKILL'), 300000);
    child.once('exit', (code) => {
      clearTimeout(killer);
      if (code !== 0) reject(new Error(`typometer on "${name}": ${err.trim() || `exit ${code}`}`));
      else resolve(JSON.parse(out));
    });
  });
}

const latency = (r) => ({
  p50: median(r.samples),
  p99: percentile(r.samples, 99),
  max: Math.max(...r.samples),
  rect: r.rect,
});

async function appTyping(label, env) {
  return withApp(
    ['--shell', BASH],
    async ({ session: s }) => {
      await s.execute(installProbe, 0, '$ ');
      await connectThroughPage(s);
      await s.waitFor(() => window.__benchProbe.markerParsedAt, { timeout: 30000, what: 'the shell prompt' });
      await sleep(500);
      const r = latency(await runTypometer('Velto Terminal'));
      log(`key to pixel, ${label}: p50 ${round(r.p50, 1)} ms, p99 ${round(r.p99, 1)} ms`, JSON.stringify(r.rect));
      return r;
    },
    { env },
  );
}

async function browserTyping(kind) {
  const b = await launchBrowser({ display, kind, url: `${server.origin}/page/index.html?bench=echo` });
  try {
    const r = await server.nextReport((v) => v.mode === 'echo', 120000);
    if (r.error) throw new Error(`${kind}: ${r.error}`);
    await sleep(500);
    const t = latency(await runTypometer('Velto Terminal'));
    log(
      `key to pixel, xterm.js alone in ${kind}: p50 ${round(t.p50, 1)} ms, p99 ${round(t.p99, 1)} ms`,
      JSON.stringify(t.rect),
    );
    return t;
  } finally {
    await b.stop();
  }
}

async function xtermTyping() {
  const title = 'velto-bench-xterm';
  const child = spawn('xterm', ['-T', title, '-e', 'cat'], {
    env: { ...process.env, DISPLAY: display },
    stdio: 'ignore',
  });
  try {
    const t = await retryFor(10000, () =>
      runTypometer(title).catch((e) => {
        if (/no viewable window/.test(e.message)) throw e;
        return { error: e };
      }),
    );
    if (t.error) throw t.error;
    const r = latency(t);
    log(`key to pixel, xterm + cat: p50 ${round(r.p50, 2)} ms, p99 ${round(r.p99, 2)} ms`);
    return r;
  } finally {
    child.kill('SIGTERM');
    await new Promise((r) => (child.exitCode === null ? child.once('exit', r) : r()));
  }
}

async function benchTyping() {
  if (!typometerBinary) throw new Error('no typometer (bench/run builds it)');
  const n = opts['typing-keys'];
  const ours = await appTyping('as built', {});
  const mini = haveMiniBrowser() ? await browserTyping('minibrowser') : null;
  const chromium = useChromium ? await browserTyping('chromium') : null;
  const xterm = haveXterm() ? await xtermTyping() : null;
  const choices = {};
  // One configuration failing (a key that drew nothing for 10 s on a machine this loaded) costs only its own row.
  const failedChoices = {};
  for (const [which, , env] of choicesToTry()) {
    try {
      choices[which] = await appTyping(which, choiceEnv(env));
    } catch (err) {
      log(`key to pixel, ${which} failed: ${err.message}`);
      failedChoices[which] = String(err.message).split('\n')[0];
    }
  }
  results.details.typing = { app: ours, miniBrowser: mini, chromium, xterm, choices };
  const ms = (x, d = 1) => `${round(x, d)} ms`;
  const ref = chromium ?? mini;
  const refName = chromium ? 'xterm.js alone in Chromium' : 'xterm.js alone in MiniBrowser';
  const others = [
    mini && `MiniBrowser p50 ${ms(mini.p50)}, p99 ${ms(mini.p99)}`,
    xterm && `xterm + cat p50 ${ms(xterm.p50, 2)}, p99 ${ms(xterm.p99, 2)}`,
  ]
    .filter(Boolean)
    .join('; ');
  for (const q of ['p50', 'p99']) {
    row(
      `Key to pixel ${q} (${n} keys, 'a' and BackSpace, live session to bash)`,
      ms(ours[q]),
      ref ? `${ms(ref[q])} (${refName})` : 'no reference browser',
      ref ? ours[q] / ref[q] : null,
      '≤ 1',
      ref ? ours[q] <= ref[q] : null,
      q === 'p50' ? others : `max ${ms(ours.max)}`,
    );
  }
  for (const [which, what] of WEB_SETTING_CHOICES) {
    if (failedChoices[which])
      row(
        `Key to pixel p50 / p99: the app with ${what}`,
        'failed',
        failedChoices[which],
        null,
        'another configuration',
        null,
      );
    if (!choices[which]) continue;
    row(
      `Key to pixel p50 / p99: the app with ${what}`,
      `${ms(choices[which].p50)} / ${ms(choices[which].p99)}`,
      `${ms(ours.p50)} / ${ms(ours.p99)} (as built)`,
      choices[which].p50 / ours.p50,
      'another configuration',
      null,
    );
  }
}

// A terminal showing SCREEN_BYTES of the flood, with the session still open.
const SCREEN_BYTES = 2 * MiB;

async function appMemory(label, env) {
  const file = path.join(work, 'screen.bin');
  return withApp(
    ['--shell', `stty -opost; cat ${file}; exec sleep 100000`],
    async ({ session: s, driverPid }) => {
      await s.execute(installProbe, SCREEN_BYTES, '');
      await connectThroughPage(s);
      const r = await s.executeAsync(
        () =>
          new Promise((resolve) => {
            const check = () => (window.__benchProbe.doneAt ? resolve(true) : setTimeout(check, 50));
            check();
          }),
      );
      if (r.rejected) throw new Error(r.rejected);
      await sleep(SETTLE_MS);
      const m = await treePss(driverPid, { exclude: ['WebKitWebDriver'] });
      log(`memory, ${label}: ${round(m.mb, 1)} MB`, JSON.stringify(m.byName));
      return m;
    },
    { env },
  );
}

// The sign-in page, idle: nothing done after the load.
async function appIdleMemory() {
  return withApp([], async ({ driverPid }) => {
    await sleep(SETTLE_MS);
    const m = await treePss(driverPid, { exclude: ['WebKitWebDriver'] });
    log(`memory, idle sign-in page: ${round(m.mb, 1)} MB`, JSON.stringify(m.byName));
    return m;
  });
}

async function browserMemory(kind, mode = 'screen') {
  const dataPath = server.addData('screen.bin', path.join(work, 'screen.bin'));
  const b = await launchBrowser({
    display,
    kind,
    url: `${server.origin}/page/index.html?bench=${mode}&bytes=${dataPath}`,
  });
  try {
    const r = await server.nextReport((v) => v.mode === mode, 120000);
    if (r.error) throw new Error(`${kind}: ${r.error}`);
    await sleep(SETTLE_MS);
    const m = await treePss(b.pid);
    log(`memory, ${kind}${mode === 'screen' ? '' : `, ${mode}`}: ${round(m.mb, 1)} MB`, JSON.stringify(m.byName));
    return m;
  } finally {
    await b.stop();
  }
}

// The web process's configurations tried beside the one the application runs with ("as built"), each through the
// shim (bench/lib/web_defaults_shim.c) or WebKit's own environment variables, with the same executable. On software
// OpenGL (this machine) the shell paints without compositing (the hardware-acceleration policy NEVER); the first
// three put WebKit's default (compositing) back, the others change one more setting on top of what was built.
const WEB_SETTING_CHOICES = [
  [
    'compositing',
    "WebKit's default hardware-acceleration policy (compositing)",
    { VELTO_BENCH_WEB_DEFAULTS: 'acceleration' },
  ],
  [
    'skia-cpu',
    'compositing, Skia painting on the CPU',
    { VELTO_BENCH_WEB_DEFAULTS: 'acceleration', WEBKIT_SKIA_ENABLE_CPU_RENDERING: '1' },
  ],
  [
    'skia-cpu-1',
    'compositing, Skia painting on the CPU in one thread',
    {
      VELTO_BENCH_WEB_DEFAULTS: 'acceleration',
      WEBKIT_SKIA_ENABLE_CPU_RENDERING: '1',
      WEBKIT_SKIA_CPU_PAINTING_THREADS: '1',
    },
  ],
  ['cache', 'the document-viewer cache model', { VELTO_BENCH_CACHE_MODEL: '0' }],
  ['pressure', 'memory-pressure settings: a 150 MB limit, polled every 2 s', { VELTO_BENCH_MEMORY_LIMIT_MB: '150' }],
  ['arenas', 'at most two malloc arenas per process (MALLOC_ARENA_MAX=2)', { MALLOC_ARENA_MAX: '2' }],
];
const onlyChoices = opts.choices ? new Set(opts.choices.split(',')) : null;
const choicesToTry = () =>
  webDefaultsShim ? WEB_SETTING_CHOICES.filter(([which]) => !onlyChoices || onlyChoices.has(which)) : [];
const choiceEnv = (extra) => ({ LD_PRELOAD: webDefaultsShim, ...extra });

// Each of `measures` (name -> function) once per round, in turn, for `runs` rounds: a change in what else runs on
// the machine (PSS charges each library's pages to every process on the machine that maps them) falls on all of
// them alike. Returns name -> the median run (by total, with the median USS beside it) and its rounds.
async function takingTurns(runs, measures) {
  const all = Object.fromEntries(Object.keys(measures).map((k) => [k, []]));
  for (let i = 0; i < runs; i++) {
    for (const [k, fn] of Object.entries(measures)) all[k].push(await fn());
  }
  const out = {};
  for (const [k, list] of Object.entries(all)) {
    const sorted = [...list].sort((a, b) => a.mb - b.mb);
    out[k] = {
      ...sorted[(sorted.length - 1) >> 1],
      ussMb: median(list.map((m) => m.ussMb)),
      runs: list.map((m) => round(m.mb, 1)),
      list,
    };
  }
  return out;
}

// The median over the rounds of a's total over b's.
const roundRatio = (a, b) => median(a.list.map((m, i) => m.mb / b.list[i].mb));

async function benchMemory() {
  const runs = Number(opts['mem-runs']);
  await captureFlood(SCREEN_BYTES, path.join(work, 'screen.bin'));
  const measures = { app: () => appMemory('as built', {}) };
  if (haveMiniBrowser()) measures.mini = () => browserMemory('minibrowser');
  if (useChromium) measures.chromium = () => browserMemory('chromium');
  for (const [which, , env] of choicesToTry()) measures[which] = () => appMemory(which, choiceEnv(env));
  const m = await takingTurns(runs, measures);
  const ours = m.app;
  const mini = m.mini ?? null;
  const chromium = m.chromium ?? null;
  const undone = Object.fromEntries(choicesToTry().map(([which]) => [which, m[which]]));
  const idleMeasures = { app: appIdleMemory };
  if (haveMiniBrowser()) idleMeasures.mini = () => browserMemory('minibrowser', 'load');
  if (useChromium) idleMeasures.chromium = () => browserMemory('chromium', 'load');
  const idleRuns = await takingTurns(runs, idleMeasures);
  const idle = { app: idleRuns.app, mini: idleRuns.mini ?? null, chromium: idleRuns.chromium ?? null };
  results.details.memory = { app: ours, miniBrowser: mini, chromium, undone, idle };
  const fmt = (m) => `${round(m.mb, 0)} MB`;
  const of = `median of ${runs}, taking turns`;
  const miniRatio = mini ? roundRatio(ours, mini) : null;
  const chromiumRatio = chromium ? roundRatio(ours, chromium) : null;
  row(
    `Memory: total PSS, session open, 2 MiB shown (${of})`,
    fmt(ours),
    mini ? `${fmt(mini)} (MiniBrowser)` : 'MiniBrowser missing',
    miniRatio,
    '≤ 0.75',
    mini ? miniRatio <= 0.75 : null,
    `web process ${ours.byName.WebKitWebProces} MB, UI ${ours.byName['velto-terminal-']} MB, network ${ours.byName.WebKitNetworkPr} MB; ` +
      (mini
        ? `private pages (USS) ${round(ours.ussMb, 0)} against ${round(mini.ussMb, 0)} MB: ${round(ours.ussMb / mini.ussMb, 3)}`
        : ''),
  );
  row(
    'Memory: against Chromium --app',
    fmt(ours),
    chromium ? `${fmt(chromium)} (Chromium)` : 'Chromium not installed',
    chromiumRatio,
    '≤ 0.6',
    chromium ? chromiumRatio <= 0.6 : null,
    chromium
      ? `USS ${round(ours.ussMb, 0)} against ${round(chromium.ussMb, 0)} MB: ${round(ours.ussMb / chromium.ussMb, 3)}`
      : '',
  );
  row(
    `Memory: total PSS, the idle sign-in page (${of})`,
    fmt(idle.app),
    [idle.mini && `${fmt(idle.mini)} (MiniBrowser)`, idle.chromium && `${fmt(idle.chromium)} (Chromium)`]
      .filter(Boolean)
      .join(', ') || '—',
    idle.mini ? roundRatio(idle.app, idle.mini) : null,
    '—',
    null,
    `web process ${idle.app.byName.WebKitWebProces} MB, UI ${idle.app.byName['velto-terminal-']} MB` +
      (idle.chromium ? `; against Chromium ${round(roundRatio(idle.app, idle.chromium), 3)}` : ''),
  );
  for (const [which, what] of WEB_SETTING_CHOICES) {
    if (!undone[which]) continue;
    row(
      `Memory: the app with ${what}`,
      fmt(undone[which]),
      `${fmt(ours)} (as built)`,
      roundRatio(undone[which], ours),
      'another configuration',
      null,
      `web process ${undone[which].byName.WebKitWebProces} MB; USS ${round(undone[which].ussMb, 0)} against ${round(ours.ussMb, 0)} MB`,
    );
  }
}

async function benchFlood() {
  const bytes = Number(opts['flood-mb']) * 1e6;
  const r = await withApp(['--flood-bytes', String(bytes)], async ({ session: s, driverPid }) => {
    await s.execute(installProbe, bytes, '');
    await connectThroughPage(s);
    const samples = [];
    for (;;) {
      await sleep(2000);
      const st = await s.execute(probeState);
      const m = await treePss(driverPid, { exclude: ['WebKitWebDriver'] });
      samples.push({ parsed: st.parsed, mb: round(m.mb, 1) });
      if (st.doneAt) break;
    }
    const st = await s.execute(probeState);
    await sleep(SETTLE_MS);
    const end = await treePss(driverPid, { exclude: ['WebKitWebDriver'] });
    // The web process's garbage collection makes the PSS swing by a hundred MB or more; the steady state is the
    // median of the samples taken over the first half of the flood, once the scroll-back is long full.
    const during = (lo, hi) => samples.filter((x) => x.parsed >= bytes * lo && x.parsed < bytes * hi).map((x) => x.mb);
    const steady = { mb: median(during(0.05, 0.5)) };
    const secondHalf = median(during(0.5, 1.01));
    return { steady, secondHalf, end, samples, st, peak: Math.max(...samples.map((x) => x.mb)) };
  });
  results.details.flood = {
    steadyMB: round(r.steady.mb, 1),
    secondHalfMB: r.secondHalf,
    endMB: round(r.end.mb, 1),
    peakMB: r.peak,
    samples: r.samples,
    parsed: r.st.parsed,
    discarded: r.st.discarded,
    errors: r.st.errors,
    ms: round(r.st.doneAt - r.st.firstAt, 0),
    endByName: r.end.byName,
  };
  const growth = r.end.mb - r.steady.mb;
  row(
    `Flood: ${opts['flood-mb']} MB through a live session, PSS 5 s after the end over the steady state`,
    `${growth >= 0 ? '+' : ''}${round(growth, 1)} MB`,
    `${round(r.steady.mb, 0)} MB steady (median over the first half), ${round(r.secondHalf, 0)} MB over the second half, ${round(r.peak, 0)} MB peak`,
    null,
    '≤ 50 MB',
    growth <= 50,
    `${round(bytes / 1e6 / ((r.st.doneAt - r.st.firstAt) / 1000), 1)} MB/s`,
  );
  row(
    'Flood: bytes discarded by xterm.js',
    `${r.st.discarded}`,
    `${r.st.parsed} bytes parsed of ${bytes}`,
    null,
    '0, all parsed',
    r.st.discarded === 0 && r.st.parsed === bytes,
    r.st.errors.join('; '),
  );
}

async function benchCtrlC() {
  const pattern = path.join(work, 'ctrlc-pattern.bin');
  await captureFlood(SCREEN_BYTES, pattern);
  const stamp = path.join(work, 'ctrlc-stamp');
  const script = path.join(work, 'ctrlc.sh');
  await writeFile(
    script,
    `trap 'date +%s%N > ${stamp}; printf "\\r\\nBENCH-INTERRUPTED\\r\\n"; exec sleep 100000' INT\nwhile :; do cat ${pattern}; done\n`,
  );
  const runs = [];
  for (let i = 0; i < 3; i++) {
    await rm(stamp, { force: true });
    runs.push(
      await withApp(['--shell', `exec /bin/sh ${script}`], async ({ session: s }) => {
        await s.execute(installProbe, 0, 'BENCH-INTERRUPTED');
        await connectThroughPage(s);
        await s.waitFor(() => window.__benchProbe.parsed >= 16 * 1024 * 1024, {
          timeout: 120000,
          what: '16 MiB of flood',
        });
        const sent = await s.executeAsync(async () => {
          const t = Date.now();
          await window.veltoBridge.invoke('send_terminal_input', { dataBase64: 'Aw==' });
          return t;
        });
        if (sent.rejected) throw new Error(sent.rejected);
        await s.waitFor(() => window.__benchProbe.markerParsedAt, { timeout: 60000, what: 'the interrupted marker' });
        const st = await s.execute(probeState);
        const reached = (await readStampMs(stamp)) - sent.value;
        return {
          reachedMs: round(reached, 1),
          shownMs: st.markerParsedAt - sent.value,
          arrivedMs: st.markerSeenAt - sent.value,
        };
      }),
    );
    log('Ctrl+C', runs.at(-1));
  }
  results.details.ctrlc = runs;
  const worst = Math.max(...runs.map((r) => r.reachedMs));
  row(
    'Flood: Ctrl+C from send_terminal_input to the shell (worst of 3)',
    `${round(worst, 0)} ms`,
    `on screen after ${runs.map((r) => r.shownMs).join(' / ')} ms`,
    null,
    '≤ 200 ms',
    worst <= 200,
  );
}

// --- main -----------------------------------------------------------------------------------------------------

const work = await mkdtemp(path.join(os.tmpdir(), 'velto-bench-'));
const xvfb = await startXvfb();
const display = xvfb.display;
const server = await startPageServer(repoRoot);
results.machine = {
  cpus: os.cpus().length,
  cpu: os.cpus()[0]?.model,
  memGB: round(os.totalmem() / 1e9, 1),
  load: os.loadavg().map((x) => round(x, 1)),
  kernel: os.release(),
};
log(`display ${display}, page server ${server.origin}, work dir ${work}`);

const benches = [
  ['startup', benchStartup],
  ['screen', benchScreen],
  ['pump', benchPump],
  ['bridge', benchBridge],
  ['keys', benchKeys],
  ['typing', benchTyping],
  ['memory', benchMemory],
  ['flood', benchFlood],
  ['ctrlc', benchCtrlC],
];
let failed = false;
try {
  for (const [name, fn] of benches) {
    if (!only.has(name)) continue;
    log(`--- ${name}`);
    try {
      await fn();
    } catch (err) {
      failed = true;
      log(`${name} failed: ${err.stack || err}`);
      row(name, 'failed', String(err.message).split('\n')[0], null, '', false);
    }
  }
} finally {
  await server.close();
  await xvfb.stop();
  await rm(work, { recursive: true, force: true });
}

const cell = (v) => (v === null || v === undefined ? '—' : String(v));
const lines = ['| benchmark | this client | reference | ratio | target | met |', '|---|---|---|---|---|---|'];
for (const r of results.rows) {
  const met = r.pass === null ? '—' : r.pass ? 'yes' : '**no**';
  lines.push(
    `| ${r.name} | ${cell(r.ours)} | ${cell(r.reference)}${r.note ? `; ${r.note}` : ''} | ${cell(r.ratio)} | ${r.target} | ${met} |`,
  );
}
console.log(
  `Velto Terminal Client benchmarks, ${results.date}, ${results.machine.cpus} × ${results.machine.cpu}, load ${results.machine.load.join(' ')}`,
);
console.log(lines.join('\n'));
if (opts.json) await writeFile(opts.json, JSON.stringify(results, null, 2));
process.exit(failed ? 1 : 0);
