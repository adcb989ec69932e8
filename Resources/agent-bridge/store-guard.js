// The CLI's store (~/.claude: every session's transcript, the folders' memory,
// the files other sessions edited) is out of a turn's shell unless the owner says
// yes. The CLI runs, unasked, shell commands it counts as read-only on the store
// of the current folder (`cat <store>/*.jsonl`), so the bridge reads each shell
// command itself before the CLI decides, and has it put to the owner when the
// command could reach the store: default deny, so a command the bridge cannot
// follow (a variable, a command substitution, a program that takes file names
// from its input) counts as one that could.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const { isInside } = require('./common.js');

// Programs that open files their input or a file names, not their arguments.
const NAMES_FROM_DATA = new Set(['xargs', 'parallel', 'cpio']);
const NAMES_FROM_DATA_OPTION = /^--?[\w-]*files0?-from/;
// Options that make a program follow links in the folders it walks (GNU diff -r
// does unless told not to). Links named
// on the command line (and those a pattern matches) are followed by the check itself.
const FOLLOWS_LINKS = {
  grep: /^-[A-Za-z]*R|^--dereference-recursive$/,
  egrep: /^-[A-Za-z]*R|^--dereference-recursive$/,
  fgrep: /^-[A-Za-z]*R|^--dereference-recursive$/,
  rg: /^-[A-Za-z]*L|^--follow$/,
  find: /^-(L|follow)$/,
  ls: /^-[A-Za-z]*L|^--dereference$/,
  du: /^-[A-Za-z]*L|^--dereference$/,
  tree: /^-[A-Za-z]*l$/,
  tar: /^-?[A-Za-z]*h[A-Za-z]*$|^--dereference$/,
  cp: /^-[A-Za-z]*L|^--dereference$/,
  rsync: /^-[A-Za-z]*[Lk]|^--copy-(dir)?links$/,
  zip: /^-[A-Za-z]*r/,
  diff: /^-[A-Za-z]*r|^--recursive$/,
};
// A pattern may match this many paths, and a walk for links see this many
// entries, before the command counts as one that could reach the store.
const MATCH_LIMIT = 2000;
const WALK_LIMIT = 20000;
// Text inside a word is read as a command too (`sh -c '…'`), this deep.
const NESTING_LIMIT = 4;

// What the guard may spend on one command before it counts as one that could
// reach the store: its text, its longest word (no path the kernel opens is
// longer), and steps (a character read or compared is one, a call to the file
// system FS_STEP). The guard runs in the bridge's event loop before the CLI asks
// anything, so its cost must stay far below what a stop may wait for.
const COMMAND_LIMIT = 16384;
const WORD_LIMIT = 4096;
const STEP_LIMIT = 500_000;
const FS_STEP = 400;

class CannotFollow extends Error {}

// The steps one command may take; past them it counts as one the bridge cannot
// follow. What the file system told is kept for the rest of the command, so a
// name or folder named again costs no call.
class Budget {
  constructor(limit = STEP_LIMIT) {
    this.left = limit;
    this.known = new Map();
  }

  spend(n) {
    this.left -= n;
    if (this.left < 0) throw new CannotFollow('it takes more steps to follow than the bridge spends on one command');
  }

  // What fn() gives for key, asked of the file system once (cost: what one answer takes).
  ask(key, fn, cost = FS_STEP) {
    if (this.known.has(key)) return this.known.get(key);
    this.spend(cost + key.length);
    const value = fn();
    this.known.set(key, value);
    return value;
  }
}

// The folders a turn's shell may not reach unasked: the CLI's configuration
// folder, where it keeps its store, under both the name it is given and its
// real path. The CLI takes a relative CLAUDE_CONFIG_DIR from the folder it runs
// in (cwd), so its store is then inside the turn's folder.
function storeFolders(home, env, cwd) {
  const set = env && typeof env.CLAUDE_CONFIG_DIR === 'string' && env.CLAUDE_CONFIG_DIR !== '' ? env.CLAUDE_CONFIG_DIR : null;
  const given = set === null ? path.join(home, '.claude') : path.resolve(cwd ?? process.cwd(), set);
  const folders = [given];
  try {
    folders.push(fs.realpathSync.native(given));
  } catch {
    // not made yet: the CLI makes it under that name
  }
  return [...new Set(folders)];
}

