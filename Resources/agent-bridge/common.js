// Small helpers every part of the bridge uses.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function errorText(e) {
  if (e && typeof e.message === 'string' && e.message) return e.message;
  return String(e || 'Unknown error');
}

function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Settles with the promise, or with `fallback` after ms; never rejects.
function within(promiseOrFn, ms, fallback) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(fallback), ms);
    let p;
    try {
      p = Promise.resolve(typeof promiseOrFn === 'function' ? promiseOrFn() : promiseOrFn);
    } catch {
      p = Promise.resolve(fallback);
    }
    p.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      () => {
        clearTimeout(timer);
        resolve(fallback);
      },
    );
  });
}

// One line of stdin: undefined when blank (skipped), null when it is not JSON,
// else its value. A JSON null line stays a line: it is no message.
function lineValue(line) {
  const text = line.trim();
  if (text === '') return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

// Whether a member of `value` at any depth, in an object (not a list), passes
// test(key, inner). Walked without recursion, so no nesting can exhaust the stack.
function someMember(value, test) {
  const pending = [value];
  while (pending.length > 0) {
    const v = pending.pop();
    if (v === null || typeof v !== 'object') continue;
    for (const [key, inner] of Object.entries(v)) {
      if (!Array.isArray(v) && test(key, inner)) return true;
      pending.push(inner);
    }
  }
  return false;
}

function isDirectory(dir) {
  try {
    return fs.statSync(dir).isDirectory();
  } catch {
    return false;
  }
}

// Is p the folder dir or inside it? A name of dir's that starts with two dots
// (`..x`) is inside it.
function isInside(dir, p) {
  const rel = path.relative(dir, p);
  return rel === '' || (rel !== '..' && !rel.startsWith(`..${path.sep}`) && !path.isAbsolute(rel));
}

module.exports = { isObject, errorText, delay, within, isDirectory, isInside, lineValue, someMember };
