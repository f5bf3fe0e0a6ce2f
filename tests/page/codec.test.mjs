// The page's Base64 codec, run under node (which has the same atob/btoa/TextEncoder as the web engine) and checked
// against node's own Base64 encoder.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { CHUNK, base64ToBytes, bytesToBase64, stringToBase64 } from '../../src/codec.js';

function reference(bytes) {
  return Buffer.from(bytes).toString('base64');
}

// A fixed pseudo-random sequence so that failures reproduce.
function pseudoRandomBytes(length, seed) {
  const bytes = new Uint8Array(length);
  let state = seed >>> 0;
  for (let i = 0; i < length; i += 1) {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    bytes[i] = state >>> 24;
  }
  return bytes;
}

const allByteValues = Uint8Array.from({ length: 256 }, (_, i) => i);

const byteCases = [
  ['empty', new Uint8Array(0)],
  ['one byte (two padding characters)', Uint8Array.of(0xff)],
  ['two bytes (one padding character)', Uint8Array.of(0x00, 0xfe)],
  ['three bytes (no padding)', Uint8Array.of(0xfb, 0xff, 0xbf)],
  ['all 256 byte values in order', allByteValues],
  ['all 256 byte values reversed', allByteValues.slice().reverse()],
  ['exactly one slice', pseudoRandomBytes(CHUNK, 1)],
  ['one byte less than a slice', pseudoRandomBytes(CHUNK - 1, 2)],
  ['one byte more than a slice', pseudoRandomBytes(CHUNK + 1, 3)],
  ['100 000 bytes', pseudoRandomBytes(100_000, 4)],
  ['1 MiB', pseudoRandomBytes(1 << 20, 5)],
];

test('bytes become characters 32768 at a time, each slice in one step', (t) => {
  const sliceLengths = [];
  const fromCharCode = String.fromCharCode;
  t.mock.method(String, 'fromCharCode', function (...codes) {
    sliceLengths.push(codes.length);
    return fromCharCode.apply(this, codes);
  });
  const bytes = pseudoRandomBytes(2 * 32768 + 1, 8);
  assert.equal(bytesToBase64(bytes), reference(bytes));
  assert.deepEqual(sliceLengths, [32768, 32768, 1]);
});

for (const [name, bytes] of byteCases) {
  test(`bytesToBase64 matches the reference: ${name}`, () => {
    assert.equal(bytesToBase64(bytes), reference(bytes));
  });

  test(`base64ToBytes inverts it: ${name}`, () => {
    const decoded = base64ToBytes(reference(bytes));
    assert.ok(decoded instanceof Uint8Array);
    assert.deepEqual(decoded, bytes);
  });
}

test('every byte value survives a round trip on its own and between neighbours', () => {
  for (let value = 0; value < 256; value += 1) {
    for (const bytes of [
      Uint8Array.of(value),
      Uint8Array.of(0x41, value, 0x42),
      Uint8Array.of(value, value, value, value),
    ]) {
      const text = bytesToBase64(bytes);
      assert.equal(text, reference(bytes));
      assert.deepEqual(base64ToBytes(text), bytes);
    }
  }
});

test('a slice boundary inside the input does not lose or repeat bytes', () => {
  // A distinct value at every position near each boundary shows any misplaced slice.
  const bytes = pseudoRandomBytes(3 * CHUNK + 7, 6);
  const decoded = base64ToBytes(bytesToBase64(bytes));
  assert.equal(decoded.length, bytes.length);
  for (const at of [CHUNK - 1, CHUNK, CHUNK + 1, 2 * CHUNK - 1, 2 * CHUNK, 3 * CHUNK, bytes.length - 1]) {
    assert.equal(decoded[at], bytes[at], `byte ${at}`);
  }
  assert.deepEqual(decoded, bytes);
});

test('bytesToBase64 encodes only the viewed part of a subarray', () => {
  const backing = pseudoRandomBytes(CHUNK * 2, 7);
  const view = backing.subarray(5, CHUNK + 11);
  assert.equal(bytesToBase64(view), reference(view));
});

const textCases = [
  ['empty', ''],
  ['ASCII keystrokes', 'ls -la\r'],
  ['control characters', '\x03\x04\x1b[A\x1b[B\t\x7f'],
  ['accented letters (two-byte UTF-8)', 'héllo wörld ç'],
  ['line drawing and CJK (three-byte UTF-8)', '┌─┐│└┘ 日本語'],
  ['emoji outside the BMP (four-byte UTF-8, surrogate pairs)', '😀👍🏽 𝄞 𐍈'],
  ['a flag and a joined family sequence', '🇩🇪 👨‍👩‍👧'],
  ['NUL and U+FFFF', '\u0000a\uffff'],
  ['more than 32768 bytes in one piece', 'é€😀x'.repeat(5000)],
];

for (const [name, text] of textCases) {
  test(`stringToBase64 is the Base64 of the UTF-8 encoding: ${name}`, () => {
    const encoded = stringToBase64(text);
    assert.equal(encoded, Buffer.from(text, 'utf8').toString('base64'));
    assert.equal(Buffer.from(base64ToBytes(encoded)).toString('utf8'), text);
  });
}

test('a lone surrogate is sent as the UTF-8 replacement character, as the engine encodes it', () => {
  assert.equal(stringToBase64('a\ud800b'), Buffer.from('a\ufffdb', 'utf8').toString('base64'));
});

test('stringToBase64 encodes UTF-8, not one byte per code unit', () => {
  // "é" is U+00E9: one Latin-1 byte would be "6Q==", its UTF-8 bytes C3 A9 are "w6k=".
  assert.equal(stringToBase64('é'), 'w6k=');
  assert.equal(stringToBase64('😀'), '8J+YgA==');
});

test('base64ToBytes keeps bytes above 127 as bytes, never as text', () => {
  // A UTF-8 character split in two as two output chunks would be: each part stays its raw bytes.
  const euro = Buffer.from('€', 'utf8');
  const first = base64ToBytes(Buffer.from(euro.subarray(0, 1)).toString('base64'));
  const second = base64ToBytes(Buffer.from(euro.subarray(1)).toString('base64'));
  assert.deepEqual([...first, ...second], [0xe2, 0x82, 0xac]);
});

const hostileBase64 = [
  ['a character outside the alphabet', 'ab$d'],
  ['the URL-safe alphabet', 'ab-_'],
  ['a length that cannot be Base64', 'abcde'],
  ['padding in the middle', 'ab==cd=='],
  ['a non-Latin-1 character', 'ab€d'],
];

for (const [name, text] of hostileBase64) {
  test(`base64ToBytes refuses ${name} with an error instead of returning bytes`, () => {
    assert.throws(() => base64ToBytes(text));
  });
}