// Every spelling the shell reader knows, in the order it tries them at each
// character: `first` holds the characters it may start with, `in` says where it
// counts (outside quotes, inside double quotes, or both), `at` is how it starts
// (a sticky pattern), `read` what the reader does once past it. A character no row takes is a letter of the word (a `$` before
// anything else too). What the bridge cannot know the value of throws CannotFollow.
const PLAIN = 'plain';
const DOUBLE = 'double';
const BOTH = 'both';
const cannot = (why) => () => {
  throw new CannotFollow(why);
};
const expands = (r) => {
  throw new CannotFollow(`it expands ${r.spelt().split(/\s/)[0]}`);
};
const SPELLINGS = [
  { name: 'line continuation', first: '\\', in: BOTH, at: /\\\n/y, read: () => {} },
  { name: 'escape', first: '\\', in: PLAIN, at: /\\[^]?/y, read: (r, m) => r.add(m.slice(1)) },
  { name: 'escape in double quotes', first: '\\', in: DOUBLE, at: /\\[$`"\\]/y, read: (r, m) => r.add(m[1]) },
  { name: 'single quotes', first: "'", in: PLAIN, at: /'/y, read: (r) => r.singleQuoted() },
  { name: 'double quotes', first: '"', in: PLAIN, at: /"/y, read: (r) => r.doubleQuoted() },
  { name: '$HOME', first: '$', in: BOTH, at: /\$(?:HOME(?![A-Za-z0-9_])|\{HOME\})/y, read: (r) => r.add(r.home) },
  { name: "$'…'", first: '$', in: PLAIN, at: /\$'/y, read: expands },
  { name: '$"…"', first: '$', in: PLAIN, at: /\$"/y, read: expands },
  { name: '$[…]', first: '$', in: BOTH, at: /\$\[/y, read: expands },
  { name: '$(…)', first: '$', in: BOTH, at: /\$\(/y, read: expands },
  { name: '${…}', first: '$', in: BOTH, at: /\$\{/y, read: expands },
  { name: '$name', first: '$', in: BOTH, at: /\$[A-Za-z0-9_@*#?$!-]/y, read: expands },
  { name: 'backquotes', first: '`', in: BOTH, at: /`/y, read: cannot('it runs a command in backquotes') },
  { name: '~', first: '~', in: PLAIN, at: /~(?=[/:\s|&;()<>]|$)/y, read: (r) => r.add(r.atWordStart() ? r.home : '~') },
  { name: '~user', first: '~', in: PLAIN, at: /~/y, read: (r) => (r.atWordStart() ? cannot("it names another user's home folder")() : r.add('~')) },
  { name: 'process substitution', first: '<>', in: PLAIN, at: /[<>]\(/y, read: cannot('it substitutes a process') },
  { name: 'here-document', first: '<', in: PLAIN, at: /<<(?!<)/y, read: cannot('it reads a here-document') },
  { name: 'extended pattern', first: '(', in: PLAIN, at: /(?<=[?*+@!])\(/y, read: cannot('it uses an extended pattern') },
  { name: 'braces', first: '{', in: PLAIN, at: /\{/y, read: (r) => r.brace() },
  { name: 'blank', first: ' \t', in: PLAIN, at: /[^\S\n]/y, read: (r) => r.end() },
  { name: 'operator', first: '|&;()<>\n', in: PLAIN, at: /[|&;()<>\n]/y, read: (r, m) => r.operator(m) },
  { name: 'pattern character', first: '*?[', in: PLAIN, at: /[*?[]/y, read: (r, m) => r.add(m, true) },
];

// The rows that may start with a character (`first`); any other blank is a blank.
const BY_FIRST = new Map();
for (const s of SPELLINGS) for (const c of s.first) BY_FIRST.set(c, [...(BY_FIRST.get(c) || []), s]);
const BLANK = [SPELLINGS.find((s) => s.name === 'blank')];
const rowsAt = (text, i) => BY_FIRST.get(text[i]) || (/\s/.test(text[i]) ? BLANK : null);

// Splits shell text into words and operators, as a POSIX shell does, with the
// home folder put in for `~` and `$HOME`, by the table above; each character is
// read once. A word is { text, glob }: glob[i] is true where text[i] is an
// unquoted pattern character. Text inside a word (`inner`) may be no command at
// all: a quote it leaves open is taken as a letter.
function shellWords(text, home, inner = false, budget = new Budget()) {
  const tokens = [];
  let word = null;
  let at = 0; // where the spelling being read starts
  let i = 0; // past it
  let mode = PLAIN;
  const r = {
    home,
    spelt: () => text.slice(at, at + 12),
    atWordStart: () => !word || word.text.endsWith('=') || word.text.endsWith(':'),
    add(s, glob = false) {
      if (!word) word = { text: '', glob: [] };
      if (word.text.length + s.length > WORD_LIMIT) throw new CannotFollow(`a word in it is longer than ${WORD_LIMIT} characters`);
      word.text += s;
      for (let k = 0; k < s.length; k++) word.glob.push(glob);
    },
    end() {
      if (word) tokens.push({ word });
      word = null;
    },
    operator(op) {
      r.end();
      tokens.push({ op });
    },
    singleQuoted() {
      const close = text.indexOf("'", i);
      budget.spend((close < 0 ? text.length : close) - i);
      if (close < 0) {
        if (!inner) throw new CannotFollow('a quote is not closed');
        r.add(text.slice(i - 1));
        i = text.length;
        return;
      }
      r.add(text.slice(i, close));
      i = close + 1;
    },
    doubleQuoted() {
      r.add('');
      mode = DOUBLE;
      while (i < text.length && text[i] !== '"') step();
      mode = PLAIN;
      if (i < text.length) i += 1;
      else if (!inner) throw new CannotFollow('a quote is not closed');
    },
    // `{a,b}` and `{1..3}` are expansions; a lone brace is a letter. The look
    // ends at the next brace or blank, so no character is looked at twice.
    brace() {
      for (let k = i; k < text.length; k++) {
        budget.spend(1);
        const c = text[k];
        if (c === '}') {
          const body = text.slice(i, k);
          if (body.includes(',') || body.includes('..')) throw new CannotFollow('it expands braces');
          break;
        }
        if (c === '{' || /\s/.test(c)) break;
      }
      r.add('{');
    },
  };
  // One spelling at i, or a run of letters.
  const step = () => {
    budget.spend(1);
    at = i;
    const rows = rowsAt(text, i);
    if (!rows) {
      let end = i + 1;
      while (end < text.length && !rowsAt(text, end)) end++;
      budget.spend(end - i);
      r.add(text.slice(i, end));
      i = end;
      return;
    }
    for (const s of rows) {
      if (s.in !== BOTH && s.in !== mode) continue;
      s.at.lastIndex = i;
      const m = s.at.exec(text);
      if (!m) continue;
      i += m[0].length;
      s.read(r, m[0]);
      return;
    }
    r.add(text[i]);
    i += 1;
  };
  while (i < text.length) step();
  r.end();
  return tokens;
}

// Every word of the command, and of the commands written inside its words
// (`sh -c '…'`, `find -exec sh -c '…'`): { text, glob, command }, where command
// numbers the simple command the word belongs to. Where a word's text read as
// a command cannot be followed, the note says so of that text, not of the
// command (`sed -n '1,$p'` expands nothing itself).
function allWords(text, home, budget, depth = 0, counter = { n: 0 }) {
  if (depth > NESTING_LIMIT) throw new CannotFollow('it nests commands too deeply');
  const out = [];
  let command = counter.n++;
  const tokens = shellWords(text, home, depth > 0, budget);
  // A word that reads as itself is no command in a word.
  if (depth > 0 && tokens.length === 1 && tokens[0].word && tokens[0].word.text === text) return [];
  for (const token of tokens) {
    if (token.op) {
      command = counter.n++;
      continue;
    }
    out.push({ ...token.word, command });
    if (!/[\s|&;()<>$`'"\\]/.test(token.word.text)) continue;
    try {
      for (const w of allWords(token.word.text, home, budget, depth + 1, counter)) out.push(w);
    } catch (e) {
      if (depth > 0 || !(e instanceof CannotFollow) || budget.left < 0 || !e.message.startsWith('it ')) throw e;
      throw new CannotFollow(`${shortText(token.word.text)} in it, were it run as a command (sh -c), ${e.message.slice(3)}`);
    }
  }
  return out;
}

const shortText = (t) => `'${t.length > 40 ? `${t.slice(0, 40)}…` : t}'`;

// The path `name` leads to from the folder `from`, each link on the way followed
// and each `..` taken from where the link led, as the kernel does; past the first
// part that is not there, taken as written.
function followPath(from, name, budget) {
  budget.spend(name.length);
  let at = name.startsWith('/') ? '/' : realOrGiven(from, budget);
  return budget.ask(`follow\0${at}\0${name}`, () => followFrom(at, name, budget), 0);
}

function followFrom(at, name, budget) {
  let exists = true;
  for (const part of name.split('/')) {
    if (part === '' || part === '.') continue;
    if (part === '..') {
      at = path.dirname(at);
      continue;
    }
    const next = path.join(at, part);
    if (!exists) {
      at = next;
      continue;
    }
    if (next === '/proc/self' || next === '/proc/thread-self') throw new CannotFollow(`it names ${next}, the reading program's own`);
    const real = budget.ask(`real\0${next}`, () => {
      // A name that is not there costs no thrown error.
      try {
        return fs.lstatSync(next, { throwIfNoEntry: false }) ? fs.realpathSync.native(next) : null;
      } catch {
        return null;
      }
    });
    exists = real !== null;
    at = real ?? next;
    // /dev/fd and /dev/stdin lead there too.
    if (isInside(`/proc/${process.pid}`, at)) throw new CannotFollow(`it names ${next}, the reading program's own`);
  }
  return at;
}

function realOrGiven(p, budget) {
  return budget.ask(`real-or-given\0${p}`, () => {
    try {
      return fs.realpathSync.native(p);
    } catch {
      return path.resolve(p);
    }
  });
}

// The entries of a folder one by one, so a folder of any size costs steps, not
// memory; none where it is no folder.
function* entriesOf(dir, budget) {
  budget.spend(FS_STEP);
  let d;
  try {
    d = fs.opendirSync(dir);
  } catch {
    return;
  }
  try {
    for (let e = d.readSync(); e; e = d.readSync()) {
      budget.spend(4);
      yield e;
    }
  } finally {
    d.closeSync();
  }
}

// The paths a name with pattern characters (glob, from offset `start` of the
// word's mask) matches from the folder `from`, each as followPath gives it.
// Hidden entries match too: what the shell leaves out, the check may take in.
function matches(name, glob, start, from, budget) {
  budget.spend(name.length);
  const parts = [];
  let text = '';
  let mask = [];
  for (let i = 0; i <= name.length; i++) {
    if (i === name.length || name[i] === '/') {
      parts.push({ text, mask });
      text = '';
      mask = [];
    } else {
      text += name[i];
      mask.push(glob[start + i]);
    }
  }
  let found = [name.startsWith('/') ? '/' : realOrGiven(from, budget)];
  for (const part of parts) {
    if (part.text === '') continue;
    if (!part.mask.some(Boolean)) {
      found = found.map((dir) => followPath(dir, part.text, budget));
      continue;
    }
    const pattern = patternOf(part);
    const next = [];
    for (const dir of found) {
      for (const e of entriesOf(dir, budget)) {
        if (!globMatches(pattern, e.name, budget)) continue;
        next.push(entryPath(dir, e, budget));
        if (next.length > MATCH_LIMIT) throw new CannotFollow('a pattern in it matches too many paths');
      }
    }
    found = next;
  }
  return found;
}

// Where a folder's entry leads, as followPath gives it; the folder is a real
// path (it was opened), so only a link, or an entry of no known type, needs a call.
function entryPath(dir, e, budget) {
  if (e.isSymbolicLink() || !(e.isFile() || e.isDirectory() || e.isFIFO() || e.isSocket() || e.isCharacterDevice() || e.isBlockDevice())) {
    return followPath(dir, e.name, budget);
  }
  const p = path.join(dir, e.name);
  if (isInside(`/proc/${process.pid}`, p)) throw new CannotFollow(`it names ${p}, the reading program's own`);
  budget.known.set(`dir\0${p}`, e.isDirectory());
  return p;
}

// A pattern that matches at least what the shell's does, as a list of ANY (`?`,
// one character), STAR (`*`, any text) and letters. A bracket (`[]a]`,
// `[[:alpha:]]`, `[!x]`) is taken as any text up to the part's last `]`, and
// case is ignored (`nocaseglob`): the shell's reading of them is not the
// bridge's to redo, and matching more only asks for more.
const ANY = Symbol('?');
const STAR = Symbol('*');

// A character as a case-ignoring regular expression compares it.
function folded(c) {
  const u = c.toUpperCase();
  if (u.length !== 1 || (c.charCodeAt(0) >= 128 && u.charCodeAt(0) < 128)) return c;
  return u;
}

// The same for text: upper case folds plain ASCII letter by letter.
function foldedText(text) {
  if (/^[\x00-\x7f]*$/.test(text)) return text.toUpperCase();
  return Array.from({ length: text.length }, (_, k) => folded(text[k])).join('');
}

function patternOf({ text, mask }) {
  const lastClose = text.lastIndexOf(']');
  const out = [];
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (mask[i] && c === '*') out.push(STAR);
    else if (mask[i] && c === '?') out.push(ANY);
    else if (mask[i] && c === '[' && lastClose > i) {
      out.push(STAR);
      i = lastClose;
    } else out.push(folded(c));
  }
  return out;
}

// Whether the pattern matches the whole name, without going back: the text
// between stars is taken at the first place it fits, which finds a match
// wherever there is one, at most (name × pattern) comparisons, each a step.
function globMatches(pattern, entry, budget) {
  budget.spend(entry.length);
  const name = foldedText(entry);
  const fits = (seg, at) => {
    budget.spend(seg.length);
    for (let k = 0; k < seg.length; k++) if (seg[k] !== ANY && seg[k] !== name[at + k]) return false;
    return true;
  };
  const segs = [[]];
  for (const t of pattern) {
    if (t === STAR) segs.push([]);
    else segs.at(-1).push(t);
  }
  if (segs.length === 1) return name.length === segs[0].length && fits(segs[0], 0);
  const first = segs[0];
  const last = segs.at(-1);
  const end = name.length - last.length;
  if (end < first.length || !fits(first, 0) || !fits(last, end)) return false;
  let at = first.length;
  for (const seg of segs.slice(1, -1)) {
    if (seg.length === 0) continue;
    for (;;) {
      if (at + seg.length > end) return false;
      if (fits(seg, at)) break;
      at += 1;
    }
    at += seg.length;
  }
  return true;
}

// Where in a word a name may start: the word itself, after an `=`, `:` or `,` in
// it, and for an option every tail (`-f/path`, `-fpath`). Offsets, not copies:
// a word of any length costs no more memory than itself.
function* nameStarts(text) {
  if (text !== '') yield 0;
  const option = text.startsWith('-');
  for (let i = 1; i < text.length; i++) {
    if (option || text[i - 1] === '=' || text[i - 1] === ':' || text[i - 1] === ',') yield i;
  }
}

// Does the path lead into a store folder, or hold one?
function reaches(p, folders) {
  return folders.some((f) => isInside(f, p) || isInside(p, f));
}

// Whether the folder holds, at any depth, a link that leads into or above a store folder.
// The walk is bounded by its own count of entries (`walk`), not by the command's steps.
function linkInside(dir, folders, walk, budget = new Budget(Infinity)) {
  const pending = [dir];
  while (pending.length > 0) {
    const d = pending.pop();
    for (const e of entriesOf(d, budget)) {
      if (--walk.left < 0) throw new CannotFollow(`${dir} holds too many files to check for links`);
      const p = path.join(d, e.name);
      if (e.isSymbolicLink()) {
        if (reaches(followPath(d, e.name, budget), folders)) return p;
      } else if (e.isDirectory()) pending.push(p);
    }
  }
  return null;
}

const isDir = (p, budget) => budget.ask(`dir\0${p}`, () => {
  try {
    return fs.statSync(p, { throwIfNoEntry: false })?.isDirectory() ?? false;
  } catch {
    return false;
  }
});

// Why a shell command could reach the CLI's store, or null where it cannot.
// cwds: the folders it may run in; home: the home folder; folders: storeFolders().
// Its cost is bounded: past COMMAND_LIMIT, WORD_LIMIT or STEP_LIMIT the command
// counts as one that could.
function storeReach(command, { cwds, home, folders }) {
  try {
    return reachOf(String(command), cwds, home, folders);
  } catch (e) {
    if (e instanceof CannotFollow) return `${e.message}, which the bridge cannot follow`;
    throw e;
  }
}

function reachOf(command, cwds, home, folders) {
  if (command.length > COMMAND_LIMIT) throw new CannotFollow(`it is longer than ${COMMAND_LIMIT} characters`);
  const budget = new Budget();
  const words = allWords(command, home, budget);
  for (const w of words) {
    const program = path.basename(w.text);
    if (NAMES_FROM_DATA.has(program)) return `${program} opens the files its input names`;
    if (NAMES_FROM_DATA_OPTION.test(w.text)) return `${w.text} opens the files a list names`;
  }
  // Where a relative name may be taken from: the folders it runs in, and every
  // folder the command names before it (`cd`, `git -C`, `tar -C`, …).
  const places = cwds.map((c) => realOrGiven(c, budget));
  const known = new Set(places);
  const reached = (p) => reaches(p, folders);
  for (const place of places) if (reached(place)) return `it runs in ${place}`;
  for (const w of words) {
    const lastGlob = w.glob.lastIndexOf(true);
    for (const start of nameStarts(w.text)) {
      const name = w.text.slice(start);
      const hasGlob = lastGlob >= start;
      const count = places.length;
      for (let k = 0; k < count; k++) {
        const from = places[k];
        // resolved, compared with each store folder, looked up: each a pass over it
        budget.spend(4 * (from.length + name.length));
        if (reached(path.resolve(from, name))) return `${w.text} leads into ${folders[0]}`;
        for (const p of hasGlob ? matches(name, w.glob, start, from, budget) : [followPath(from, name, budget)]) {
          if (reached(p)) return `${w.text} leads into ${folders[0]}`;
          if (!known.has(p) && isDir(p, budget)) {
            known.add(p);
            places.push(p);
          }
        }
      }
    }
  }
  // The shell's folder stack and its last folder are the bridge's to guess no more than a variable.
  const back = words.find((w, i) => (w.text === 'popd' || w.text === 'dirs') ||
    ((w.text === 'cd' || w.text === 'pushd') && words[i + 1]?.command === w.command && /^[-+]\d*$/.test(words[i + 1].text)));
  if (back) throw new CannotFollow(`it goes back to a folder the shell kept (${back.text})`);
  // `cd` alone goes home.
  if (words.some((w, i) => (w.text === 'cd' || w.text === 'pushd') && words[i + 1]?.command !== w.command) && reached(home)) {
    return `cd leads into ${home}`;
  }
  const linkFollowing = followsLinks(words);
  if (linkFollowing) {
    const walk = { left: WALK_LIMIT };
    for (const dir of places) {
      const link = linkInside(dir, folders, walk);
      if (link) return `${linkFollowing} follows links, and ${link} leads into ${folders[0]}`;
    }
  }
  return null;
}

// The first option of the command that makes its program follow links in the
// folders it walks, or null. Per simple command: its programs of FOLLOWS_LINKS,
// each with how often it is named, so a word is tested against each program once.
function followsLinks(words) {
  const programs = new Map();
  for (const w of words) {
    const program = path.basename(w.text);
    if (!Object.hasOwn(FOLLOWS_LINKS, program)) continue;
    if (!programs.has(w.command)) programs.set(w.command, new Map());
    const named = programs.get(w.command);
    named.set(program, (named.get(program) || 0) + 1);
  }
  for (const w of words) {
    for (const [program, times] of programs.get(w.command) || []) {
      // A program's own word is no option of it.
      const others = times - (path.basename(w.text) === program ? 1 : 0);
      if (others > 0 && FOLLOWS_LINKS[program].test(w.text)) return `${program} ${w.text}`;
    }
  }
  return null;
}

// The PreToolUse hook of every turn: a shell command that could reach the store
// is put to the owner, whatever the CLI counts as read-only or the settings allow.
function storeGuardHooks({ projectDir, home, env, note }) {
  const folders = storeFolders(home, env, projectDir);
  const guard = async (input) => {
    const command = input && input.tool_input ? input.tool_input.command : undefined;
    // The shell's folder, which the CLI keeps from one command to the next, and the turn's.
    const cwds = input && typeof input.cwd === 'string' && path.isAbsolute(input.cwd) ? [input.cwd, projectDir] : [projectDir];
    const why = typeof command === 'string' ? storeReach(command, { cwds, home, folders }) : 'it has no command text';
    if (!why) return {};
    note(`a shell command is put to you: ${why}.`);
    return {
      hookSpecificOutput: {
        hookEventName: 'PreToolUse',
        permissionDecision: 'ask',
        permissionDecisionReason: `The command could reach Claude Code's store of sessions (${why}).`,
      },
    };
  };
  // A guard that fails blocks the command.
  return { PreToolUse: [{ matcher: 'Bash', hooks: [guard], onFailure: 'block' }] };
}

module.exports = { storeFolders, storeReach, storeGuardHooks, shellWords, SPELLINGS };
