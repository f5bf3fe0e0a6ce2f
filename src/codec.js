// Base64 for terminal bytes crossing the page bridge. The page never decodes these bytes to text: output goes to the
// terminal as bytes (it decodes UTF-8 as a stream, so characters split across chunks survive) and input is sent as
// the UTF-8 bytes of what was typed.

// String.fromCharCode.apply passes every byte as an argument; slices keep that below the engine's argument limit.
export const CHUNK = 0x8000;

/** Standard Base64 (with padding) of a Uint8Array. */
export function bytesToBase64(bytes) {
  let binary = '';
  for (let start = 0; start < bytes.length; start += CHUNK) {
    binary += String.fromCharCode.apply(null, bytes.subarray(start, start + CHUNK));
  }
  return btoa(binary);
}

// The engine's own decoder, where it has one, writes the bytes straight into the array instead of building a string
// of one character per byte first. With its default (loose) handling of the last chunk it accepts and refuses
// exactly what atob does: ASCII whitespace is skipped, padding may be left out, a lone last character, padding in
// the middle and characters outside the standard alphabet are refused.
const nativeFromBase64 = typeof Uint8Array.fromBase64 === 'function';

/** Bytes of standard Base64 text; throws the engine's error on text that is not Base64. */
export function base64ToBytes(text) {
  if (nativeFromBase64) {
    return Uint8Array.fromBase64(text);
  }
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) {
    bytes[i] = binary.charCodeAt(i);
  }
  return bytes;
}

/** Base64 of the UTF-8 encoding of a string of UTF-16 code units. */
export function stringToBase64(text) {
  return bytesToBase64(new TextEncoder().encode(text));
}
