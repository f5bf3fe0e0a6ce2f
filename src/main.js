// The page's behaviour: sign-in with a pasted session token, the device list, the connect form, the terminal and
// the backend's session events. Everything goes through the shell's page bridge, injected before this module runs.

import { base64ToBytes, stringToBase64 } from './codec.js';

const SESSION_STORAGE_KEY = 'velto-terminal-session-jwt';
// The Agent opens the remote terminal at exactly this size and nothing can resize it, so neither may the page.
const PTY_COLS = 120;
const PTY_ROWS = 40;

const TERMINAL_OPTIONS = {
  cols: PTY_COLS,
  rows: PTY_ROWS,
  // The remote terminal already sends carriage return and line feed.
  convertEol: false,
  fontFamily: 'Menlo, Consolas, "DejaVu Sans Mono", monospace',
  fontSize: 13,
  scrollback: 5000,
};

const SSH_DISABLED_BANNER =
  'This device does not have SSH enabled. (RDP surface not built yet -- see Phase 2 sequencing step 5/6.)';
const IDLE_LOCKED_BANNER = 'Session locked after inactivity.';
const DEBUGGER_BANNER = 'Session ended: a debugger attach was detected on this process.';

const ESC = '\x1b';
const RED = `${ESC}[31m`;
const YELLOW = `${ESC}[33m`;
const RESET_COLOUR = `${ESC}[0m`;

let sessionJwt = null;
let term = null;
let sessionLive = false;
let pendingDevice = null;

const bridge = window.veltoBridge;

function byId(id) {
  return document.getElementById(id);
}

function show(element) {
  element.classList.remove('hidden');
}

function hide(element) {
  element.classList.add('hidden');
}

// Session storage can be unavailable or full; the page then simply does not remember the token.
function storeToken(token) {
  try {
    sessionStorage.setItem(SESSION_STORAGE_KEY, token);
  } catch {
    // Ignored: the user pastes the token again next time.
  }
}

function forgetToken() {
  try {
    sessionStorage.removeItem(SESSION_STORAGE_KEY);
  } catch {
    // Ignored: nothing was kept then.
  }
}

function storedToken() {
  try {
    return sessionStorage.getItem(SESSION_STORAGE_KEY);
  } catch {
    return null;
  }
}

const HTML_REFERENCES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// Device data comes from the Controller and must never become markup.
function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => HTML_REFERENCES[c]);
}

function showLogin(message) {
  show(byId('login-view'));
  hide(byId('main-view'));
  const error = byId('login-error');
  if (message) {
    error.textContent = message;
    show(error);
  } else {
    hide(error);
  }
}

function showMain() {
  show(byId('main-view'));
  hide(byId('login-view'));
}

function showBanner(message) {
  const banner = byId('terminal-banner');
  banner.textContent = message;
  show(banner);
}

function hideBanner() {
  hide(byId('terminal-banner'));
}

function identityLine(who) {
  const name = [who.displayName, who.email, who.identityId].find((value) => value) ?? '';
  return `${name} \u00b7 ${who.role}`;
}

function deviceStatusText(device) {
  const status = device.observed_status ? device.observed_status : 'Unknown';
  const protocols = [];
  if (device.ssh_enabled) {
    protocols.push('SSH');
  }
  if (device.rdp_enabled) {
    protocols.push('RDP');
  }
  return protocols.length ? `${escapeHtml(status)} \u00b7 ${protocols.join(' / ')}` : escapeHtml(status);
}

function deviceRow(device) {
  const row = document.createElement('div');
  row.className = 'device-row';
  const name = document.createElement('div');
  name.innerHTML = escapeHtml(device.name);
  const status = document.createElement('div');
  status.className = 'device-status';
  status.innerHTML = deviceStatusText(device);
  row.append(name, status);
  row.addEventListener('click', () => openDevice(device));
  return row;
}

async function loadDevices() {
  const list = byId('devices');
  list.textContent = 'Loading devices\u2026';
  let devices;
  try {
    devices = await bridge.invoke('list_devices', { sessionJwt });
  } catch (err) {
    list.textContent = `Could not load devices: ${err}`;
    return;
  }
  list.replaceChildren();
  if (devices.length === 0) {
    list.textContent = 'No devices available.';
    return;
  }
  for (const device of devices) {
    list.append(deviceRow(device));
  }
}

async function signIn(token) {
  let who;
  try {
    who = await bridge.invoke('whoami', { sessionJwt: token });
  } catch (err) {
    forgetToken();
    showLogin(`Could not verify this token: ${err}`);
    return;
  }
  sessionJwt = token;
  storeToken(token);
  byId('whoami').textContent = identityLine(who);
  showMain();
  await loadDevices();
}

