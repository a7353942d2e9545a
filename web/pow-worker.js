// Web Worker that finds a captcha's proof-of-work nonce: SHA-256 of the salt and a decimal nonce starting with the asked-for zero bits.
//
// Message in:  {salt, bits, start = 0, step = 1}: tries start, start + step, …
//              (several workers split the search by giving each its own start).
// Message out: {nonce, hashes} once found, nonce as the decimal text to send.
"use strict";

// The SHA-256 constants: the first 32 bits of the fractional parts of the
// square roots (initial state) and cube roots (round constants) of the
// first primes, computed here rather than copied.
function primes(n) {
  const found = [];
  for (let c = 2; found.length < n; c++) {
    if (found.every((p) => c % p !== 0)) found.push(c);
  }
  return found;
}
const fraction32 = (x) => ((x - Math.floor(x)) * 0x100000000) >>> 0;
const kPrimes = primes(64);
const K = Int32Array.from(kPrimes, (p) => fraction32(Math.cbrt(p)) | 0);
const H0 = Int32Array.from(kPrimes.slice(0, 8), (p) => fraction32(Math.sqrt(p)) | 0);

const W = new Int32Array(64);

// One compression of the 16 big-endian words `block` into `state` (8 words), in place.
function compress(state, block) {
  for (let i = 0; i < 16; i++) W[i] = block[i];
  for (let i = 16; i < 64; i++) {
    const a = W[i - 15];
    const b = W[i - 2];
    const s0 = ((a >>> 7) | (a << 25)) ^ ((a >>> 18) | (a << 14)) ^ (a >>> 3);
    const s1 = ((b >>> 17) | (b << 15)) ^ ((b >>> 19) | (b << 13)) ^ (b >>> 10);
    W[i] = (W[i - 16] + s0 + W[i - 7] + s1) | 0;
  }
  let a = state[0], b = state[1], c = state[2], d = state[3];
  let e = state[4], f = state[5], g = state[6], h = state[7];
  for (let i = 0; i < 64; i++) {
    const S1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
    const ch = (e & f) ^ (~e & g);
    const t1 = (h + S1 + ch + K[i] + W[i]) | 0;
    const S0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
    const maj = (a & b) ^ (a & c) ^ (b & c);
    const t2 = (S0 + maj) | 0;
    h = g;
    g = f;
    f = e;
    e = (d + t1) | 0;
    d = c;
    c = b;
    b = a;
    a = (t1 + t2) | 0;
  }
  state[0] = (state[0] + a) | 0;
  state[1] = (state[1] + b) | 0;
  state[2] = (state[2] + c) | 0;
  state[3] = (state[3] + d) | 0;
  state[4] = (state[4] + e) | 0;
  state[5] = (state[5] + f) | 0;
  state[6] = (state[6] + g) | 0;
  state[7] = (state[7] + h) | 0;
}

// The SHA-256 of the bytes `bytes` (an array of numbers 0-255), as 8 words.
function sha256(bytes) {
  const padded = [...bytes, 0x80];
  while (padded.length % 64 !== 56) padded.push(0);
  const bits = bytes.length * 8;
  for (let i = 7; i >= 0; i--) padded.push(i >= 4 ? 0 : (bits >>> (8 * i)) & 0xff);
  const state = Int32Array.from(H0);
  const block = new Int32Array(16);
  for (let at = 0; at < padded.length; at += 64) {
    for (let i = 0; i < 16; i++) {
      const j = at + 4 * i;
      block[i] = (padded[j] << 24) | (padded[j + 1] << 16) | (padded[j + 2] << 8) | padded[j + 3];
    }
    compress(state, block);
  }
  return state;
}

// Whether `word0`, the hash's first word, starts with `bits` zero bits (at most 32).
const enoughZeros = (word0, bits) => bits <= 0 || (bits >= 32 ? word0 === 0 : word0 >>> (32 - bits) === 0);

// The search. The salt is 64 characters, exactly one block: its state is
// computed once, and each nonce costs one compression of the second block,
// which holds the nonce's digits, the padding and the length.
function findNonce(salt, bits, start, step) {
  const saltBytes = Array.from(salt, (c) => c.charCodeAt(0) & 0xff);
  if (saltBytes.length !== 64 || bits > 32) {
    // Not the service's shape: hash whole messages, slower but the same rule.
    for (let n = start, hashes = 1; ; n += step, hashes++) {
      const digest = sha256([...saltBytes, ...Array.from(String(n), (c) => c.charCodeAt(0))]);
      if (enoughZeros(digest[0], Math.min(bits, 32))) return { nonce: String(n), hashes };
    }
  }
  const mid = Int32Array.from(H0);
  const first = new Int32Array(16);
  for (let i = 0; i < 16; i++) {
    first[i] = (saltBytes[4 * i] << 24) | (saltBytes[4 * i + 1] << 16) | (saltBytes[4 * i + 2] << 8) | saltBytes[4 * i + 3];
  }
  compress(mid, first);
  const block = new Int32Array(16);
  const state = new Int32Array(8);
  const digits = new Uint8Array(20);
  for (let n = start, hashes = 1; ; n += step, hashes++) {
    // The nonce's decimal digits, most significant first.
    let len = 0;
    for (let v = n; ; v = Math.floor(v / 10)) {
      digits[len++] = 48 + (v % 10);
      if (v < 10) break;
    }
    block.fill(0);
    for (let i = 0; i < len; i++) {
      const byte = digits[len - 1 - i];
      block[i >> 2] |= byte << (24 - 8 * (i & 3));
    }
    block[len >> 2] |= 0x80 << (24 - 8 * (len & 3));
    block[15] = (64 + len) * 8;
    state.set(mid);
    compress(state, block);
    if (enoughZeros(state[0], bits)) return { nonce: String(n), hashes };
  }
}

if (typeof self !== "undefined" && typeof self.postMessage === "function" && typeof WorkerGlobalScope !== "undefined") {
  self.onmessage = (e) => {
    const { salt, bits, start = 0, step = 1 } = e.data;
    self.postMessage(findNonce(String(salt), Number(bits), start, step));
  };
} else if (typeof module !== "undefined") {
  // Loaded outside a worker (a test under Node.js): the functions themselves.
  module.exports = { sha256, findNonce };
}
