// The application's page without its backend, for the reference browsers. This classic script runs before the
// page's own scripts (the bench server inserts it first into index.html) and stands in for the shell's bridge:
// sign-in, the device list and the session start answer at once, and "output" comes from a file on the bench
// server, delivered to the page's own terminal-output handler exactly as the shell delivers it (Base64 of 8 KiB
// chunks, the next batch once the handler's promises have settled).
//
// What it does after load depends on ?bench=:
//   load     report the page's load timing;
//   screen   open the terminal through the page's own controls, show the bytes of ?bytes=, report when parsed;
//   ceiling  open the terminal the same way, then write the bytes of ?bytes= straight into the terminal in 8 KiB
//            chunks (no Base64, no bridge) and report the time xterm.js took to parse them;
//   echo     open the terminal the same way, show a prompt and echo every keystroke back through the page's own
//            output handler as a shell's line editor would ('a' as itself, BackSpace as "\b\x1b[K"), then report
//            ready: xterm.js alone, with only the page between the key and its echo (the typometer's reference).
// Reports go to POST /report as JSON.
(() => {
  'use strict';
  const params = new URLSearchParams(location.search);
  const mode = params.get('bench') || '';
  const listeners = new Map();
  const CHUNK = 8192;

  const report = (value) =>
    fetch('/report', { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(value) });

  // Counts what the terminal has parsed of byte writes, and finds the page's terminal.
  const probe = { parsed: 0, term: null };
  window.__benchProbe = probe;
  const hookTerminal = () => {
    const write = window.Terminal.prototype.write;
    window.Terminal.prototype.write = function (data, callback) {
      probe.term = this;
      if (typeof data === 'string') return write.call(this, data, callback);
      const n = data.length;
      return write.call(this, data, () => {
        probe.parsed += n;
        if (callback) callback();
      });
    };
  };

  const toBase64 = (bytes) => {
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000)
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  };

  // One "batch" per turn, each waiting for the handlers' promises, as the shell's deliver does.
  const deliver = async (event, payload) => {
    const handlers = listeners.get(event);
    if (!handlers) return;
    const pending = [];
    for (const h of handlers) {
      const outcome = h(payload);
      if (outcome && typeof outcome.then === 'function') pending.push(outcome);
    }
    await Promise.all(pending);
  };

  const answers = {
    whoami: () => ({
      tenantId: 'bench',
      identityId: 'bench-identity',
      displayName: 'Bench',
      email: null,
      role: 'member',
    }),
    list_devices: () => [
      { id: 'bench-1', name: 'bench-box', observed_status: 'online', ssh_enabled: true, rdp_enabled: false },
    ],
    start_ssh_session: () => null,
    send_terminal_input: (args) => {
      if (mode === 'echo') {
        const typed = atob(args.dataBase64);
        const echo = typed.replace(/\x7f/g, '\b\x1b[K');
        setTimeout(() => deliver('terminal-output', { dataBase64: btoa(echo) }), 0);
      }
      return null;
    },
    end_session: () => null,
  };

  Object.defineProperty(window, 'veltoBridge', {
    value: Object.freeze({
      invoke: (name, args) =>
        answers[name] ? Promise.resolve(answers[name](args)) : Promise.reject(`Command ${name} not found`),
      listen: (event, handler) => {
        if (!listeners.has(event)) listeners.set(event, []);
        listeners.get(event).push(handler);
        return Promise.resolve(() => {});
      },
      emit: () => Promise.resolve(null),
      emitTo: () => Promise.resolve(null),
    }),
  });

  if (mode === 'screen' || mode === 'ceiling' || mode === 'echo') {
    try {
      sessionStorage.setItem('velto-terminal-session-jwt', 'bench-token');
    } catch {
      // Without session storage there is no automatic sign-in; the bench then fails to find the device row.
    }
  }

  const until = (test) =>
    new Promise((resolve) => {
      const poll = () => (test() ? resolve() : setTimeout(poll, 20));
      poll();
    });

  // Through the page's own controls, as a user would: the device row, the user name, Connect.
  const openTerminal = async () => {
    await until(() => document.querySelector('#devices .device-row'));
    document.querySelector('#devices .device-row').click();
    document.getElementById('connect-username').value = 'bench';
    document.querySelector('#connect-form button[type="submit"]').click();
    await until(() => probe.term);
  };

  const fetchBytes = async () => new Uint8Array(await (await fetch(params.get('bytes'))).arrayBuffer());

  const runScreen = async () => {
    const bytes = await fetchBytes();
    await openTerminal();
    for (let i = 0; i < bytes.length; i += CHUNK) {
      await deliver('terminal-output', { dataBase64: toBase64(bytes.subarray(i, i + CHUNK)) });
    }
    await until(() => probe.parsed >= bytes.length);
    await report({ mode, parsed: probe.parsed });
  };

  // Keeps up to WINDOW bytes written and not yet parsed, so that xterm.js never waits for input.
  const WINDOW = 1 << 20;
  const runCeiling = async () => {
    const bytes = await fetchBytes();
    await openTerminal();
    const term = probe.term;
    const base = probe.parsed;
    // The bench notes the CPU time used so far before answering this.
    await report({ mode: 'ceiling-start', hold: true });
    const t0 = Date.now();
    let written = 0;
    await new Promise((resolve) => {
      const pump = () => {
        while (written < bytes.length && written - (probe.parsed - base) < WINDOW) {
          const chunk = bytes.subarray(written, written + CHUNK);
          written += chunk.length;
          term.write(chunk, () => {
            if (probe.parsed - base >= bytes.length) resolve();
            else pump();
          });
        }
      };
      pump();
    });
    const ms = Date.now() - t0;
    await report({ mode, bytes: bytes.length, ms, hold: true });
  };

  const runEcho = async () => {
    await openTerminal();
    await deliver('terminal-output', { dataBase64: btoa('$ ') });
    await until(() => probe.parsed >= 2);
    await report({ mode });
  };

  window.addEventListener('load', () => {
    if (mode === 'screen' || mode === 'ceiling' || mode === 'echo') hookTerminal();
    setTimeout(() => {
      const nav = performance.getEntriesByType('navigation')[0];
      if (mode === 'load') report({ mode, loadAt: performance.timeOrigin + nav.loadEventStart });
      else if (mode === 'screen') runScreen().catch((e) => report({ mode, error: String(e) }));
      else if (mode === 'ceiling') runCeiling().catch((e) => report({ mode, error: String(e) }));
      else if (mode === 'echo') runEcho().catch((e) => report({ mode, error: String(e) }));
    }, 0);
  });
})();
