// Where a text stops being JSON, found by the bridge's own reading: the parser's
// message quotes the text, and on some Node.js versions names no place.
'use strict';

// Where the text stops being JSON, as " at line L, column C", or "". Never the
// parser's message: that quotes the file, and the reason goes to the chat (a key
// without quotes). Found here, as the message names no place on every Node.js.
function jsonErrorPlace(text) {
  const parsed = text.charCodeAt(0) === 0xfeff ? text.slice(1) : text;
  const at = jsonStopsAt(parsed);
  if (at < 0) return '';
  const before = parsed.slice(0, at).split('\n');
  return ` at line ${before.length}, column ${[...before[before.length - 1]].length + 1}`;
}

// The offset of the first character at which text stops being JSON (its length
// when it is cut short), or -1 when it is JSON. Walked without recursion, so no
// nesting can exhaust the stack.
function jsonStopsAt(text) {
  const n = text.length;
  let i = 0;
  const closers = [];
  const skipSpace = () => {
    while (i < n && ' \t\n\r'.includes(text[i])) i++;
  };
  // Each leaves i after what it read, or at the character where reading stopped.
  const string = () => {
    for (i++; i < n; i++) {
      const c = text.charCodeAt(i);
      if (c === 0x22) {
        i++;
        return true;
      }
      if (c < 0x20) return false;
      if (c !== 0x5c) continue;
      i++;
      if (i < n && '"\\/bfnrt'.includes(text[i])) continue;
      if (text[i] !== 'u') return false;
      for (let k = 0; k < 4; k++) if (!/[0-9a-fA-F]/.test(text[++i] ?? '')) return false;
    }
    return false;
  };
  const word = (w) => {
    for (const c of w) {
      if (text[i] !== c) return false;
      i++;
    }
    return true;
  };
  const digits = () => {
    const from = i;
    while (i < n && text[i] >= '0' && text[i] <= '9') i++;
    return i > from;
  };
  const number = () => {
    if (text[i] === '-') i++;
    if (text[i] === '0') i++;
    else if (!digits()) return false;
    if (text[i] === '.' && (i++, !digits())) return false;
    if (text[i] === 'e' || text[i] === 'E') {
      i++;
      if (text[i] === '+' || text[i] === '-') i++;
      if (!digits()) return false;
    }
    return true;
  };
  let want = 'value';
  for (;;) {
    skipSpace();
    if (want === 'key') {
      if (text[i] !== '"' || !string()) return i;
      skipSpace();
      if (text[i] !== ':') return i;
      i++;
      want = 'value';
    } else if (want === 'value') {
      const c = text[i];
      want = 'after';
      if (c === '{' || c === '[') {
        i++;
        skipSpace();
        if (text[i] === (c === '{' ? '}' : ']')) i++;
        else {
          closers.push(c === '{' ? '}' : ']');
          want = c === '{' ? 'key' : 'value';
        }
      } else if (c === '"') {
        if (!string()) return i;
      } else if (c === 't' || c === 'f' || c === 'n') {
        if (!word(c === 't' ? 'true' : c === 'f' ? 'false' : 'null')) return i;
      } else if (!number()) {
        return i;
      }
    } else if (closers.length === 0) {
      return i < n ? i : -1;
    } else if (text[i] === ',') {
      i++;
      want = closers[closers.length - 1] === '}' ? 'key' : 'value';
    } else if (text[i] === closers[closers.length - 1]) {
      i++;
      closers.pop();
    } else {
      return i;
    }
  }
}

module.exports = { jsonErrorPlace, jsonStopsAt };
