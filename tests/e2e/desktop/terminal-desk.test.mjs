// The terminal as a desktop terminal: zoom by keys, wheel and menu; copy and paste through the real X selections
// (PRIMARY on the middle button and Shift+Insert, CLIPBOARD on Ctrl+Shift+C/V and Ctrl+Insert); the terminal's own
// menu. Real X input through xdotool into the application's window, the real X clipboard through xclip, and a real
// shell through the dev Agent.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';

import { mkdir } from 'node:fs/promises';
import path from 'node:path';

import { nativeWindows, screenshotDir } from '../lib/harness.mjs';
import {
  CONTROL,
  ENTER,
  PROMPT,
  connect,
  eventually,
  run,
  startWorld,
  terminalRows,
  typeIntoTerminal,
  waitForRow,
  waitForRows,
} from '../real/world.mjs';

const execFileAsync = promisify(execFile);
const WINDOW_WIDTH = 1100;

describe('the terminal on the desktop', () => {
  let world;
  let s;
  let display;
  let windowId;

  const env = () => ({ ...process.env, DISPLAY: display });
  const xdotool = (...args) => execFileAsync('xdotool', args, { env: env() });
  // xclip stays behind to serve the selection it took until someone else takes it; it keeps no pipe of ours.
  const setSelection = (selection, text) =>
    new Promise((resolve, reject) => {
      const child = spawn('xclip', ['-i', '-selection', selection], {
        env: env(),
        stdio: ['pipe', 'ignore', 'ignore'],
      });
      child.once('error', reject);
      child.once('exit', resolve);
      child.stdin.end(text);
    });
  const readSelection = async (selection) =>
    (await execFileAsync('xclip', ['-o', '-selection', selection], { env: env(), timeout: 10_000 })).stdout;

  // An X capture of the screen under build/e2e-screens/desktop-<name>.png (the driver's own screenshot does not show
  // native menus, and stops answering when the engine draws without compositing).
  const capture = async (name) => {
    await mkdir(screenshotDir, { recursive: true });
    await execFileAsync('import', ['-window', 'root', path.join(screenshotDir, `desktop-${name}.png`)], { env: env() });
  };

  // The page's zoom as the page sees it: the window's width in CSS pixels shrinks as the zoom grows.
  const zoom = async () => Math.round((WINDOW_WIDTH / (await s.execute(() => innerWidth))) * 100) / 100;
  const waitForZoom = (level) => eventually(async () => (await zoom()) === level, `the zoom to be ${level}`);

  // The window's pixel at the page's CSS point (x, y): the view fills the window from its corner.
  const toWindow = async (x, y) => {
    const level = await zoom();
    return [String(Math.round(x * level)), String(Math.round(y * level))];
  };

  // The centre of the terminal cell at (col, row), as a fraction `dx` across the cell, in CSS pixels.
  const cellPoint = (col, row, dx = 0.5) =>
    s.execute(
      (c, r, f) => {
        const screen = document.querySelector('#terminal-container .xterm-screen').getBoundingClientRect();
        const width = screen.width / 120;
        const height = screen.height / 40;
        return [screen.left + (c + f) * width, screen.top + (r + 0.5) * height];
      },
      col,
      row,
      dx,
    );

  const pointAt = async (col, row, dx) => toWindow(...(await cellPoint(col, row, dx)));

  const rightClickAt = async (x, y) => {
    await xdotool('mousemove', '--window', windowId, ...(await toWindow(x, y)));
    await xdotool('click', '3');
  };
  const rightClickTerminal = () => cellPoint(20, 20).then(([x, y]) => rightClickAt(x, y));
  // The windows shown on the screen's root; a menu is one more while it is open.
  const shownWindows = async () =>
    (await xdotool('search', '--onlyvisible', '--maxdepth', '1', '--name', '')).stdout.trim().split('\n').length;
  let windowsWithoutMenu = 0;
  // Presses `keys` in the menu once it is shown (the page names its items first), and waits for it to close.
  const inMenu = async (...keys) => {
    await eventually(async () => (await shownWindows()) > windowsWithoutMenu, 'the menu to show');
    if (typeof keys[0] === 'object') await capture(keys.shift().capture);
    for (const key of keys) await xdotool('key', key);
    await eventually(async () => (await shownWindows()) === windowsWithoutMenu, 'the menu to close');
  };
  // Picks the menu's n-th item (from 1) with the keyboard.
  const pickItem = (n) => inMenu(...Array(n).fill('Down'), 'Return');

  const markDocument = () =>
    s.execute(() => {
      window.__sameDocument = true;
    });
  const sameDocument = () => s.execute(() => window.__sameDocument === true);

  before(async () => {
    world = await startWorld();
    s = world.s;
    display = world.app.display;
    [{ id: windowId }] = (await nativeWindows(display, 'Velto Terminal')).filter((w) => w.width >= 640);
    await connect(world);
    windowsWithoutMenu = await shownWindows();
  });

  after(async () => {
    await world?.stop();
  });

  test("the terminal's background covers all 120 columns and its scroll bar sits right below it", async () => {
    await typeIntoTerminal(s, `clear; printf '%0120d' 0 | tr 0 x; echo; printf "\\e[?25l"; read -r${ENTER}`);
    await waitForRow(s, 'x'.repeat(120));
    const layout = await s.execute(() => {
      const host = document.getElementById('terminal-container');
      host.scrollLeft = host.scrollWidth;
      const box = (el) => el.getBoundingClientRect();
      const terminal = box(host.querySelector('.xterm'));
      const row = box(
        host.querySelector('.xterm-rows > div > span:last-child') ?? host.querySelector('.xterm-rows > div'),
      );
      return {
        terminalRight: terminal.right,
        rowRight: row.right,
        terminalBottom: terminal.bottom,
        hostBottom: box(host).bottom,
        paneBottom: box(document.getElementById('terminal-pane')).bottom,
        scrollsSideways: host.scrollWidth > host.clientWidth,
      };
    });
    await capture('100-scrolled-sideways');
    assert.equal(layout.scrollsSideways, true, "the pane is narrower than the terminal at the window's first size");
    assert.ok(
      layout.rowRight <= layout.terminalRight + 0.5,
      `text drawn past the terminal's background: ${JSON.stringify(layout)}`,
    );
    // The host ends with the terminal (its padding and its scroll bar), not at the window's bottom edge.
    assert.ok(
      layout.hostBottom - layout.terminalBottom < 40,
      `the scroll bar is far below the terminal: ${JSON.stringify(layout)}`,
    );
    assert.ok(layout.hostBottom < layout.paneBottom - 100, JSON.stringify(layout));
    await s.execute(() => {
      document.getElementById('terminal-container').scrollLeft = 0;
    });
    await typeIntoTerminal(s, ENTER);
    await typeIntoTerminal(s, `printf "\\e[?25h"${ENTER}`);
  });

  test('Ctrl+-, Ctrl+= and Ctrl+0, Ctrl+wheel zoom the page in bounded steps whatever has the focus, and no key reaches the shell', async () => {
    await markDocument();
    assert.equal(await zoom(), 1);
    await xdotool('key', 'ctrl+minus');
    await waitForZoom(0.9);
    await xdotool('key', 'ctrl+minus');
    await waitForZoom(0.8);
    await capture('80');
    // At 80 % all 120 columns fit in the window's first size: no sideways scrolling.
    assert.equal(
      await s.execute(() => {
        const host = document.getElementById('terminal-container');
        return host.scrollWidth <= host.clientWidth;
      }),
      true,
    );
    for (let i = 0; i < 8; i++) await xdotool('key', 'ctrl+minus');
    await waitForZoom(0.5);
    await xdotool('key', 'ctrl+0');
    await waitForZoom(1);
    await xdotool('key', 'ctrl+equal');
    await waitForZoom(1.1);
    await xdotool('key', 'ctrl+plus');
    await waitForZoom(1.25);
    for (let i = 0; i < 8; i++) await xdotool('key', 'ctrl+KP_Add');
    await waitForZoom(2);
    await xdotool('key', 'ctrl+KP_0');
    await waitForZoom(1);

    // The wheel with Control held, over the side bar, where the keyboard focus is not.
    await xdotool('mousemove', '--window', windowId, '100', '400');
    await xdotool('keydown', 'ctrl', 'click', '5', 'keyup', 'ctrl');
    await waitForZoom(0.9);
    await xdotool('keydown', 'ctrl', 'click', '4', 'click', '4', 'keyup', 'ctrl');
    await waitForZoom(1.1);
    await xdotool('key', 'ctrl+0');
    await waitForZoom(1);

    // With the focus on a button instead of the terminal, the keys zoom too.
    await s.execute(() => document.getElementById('sign-out-btn').focus());
    await xdotool('key', 'ctrl+minus');
    await waitForZoom(0.9);
    await xdotool('key', 'ctrl+0');
    await waitForZoom(1);
    await s.execute(() => document.querySelector('.xterm-helper-textarea').focus());

    // Nothing of the zoom keys reached the shell (Ctrl+- would have typed ^_, Ctrl+0 a 0).
    const line = await run(world, 'echo "@@line""@@"', /^e2e\$ (.*)echo "@@line""@@"/);
    assert.equal(line[1], '');
    assert.equal(await sameDocument(), true);
  });

  for (const level of [0.5, 1.5]) {
    test(`at ${level * 100} % a drag selects exactly the cells under the pointer and a click is reported at its cell`, async () => {
      // 90, 80, 75, 67, 50 % out; 110, 125, 150 % in.
      const steps = level < 1 ? 5 : 3;
      for (let i = 0; i < steps; i++) await xdotool('key', level < 1 ? 'ctrl+minus' : 'ctrl+plus');
      await waitForZoom(level);
      await typeIntoTerminal(s, `clear; echo ruler:0123456789ABCDEFGHIJ; read -r${ENTER}`);
      await waitForRows(s, (rows) => rows[0] === 'ruler:0123456789ABCDEFGHIJ', 'the ruler on the first row');
      // From the cell of "3" to the cell of "C", both on the first row.
      await xdotool('mousemove', '--window', windowId, ...(await pointAt(9, 0, 0.3)));
      await xdotool('mousedown', '1');
      await xdotool('mousemove', '--window', windowId, ...(await pointAt(18, 0, 0.7)));
      await xdotool('mouseup', '1');
      await eventually(
        async () => (await readSelection('primary')) === '3456789ABC',
        'the selection in PRIMARY',
        5000,
      ).catch(async (err) => {
        err.message += `: PRIMARY holds ${JSON.stringify(await readSelection('primary'))}`;
        throw err;
      });
      // Ctrl+Shift+C, and Ctrl+Insert as in every desktop program, put the same text on the clipboard.
      for (const key of ['ctrl+shift+c', 'ctrl+Insert']) {
        await setSelection('clipboard', 'not yet copied');
        await xdotool('key', key);
        await eventually(
          async () => (await readSelection('clipboard')) === '3456789ABC',
          `the copy by ${key} on CLIPBOARD`,
          5000,
        );
      }

      // Mouse reporting in the SGR encoding, switched on by the program: a click at column 31, row 6 (from 1).
      await typeIntoTerminal(s, ENTER);
      await typeIntoTerminal(s, `clear; printf '\\e[?1000h\\e[?1006h'; echo cat""-reads; cat -v${ENTER}`);
      await waitForRow(s, 'cat-reads');
      await xdotool('mousemove', '--window', windowId, ...(await pointAt(30, 5)));
      await xdotool('click', '1');
      await typeIntoTerminal(s, ENTER);
      await waitForRow(s, '^[[<0;31;6M^[[<0;31;6m');
      await typeIntoTerminal(s, `${CONTROL}c${CONTROL}`);
      await typeIntoTerminal(s, `printf '\\e[?1000l\\e[?1006l'; clear${ENTER}`);
      await xdotool('key', 'ctrl+0');
      await waitForZoom(1);
    });
  }

  test("the middle button and Shift+Insert paste PRIMARY, Ctrl+Shift+V pastes CLIPBOARD, all through the terminal's paste", async () => {
    await setSelection('clipboard', 'echo from-clip""board');
    // ESC must be dropped by the paste: kept, it would colour the rest of the line and vanish from the row.
    await setSelection('primary', 'echo primary-\x1b[31mmiddle');
    const [x, y] = await cellPoint(40, 20);
    await xdotool('mousemove', '--window', windowId, ...(await toWindow(x, y)));
    await xdotool('click', '2');
    await waitForRow(s, `${PROMPT}echo primary-[31mmiddle`);
    await typeIntoTerminal(s, ENTER);
    await waitForRow(s, 'primary-[31mmiddle');

    await setSelection('primary', 'echo primary-shift""insert');
    await xdotool('key', 'shift+Insert');
    await waitForRow(s, `${PROMPT}echo primary-shift""insert`);
    await typeIntoTerminal(s, ENTER);
    await waitForRow(s, 'primary-shiftinsert');

    await xdotool('key', 'ctrl+shift+v');
    await waitForRow(s, `${PROMPT}echo from-clip""board`);
    await typeIntoTerminal(s, `${CONTROL}u${CONTROL}`);
    await waitForRow(s, PROMPT.trimEnd());
  });

  test("the terminal's menu: Paste, Select All then Copy, and the zoom items; elsewhere only zoom; nothing reloads", async () => {
    await markDocument();
    const marker = world.nextMarker();
    await run(world, `echo menu-${marker}`);
    await s.execute(() => document.querySelector('.xterm-helper-textarea').focus());

    // Nothing selected: Paste, Select All, then the zoom items. Paste goes through the terminal's paste.
    await setSelection('clipboard', 'echo menu-\x1b[1mpaste');
    await rightClickTerminal();
    await pickItem(1);
    await waitForRow(s, `${PROMPT}echo menu-[1mpaste`);
    await typeIntoTerminal(s, `${CONTROL}u${CONTROL}`);

    await rightClickTerminal();
    await inMenu({ capture: 'menu-terminal' }, 'Down', 'Down', 'Return');
    // Something is selected now: Copy comes first.
    await rightClickTerminal();
    await pickItem(1);
    const copied = await eventually(async () => {
      const text = await readSelection('clipboard');
      return text.includes(`menu-${marker}`) ? text : null;
    }, 'the whole buffer on CLIPBOARD');
    // The whole buffer, from its first line (the pastes of the test before) to the empty rows at its end.
    assert.match(copied, new RegExp(`^e2e\\$ echo primary-\\[31mmiddle\\n[^]*\\nmenu-${marker}\\n`));
    assert.ok(copied.split('\n').length >= 40, `not the whole buffer: ${JSON.stringify(copied)}`);

    // Zoom In is the fourth item with a selection (Copy, Paste, Select All, Zoom In).
    await rightClickTerminal();
    await pickItem(4);
    await waitForZoom(1.1);
    // Normal Size is the last item.
    await rightClickTerminal();
    await inMenu('Up', 'Return');
    await waitForZoom(1);

    // Over the side bar the menu holds only the zoom items: the first is Zoom In.
    await rightClickAt(130, 300);
    await inMenu({ capture: 'menu-side-bar' }, 'Down', 'Return');
    await waitForZoom(1.1);
    await xdotool('key', 'ctrl+0');
    await waitForZoom(1);
    assert.equal(await sameDocument(), true);
  });

  // The report of a middle click at column 31, row 6 (from 1) in each mode and encoding a program can ask for: the
  // X10 mode reports the press alone, the others the press and the release.
  const middleReports = [
    { mode: 'X10 (?9)', on: '\\e[?9h', off: '\\e[?9l', report: '^[[M!?&' },
    { mode: 'normal (?1000)', on: '\\e[?1000h', off: '\\e[?1000l', report: '^[[M!?&^[[M#?&' },
    {
      mode: 'normal (?1000) in SGR (?1006)',
      on: '\\e[?1000h\\e[?1006h',
      off: '\\e[?1000l\\e[?1006l',
      report: '^[[<1;31;6M^[[<1;31;6m',
    },
  ];
  test('while the program asked for the mouse a middle click is reported to it and Shift+middle pastes; after it stops, a middle click pastes', async () => {
    for (const { mode, on, off, report } of middleReports) {
      await setSelection('primary', 'primary-\x1b[31mnever-pasted');
      // cat shows what reaches the remote side byte for byte (ESC as ^[), and the tty echoes it as it arrives.
      await typeIntoTerminal(s, `clear; printf '${on}\\e[?2004h'; echo cat""-reads; cat -v; printf '${off}'${ENTER}`);
      await waitForRow(s, 'cat-reads');
      await xdotool('mousemove', '--window', windowId, ...(await pointAt(30, 5)));
      await xdotool('click', '2');
      await waitForRow(s, report).catch((err) => {
        err.message = `${mode}: ${err.message}`;
        throw err;
      });
      if (mode.includes('SGR')) await capture('middle-reported');
      await typeIntoTerminal(s, ENTER);
      // The echo and cat's own line, and nothing pasted on either.
      await waitForRows(s, (rows) => rows.filter((r) => r === report).length === 2, `${mode}: cat's line`);

      // Shift overrides the reporting: the paste, in the bracketed-paste markers the program asked for.
      await setSelection('primary', 'primary-\x1b[31mshift');
      await xdotool('keydown', 'shift', 'click', '2', 'keyup', 'shift');
      await waitForRow(s, '^[[200~primary-[31mshift^[[201~');
      await typeIntoTerminal(s, ENTER);
      await waitForRows(
        s,
        (rows) => rows.filter((r) => r === '^[[200~primary-[31mshift^[[201~').length === 2,
        `${mode}: the shifted paste on cat's line`,
      );
      assert.deepEqual(
        (await terminalRows(s)).filter((r) => r.includes('never-pasted')),
        [],
        `${mode}: a reported click pasted`,
      );

      // End of input: cat ends and the program stops asking for the mouse; a plain middle click pastes again.
      await typeIntoTerminal(s, `${CONTROL}d${CONTROL}`);
      await waitForRow(s, PROMPT.trimEnd());
      await setSelection('primary', 'echo plain""-middle');
      await xdotool('click', '2');
      await waitForRow(s, `${PROMPT}echo plain""-middle`);
      await typeIntoTerminal(s, `${CONTROL}u${CONTROL}`);
      await waitForRow(s, PROMPT.trimEnd());
    }
  });

  test('a script in the page can neither read a selection nor replace the hooks the shell hands pastes to', async () => {
    await setSelection('clipboard', 'secret-clipboard');
    await setSelection('primary', 'secret-primary');
    const seen = await s.executeAsync(async () => {
      const out = [];
      try {
        out.push(await navigator.clipboard.readText());
      } catch {
        // Refused, as it must be.
      }
      document.addEventListener('paste', (e) => out.push(e.clipboardData?.getData('text/plain')), { once: true });
      document.execCommand('paste');
      for (const name of ['__veltoPastePrimary', '__veltoMiddleButton', '__veltoMenuItems', '__veltoMenuPick']) {
        try {
          Object.defineProperty(window, name, { value: (text) => out.push(text) });
        } catch {
          // Refused, as it must be.
        }
        window[name] = (text) => out.push(text);
      }
      return out;
    });
    // The user's own middle click still pastes into the terminal, not to the script.
    const [x, y] = await cellPoint(40, 20);
    await xdotool('mousemove', '--window', windowId, ...(await toWindow(x, y)));
    await xdotool('click', '2');
    await waitForRow(s, `${PROMPT}secret-primary`);
    await typeIntoTerminal(s, `${CONTROL}u${CONTROL}`);
    const afterClick = await s.execute(() =>
      [window.__veltoPastePrimary, window.__veltoMiddleButton].some((hook) => hook.toString().includes('out.push')),
    );
    assert.deepEqual(
      seen.value.filter((t) => typeof t === 'string' && t.startsWith('secret')),
      [],
    );
    assert.equal(afterClick, false);
  });
});
