// The page's behaviour: sign-in with a pasted session token, the device list, the connect form, the terminal and
// the backend's session events. Everything goes through the shell's page bridge, injected before this module runs.

import { base64ToBytes, bytesToBase64, stringToBase64 } from './codec.js';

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

// Text that the page itself writes to the terminal carries names and messages from the Controller and the Agent.
// Its control characters (C0, DEL and C1) are drawn, never obeyed: otherwise a device name could clear or colour the
// screen, or ask the terminal a question whose answer would be typed into a shell. Each one is written in the escaped
// form "\x" and two lower-case hex digits, e.g. "\x1b" for ESC, "\x07" for BEL, "\x7f" for DEL and "\x9b" for the C1
// control sequence introducer. That form is plain ASCII, so every monospace font draws it; the Unicode control
// pictures are missing from DejaVu Sans Mono, the terminal's font on most Linux desktops, and would be empty boxes.
function visibleControls(text) {
  // eslint-disable-next-line no-control-regex -- finding the control characters is this function's whole job.
  return String(text).replace(/[\x00-\x1f\x7f-\x9f]/g, (c) => `\\x${c.charCodeAt(0).toString(16).padStart(2, '0')}`);
}

// ESC and the C1 controls are what could end a bracketed paste early or start a control sequence at the other end,
// so a paste loses them, as mainstream terminals do; tabs, newlines and all other text are kept.
function withoutPasteControls(text) {
  // eslint-disable-next-line no-control-regex -- removing these control characters is this function's whole job.
  return text.replace(/[\x1b\x80-\x9f]/g, '');
}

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
  focusTokenField();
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
  // The token is kept in session storage only; left in the field, anyone at the screen could read or reuse it.
  byId('session-jwt-input').value = '';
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
    focusLiveTerminal();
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
  focusLiveTerminal();
}

function onConnectSubmit(event) {
  event.preventDefault();
  const targetUsername = byId('connect-username').value.trim();
  if (targetUsername && pendingDevice) {
    connect(pendingDevice, targetUsername);
  }
}

function sendTerminalInput(dataBase64) {
  if (!sessionLive) {
    return;
  }
  bridge.invoke('send_terminal_input', { dataBase64 }).catch(() => {
    // Ignored: a keystroke that cannot be delivered has nowhere better to go.
  });
}

function onTerminalData(data) {
  sendTerminalInput(stringToBase64(data));
}

// The terminal reports some input as bytes rather than text, one character per byte: the mouse reports of the
// default encoding, whose coordinates are bytes up to 255. They go to the remote program as those very bytes;
// encoded as text, a byte above 127 would become two.
function onTerminalBinary(data) {
  sendTerminalInput(bytesToBase64(Uint8Array.from(String(data), (c) => c.charCodeAt(0) & 0xff)));
}

/**
 * Sends `text` to the terminal as a paste: stripped of ESC and C1 controls, then given to the terminal, which turns
 * newlines into carriage returns and wraps the text in the bracketed-paste markers when the remote program asked for
 * them. Every way of pasting into the terminal comes here. Does nothing before the terminal exists; while no session
 * runs the terminal's input is dropped as any other. Runs on the page's thread; never throws.
 */
function pasteText(text) {
  if (term) {
    term.paste(withoutPasteControls(String(text)));
  }
}

// Taken in the capture phase on the terminal's host, so the terminal's own paste handling never sees the raw text.
function onTerminalPaste(event) {
  event.preventDefault();
  event.stopPropagation();
  if (event.clipboardData) {
    pasteText(event.clipboardData.getData('text/plain'));
  }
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
  term.onBinary(onTerminalBinary);
  byId('terminal-container').addEventListener('paste', onTerminalPaste, true);
  attachTerminalDesktopHandlers(term);
  attachLinks(term);
  term.onBell(onTerminalBell);
  return term;
}

async function connect(device, targetUsername) {
  // From here until the new session starts, nothing typed and no answer of the terminal may reach the previous
  // session, which is still running while the backend sets up the new one.
  sessionLive = false;
  pendingDevice = null;
  hide(byId('connect-form'));
  const terminal = ensureTerminal();
  terminal.reset();
  terminal.write(`Connecting to ${visibleControls(device.name)} as ${visibleControls(targetUsername)}...\r\n`);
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
    terminal.write(`\r\n${RED}Failed to start session: ${visibleControls(err)}${RESET_COLOUR}\r\n`);
    return;
  }
  sessionLive = true;
  terminal.focus();
}