function onLoginClick() {
  const token = byId('session-jwt-input').value.trim();
  if (token) {
    signIn(token);
  }
}

function openDevice(device) {
  if (!device.ssh_enabled) {
    showBanner(SSH_DISABLED_BANNER);
    return;
  }
  hideBanner();
  pendingDevice = device;
  byId('connect-target').textContent = `Connect to ${device.name}`;
  hide(byId('terminal-placeholder'));
  hide(byId('terminal-container'));
  show(byId('connect-form'));
  byId('connect-username').focus();
}

function onConnectCancel() {
  pendingDevice = null;
  hide(byId('connect-form'));
  show(byId(sessionLive ? 'terminal-container' : 'terminal-placeholder'));
}

function onConnectSubmit(event) {
  event.preventDefault();
  const targetUsername = byId('connect-username').value.trim();
  if (targetUsername && pendingDevice) {
    connect(pendingDevice, targetUsername);
  }
}

function onTerminalData(data) {
  if (!sessionLive) {
    return;
  }
  bridge.invoke('send_terminal_input', { dataBase64: stringToBase64(data) }).catch(() => {
    // Ignored: a keystroke that cannot be delivered has nowhere better to go.
  });
}

function ensureTerminal() {
  hide(byId('terminal-placeholder'));
  show(byId('terminal-container'));
  if (term) {
    return term;
  }
  // The host is shown first: the terminal measures its character cells when it is opened.
  term = new Terminal(TERMINAL_OPTIONS);
  term.open(byId('terminal-container'));
  term.onData(onTerminalData);
  return term;
}

async function connect(device, targetUsername) {
  pendingDevice = null;
  hide(byId('connect-form'));
  const terminal = ensureTerminal();
  terminal.reset();
  terminal.write(`Connecting to ${device.name} as ${targetUsername}...\r\n`);
  try {
    await bridge.invoke('start_ssh_session', {
      sessionJwt,
      deviceId: device.id,
      targetUsername,
      mfa: true,
      sourceHealthy: true,
    });
  } catch (err) {
    sessionLive = false;
    terminal.write(`\r\n${RED}Failed to start session: ${err}${RESET_COLOUR}\r\n`);
    return;
  }
  sessionLive = true;
  terminal.focus();
}

async function signOut() {
  sessionJwt = null;
  sessionLive = false;
  pendingDevice = null;
  forgetToken();
  try {
    await bridge.invoke('end_session', {});
  } catch {
    // Ignored: the user is signed out whatever the backend says.
  }
  // A full reset drops the screen and the scroll-back, so nothing of this user's session stays in memory.
  if (term) {
    term.reset();
  }
  hide(byId('terminal-container'));
  hide(byId('connect-form'));
  show(byId('terminal-placeholder'));
  hideBanner();
  showLogin();
}

// The returned promise settles once the terminal has parsed the bytes, which lets the bridge pace the output.
function onTerminalOutput(payload) {
  if (!term) {
    return undefined;
  }
  const bytes = base64ToBytes(payload.dataBase64);
  return new Promise((resolve) => term.write(bytes, resolve));
}

function onTerminalEnded() {
  sessionLive = false;
  if (term) {
    term.write(`\r\n${YELLOW}[session ended]${RESET_COLOUR}\r\n`);
  }
}

function onIdleLocked() {
  sessionLive = false;
  showBanner(IDLE_LOCKED_BANNER);
}

function onDebuggerDetected() {
  sessionLive = false;
  showBanner(DEBUGGER_BANNER);
}

function attachHandlers() {
  byId('login-btn').addEventListener('click', onLoginClick);
  byId('connect-form').addEventListener('submit', onConnectSubmit);
  byId('connect-cancel').addEventListener('click', onConnectCancel);
  byId('sign-out-btn').addEventListener('click', signOut);
}

// Each event is subscribed exactly once for the page's lifetime, so every output chunk is written once however many
// sessions follow.
async function subscribe() {
  await bridge.listen('terminal-output', onTerminalOutput);
  await bridge.listen('terminal-ended', onTerminalEnded);
  await bridge.listen('terminal-idle-locked', onIdleLocked);
  await bridge.listen('terminal-debugger-detected', onDebuggerDetected);
}

async function start() {
  attachHandlers();
  await subscribe();
  // Only now: an automatic sign-in must not start a session whose events nobody would hear.
  const token = storedToken();
  if (token) {
    await signIn(token);
  }
}

start();
