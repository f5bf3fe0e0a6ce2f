// Checks of the page files that need no web engine: both modules parse, and the document loads nothing inline.
// Behaviour is checked in the real application by the end-to-end page tests; they also show that the terminal
// emulator's script and stylesheet load with the page's own (the terminal draws, in its palette).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const srcDir = fileURLToPath(new URL('../../src/', import.meta.url));
const read = (name) => readFileSync(srcDir + name, 'utf8');

for (const name of ['main.js', 'codec.js']) {
  test(`${name} parses as a module`, () => {
    const result = spawnSync(process.execPath, ['--input-type=module', '--check'], { input: read(name) });
    assert.equal(result.status, 0, result.stderr.toString());
  });
}

test('a module with a syntax error is refused by the same check', () => {
  const result = spawnSync(process.execPath, ['--input-type=module', '--check'], { input: 'export const = 1;' });
  assert.notEqual(result.status, 0);
});

test('the document has no inline script, style element or style attribute', () => {
  const html = read('index.html');
  const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)];
  assert.equal(scripts.length, 2);
  for (const [, attributes, body] of scripts) {
    assert.match(attributes, /\bsrc="/);
    assert.equal(body.trim(), '');
  }
  assert.doesNotMatch(html, /<style\b/i);
  assert.doesNotMatch(html, /\sstyle=/i);
  assert.doesNotMatch(html, /\son[a-z]+=/i);
});

test('every URL the page files use is relative to the page', () => {
  for (const name of ['index.html', 'main.js', 'codec.js', 'style.css']) {
    assert.doesNotMatch(read(name), /(?:src|href)="(?:[a-z]+:|\/)/i, name);
  }
  // In the stylesheet every url() would load something; the scripts may well parse addresses with new URL().
  assert.doesNotMatch(read('style.css'), /\burl\(/i, 'style.css');
});