async function signOut() {
  sessionJwt = null;
  sessionLive = false;
  pendingDevice = null;
  // Nothing of the token stays on screen for the next person at the keyboard.
  byId('session-jwt-input').value = '';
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

// Desktop conveniences around the terminal. The shell reads the PRIMARY selection and the clipboard only on the
// user's own gesture (middle click, Shift+Insert, the menu's Paste) and hands the text to the hooks below; the
// page can ask for neither.

// Whether `element` is inside the terminal as it is shown now.
function inShownTerminal(element) {
  const host = byId('terminal-container');
  return Boolean(term && element && !host.classList.contains('hidden') && host.contains(element));
}

// What a point of the page (in CSS pixels) or, for a point of -1, the keyboard focus is.
function targetAt(x, y) {
  return x >= 0 && y >= 0 ? document.elementFromPoint(x, y) : document.activeElement;
}

// Puts the terminal's selection on the clipboard (Ctrl+Shift+C, Ctrl+Insert). The engine lets the page write the clipboard only
// while it handles the user's key, which is when this runs.
function copyTerminalSelection() {
  const text = term ? term.getSelection() : '';
  if (!text) {
    return;
  }
  const fill = (event) => {
    event.clipboardData.setData('text/plain', text);
    event.preventDefault();
    event.stopImmediatePropagation();
  };
  // The engine offers the copy command only with a selection in the document, which a selection made with the
  // keyboard or the menu is not; a handled "beforecopy" tells it that the page copies.
  const allow = (event) => event.preventDefault();
  document.addEventListener('beforecopy', allow, true);
  document.addEventListener('copy', fill, true);
  try {
    document.execCommand('copy');
  } finally {
    document.removeEventListener('copy', fill, true);
    document.removeEventListener('beforecopy', allow, true);
  }
}

// The terminal's own key handler sees every key first: Ctrl+Shift+C, and Ctrl+Insert as in every desktop program,
// copy instead of reaching the remote shell.
function onTerminalKey(event) {
  const plain = event.ctrlKey && !event.altKey && !event.metaKey;
  const copyKey = plain && ((event.shiftKey && event.code === 'KeyC') || (!event.shiftKey && event.key === 'Insert'));
  if (!copyKey) {
    return true;
  }
  if (event.type === 'keydown') {
    event.preventDefault();
    copyTerminalSelection();
  }
  return false;
}

// Without this, the terminal moves its hidden text field under the pointer on a right-click, and the engine would
// offer the menu of a text field over the terminal. The shell shows the terminal's own menu instead.
function onTerminalContextMenu(event) {
  event.stopPropagation();
}

function attachTerminalDesktopHandlers(terminal) {
  terminal.attachCustomKeyEventHandler(onTerminalKey);
  byId('terminal-container').addEventListener('contextmenu', onTerminalContextMenu, true);
}

/**
 * Called by the shell with the PRIMARY selection's text when the user clicked the middle button at (x, y) and
 * `onMiddleButton` answered 'paste', or pressed Shift+Insert (x and y are -1). Over the terminal it is pasted into
 * the terminal; in a text field it is inserted there; anywhere else it is dropped. Never throws.
 */
function onPrimaryPaste(text, x, y) {
  const target = targetAt(x, y);
  if (inShownTerminal(target)) {
    pasteText(text);
    term.focus();
    return;
  }
  const field = target && target.closest ? target.closest('textarea, input[type="text"]') : null;
  if (field && !field.disabled && !field.readOnly) {
    field.focus();
    document.execCommand('insertText', false, String(text));
  }
}

// Whether the last middle-button press was handed to the remote program, so that its release is handed over too.
let middleButtonReported = false;

// Hands a middle-button press or release at (x, y) to the terminal as the engine would: the terminal reports it to
// the remote program exactly as it reports the other buttons, in the mode and encoding the program asked for.
function dispatchMiddleButton(type, x, y, modifiers) {
  const target = document.elementFromPoint(x, y) || document;
  target.dispatchEvent(
    new MouseEvent(type, {
      bubbles: true,
      cancelable: true,
      composed: true,
      view: window,
      clientX: x,
      clientY: y,
      button: 1,
      // The middle button is held while it is down, and no longer once it is up.
      buttons: type === 'mousedown' ? 4 : 0,
      shiftKey: modifiers.shift,
      ctrlKey: modifiers.ctrl,
      altKey: modifiers.alt,
    }),
  );
}

/**
 * Called by the shell for every press ('press') and release ('release') of the middle button at (x, y); `shift`,
 * `ctrl` and `alt` are 1 for a modifier held and 0 otherwise. The engine never sees the button itself. While the
 * remote program has turned on mouse reporting, a press over the shown terminal without Shift is reported to it, as
 * is that press's release, and this answers 'reported'; Shift overrides mouse reporting as in every X terminal.
 * Otherwise a press answers 'paste', and only then does the shell read PRIMARY and hand it to `onPrimaryPaste`; a
 * release that was not reported answers 'none'. Never throws.
 */
function onMiddleButton(kind, x, y, shift, ctrl, alt) {
  const modifiers = { shift: Boolean(shift), ctrl: Boolean(ctrl), alt: Boolean(alt) };
  if (kind === 'release') {
    if (!middleButtonReported) {
      return 'none';
    }
    middleButtonReported = false;
    dispatchMiddleButton('mouseup', Number(x), Number(y), modifiers);
    return 'reported';
  }
  if (kind !== 'press') {
    return 'none';
  }
  middleButtonReported = false;
  const reporting = term && term.modes.mouseTrackingMode !== 'none';
  if (!reporting || modifiers.shift || !(x >= 0 && y >= 0) || !inShownTerminal(targetAt(x, y))) {
    return 'paste';
  }
  middleButtonReported = true;
  dispatchMiddleButton('mousedown', x, y, modifiers);
  return 'reported';
}

/**
 * Called by the shell when the user asks for a menu at (x, y) (or, from the keyboard, at -1, -1): the ids of the
 * items to show. Over the terminal: Copy when something is selected, Paste and Select All; elsewhere none (the
 * shell adds its zoom items).
 */
function menuItemsAt(x, y) {
  if (!inShownTerminal(targetAt(x, y))) {
    return [];
  }
  return term.hasSelection() ? ['copy', 'paste', 'select-all'] : ['paste', 'select-all'];
}

/**
 * Called by the shell when the user picked an item of the terminal's menu. Copy answers with the selection, which
 * the shell puts on the clipboard; Paste receives the clipboard's text and pastes it as any paste; Select All
 * selects the terminal's whole buffer.
 */
function onMenuPick(id, text) {
  if (!term) {
    return null;
  }
  switch (id) {
    case 'copy':
      return term.getSelection();
    case 'paste':
      pasteText(text);
      term.focus();
      return null;
    case 'select-all':
      term.selectAll();
      return null;
    default:
      return null;
  }
}

function installDesktopHooks() {
  for (const [name, hook] of [
    ['__veltoPastePrimary', onPrimaryPaste],
    ['__veltoMiddleButton', onMiddleButton],
    ['__veltoMenuItems', menuItemsAt],
    ['__veltoMenuPick', onMenuPick],
  ]) {
    Object.defineProperty(window, name, { value: hook, writable: false, configurable: false });
  }
}

// ---- Keyboard and focus ----------------------------------------------------------------------------------------

function focusTokenField() {
  if (!byId('login-view').classList.contains('hidden')) {
    byId('session-jwt-input').focus();
  }
}

// Keys typed while the terminal shows a live session belong to it; without this they would go nowhere until the user
// clicks into the terminal.
function focusLiveTerminal() {
  if (sessionLive && term && !byId('terminal-container').classList.contains('hidden')) {
    term.focus();
  }
}

function onDocumentKeyDown(event) {
  // Escape closes the connect form as its Cancel button does. The terminal is hidden while the form shows, but a key
  // that still reaches it is the remote program's, which has its own use for Escape.
  if (
    event.key === 'Escape' &&
    !byId('connect-form').classList.contains('hidden') &&
    !byId('terminal-container').contains(event.target)
  ) {
    event.preventDefault();
    onConnectCancel();
  }
}

// Ctrl+Enter in the token field is the Continue button; a plain Enter keeps its newline in the text area.
function onTokenFieldKeyDown(event) {
  if (event.key === 'Enter' && event.ctrlKey && !event.shiftKey && !event.altKey && !event.metaKey) {
    event.preventDefault();
    onLoginClick();
  }
}

function attachKeyboardShortcuts() {
  document.addEventListener('keydown', onDocumentKeyDown);
  byId('session-jwt-input').addEventListener('keydown', onTokenFieldKeyDown);
}

// ---- Links -----------------------------------------------------------------------------------------------------

// An http or https address in the terminal's text runs up to white space or a character that cannot stand unquoted in
// an address. Punctuation that usually ends the sentence around it, and a closing bracket without its opening one,
// are left out.
const PLAIN_URL = /\bhttps?:\/\/[^\s<>"'`{}|\\^]+/g;
const URL_SENTENCE_END = /[.,;:!?]$/;
const URL_BRACKETS = { ')': '(', ']': '[' };
// A logical line (rows joined by wrapping) is searched only up to this many rows on either side of the asked row.
const LINK_SEARCH_ROWS = 16;

function trimUrl(text) {
  let url = text;
  for (;;) {
    const last = url.at(-1);
    if (URL_SENTENCE_END.test(url)) {
      url = url.slice(0, -1);
    } else if (last in URL_BRACKETS && url.split(URL_BRACKETS[last]).length < url.split(last).length) {
      url = url.slice(0, -1);
    } else {
      return url;
    }
  }
}

// The text of the logical line that buffer row `y` (0-based) belongs to, with the buffer cell of every UTF-16 code
// unit of the text, so that a match in the text maps back to cells even with wide characters on the line.
function logicalLine(buffer, y) {
  let first = y;
  while (first > 0 && y - first < LINK_SEARCH_ROWS && buffer.getLine(first)?.isWrapped) {
    first--;
  }
  let text = '';
  const cells = [];
  for (let row = first; row < buffer.length && row <= y + LINK_SEARCH_ROWS; row++) {
    const line = buffer.getLine(row);
    if (!line || (row > first && !line.isWrapped)) {
      break;
    }
    for (let x = 0; x < line.length; x++) {
      const cell = line.getCell(x);
      if (!cell || cell.getWidth() === 0) {
        continue; // the right half of a wide character
      }
      const chars = cell.getChars() || ' ';
      for (let i = 0; i < chars.length; i++) {
        cells.push({ x, y: row, width: cell.getWidth() });
      }
      text += chars;
    }
  }
  return { text, cells };
}

function plainUrlLinks(bufferLineNumber, callback) {
  const y = bufferLineNumber - 1;
  const { text, cells } = logicalLine(term.buffer.active, y);
  const links = [];
  for (const match of text.matchAll(PLAIN_URL)) {
    const url = trimUrl(match[0]);
    const first = cells[match.index];
    const last = cells[match.index + url.length - 1];
    if (!first || !last || first.y > y || last.y < y) {
      continue;
    }
    links.push({
      text: url,
      // One-based cells, the end inclusive.
      range: { start: { x: first.x + 1, y: first.y + 1 }, end: { x: last.x + last.width, y: last.y + 1 } },
      activate: onLinkActivated,
      hover: onLinkHover,
      leave: onLinkLeave,
    });
  }
  callback(links.length ? links : undefined);
}

function onLinkHover(event, uri) {
  byId('terminal-container').title = uri;
}

function onLinkLeave() {
  byId('terminal-container').removeAttribute('title');
}

// A plain click on a link selects text as anywhere else; Ctrl+click with the left button opens it. A middle click
// handed to the remote program ends here too, and opens nothing.
function onLinkActivated(event, uri) {
  if (event.ctrlKey && event.button === 0) {
    openOnDesktop(uri);
  }
}

/**
 * Asks for `uri`, an http or https address, to be opened in the user's default browser; any other address is
 * ignored. The page never navigates: it asks for a new window, which the shell never makes and hands to the desktop
 * only when it comes from a real user gesture, so this works only while a click is being handled. Never throws.
 */
function openOnDesktop(uri) {
  let url;
  try {
    url = new URL(uri);
  } catch {
    return;
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') {
    return;
  }
  window.open(url.href, '_blank', 'noopener,noreferrer');
}

function attachLinks(terminal) {
  // OSC 8 links of other schemes are not links at all (allowNonHttpProtocols stays off), and this handler replaces
  // the terminal's own, which would ask with a script dialog and open a window.
  terminal.options.linkHandler = { activate: onLinkActivated, hover: onLinkHover, leave: onLinkLeave };
  terminal.registerLinkProvider({ provideLinks: plainUrlLinks });
}

// ---- Bell --------------------------------------------------------------------------------------------------------

const BELL_CUE_MS = 150;
let bellCueTimer = null;

// A brief outline around the terminal, and the shell marks the window as wanting attention when it is not focused.
function onTerminalBell() {
  const host = byId('terminal-container');
  host.classList.add('bell');
  clearTimeout(bellCueTimer);
  bellCueTimer = setTimeout(() => host.classList.remove('bell'), BELL_CUE_MS);
  window.veltoDesktop?.attention();
}

function attachHandlers() {
  byId('login-btn').addEventListener('click', onLoginClick);
  byId('connect-form').addEventListener('submit', onConnectSubmit);
  byId('connect-cancel').addEventListener('click', onConnectCancel);
  byId('sign-out-btn').addEventListener('click', signOut);
  attachKeyboardShortcuts();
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
  installDesktopHooks();
  attachHandlers();
  focusTokenField();
  await subscribe();
  // Only now: an automatic sign-in must not start a session whose events nobody would hear.
  const token = storedToken();
  if (token) {
    await signIn(token);
  }
}

start();
