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

const OPERATORS = new Set(['|', '&', ';', '(', ')', '<', '>', '\n']);
const GLOB = new Set(['*', '?', '[']);

class CannotFollow extends Error {}

// The folders a turn's shell may not reach unasked: the CLI's configuration
// folder, where it keeps its store, under both the name it is given and its
// real path.
function storeFolders(home, env) {
  const given = env && typeof env.CLAUDE_CONFIG_DIR === 'string' && path.isAbsolute(env.CLAUDE_CONFIG_DIR)
    ? env.CLAUDE_CONFIG_DIR
    : path.join(home, '.claude');
  const folders = [path.resolve(given)];
  try {
    folders.push(fs.realpathSync.native(given));
  } catch {
    // not made yet: the CLI makes it under that name
  }
  return [...new Set(folders)];
}

// Splits shell text into words and operators, as a POSIX shell does, with the
// home folder put in for `~` and `$HOME`. A word is { text, glob }: glob[i] is
// true where text[i] is an unquoted pattern character. Anything the bridge
// cannot know the value of throws CannotFollow. Text inside a word (`inner`) may
// be no command at all: a quote it leaves open is taken as a letter.
function shellWords(text, home, inner = false) {
  const tokens = [];
  let word = null;
  const start = () => {
    if (!word) word = { text: '', glob: [] };
  };
  const add = (s, glob = false) => {
    start();
    for (const c of s) {
      word.text += c;
      word.glob.push(glob);
    }
  };
  const end = () => {
    if (word) tokens.push({ word });
    word = null;
  };
  // $HOME and ${HOME}; anything else after a `$` is a value we do not know.
  // Outside double quotes `$'…'` and `$"…"` are expansions too.
  const dollar = (i, quoted = false) => {
    const next = text[i + 1];
    if (next === undefined || !(quoted ? /[A-Za-z0-9_{(@*#?$![-]/ : /[A-Za-z0-9_{(@*#?$!'"[-]/).test(next)) {
      add('$');
      return i + 1;
    }
    const m = /^\$(HOME(?![A-Za-z0-9_])|\{HOME\})/.exec(text.slice(i));
    if (!m) throw new CannotFollow(`it expands ${text.slice(i, i + 12).split(/\s/)[0]}`);
    add(home);
    return i + m[0].length;
  };
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (c === '\\') {
      if (text[i + 1] !== '\n') add(text[i + 1] ?? '');
      i += 2;
    } else if (c === "'") {
      const close = text.indexOf("'", i + 1);
      if (close < 0 && inner) {
        add(text.slice(i));
        break;
      }
      if (close < 0) throw new CannotFollow('a quote is not closed');
      add(text.slice(i + 1, close));
      i = close + 1;
    } else if (c === '"') {
      start();
      i += 1;
      for (;;) {
        const d = text[i];
        if (d === undefined && inner) break;
        if (d === undefined) throw new CannotFollow('a quote is not closed');
        if (d === '"') break;
        if (d === '`') throw new CannotFollow('it runs a command in backquotes');
        if (d === '$') {
          i = dollar(i, true);
          continue;
        }
        if (d === '\\' && '$`"\\\n'.includes(text[i + 1] ?? '')) {
          if (text[i + 1] !== '\n') add(text[i + 1]);
          i += 2;
          continue;
        }
        add(d);
        i += 1;
      }
      i += 1;
    } else if (c === '$') {
      i = dollar(i);
    } else if (c === '`') {
      throw new CannotFollow('it runs a command in backquotes');
    } else if (c === '~' && (!word || /[=:]$/.test(word.text))) {
      const m = /^~(?=\/|:|$|[\s|&;()<>])/.exec(text.slice(i));
      if (!m) throw new CannotFollow("it names another user's home folder");
      add(home);
      i += 1;
    } else if (/\s/.test(c) && c !== '\n') {
      end();
      i += 1;
    } else if (OPERATORS.has(c)) {
      end();
      if ((c === '<' || c === '>') && text[i + 1] === '(') throw new CannotFollow('it substitutes a process');
      if (c === '<' && text[i + 1] === '<' && text[i + 2] !== '<') throw new CannotFollow('it reads a here-document');
      if (c === '(' && i > 0 && '?*+@!'.includes(text[i - 1])) throw new CannotFollow('it uses an extended pattern');
      tokens.push({ op: c });
      i += 1;
    } else if (c === '{' && /^\{[^\s{}]*(,|\.\.)[^\s{}]*\}/.test(text.slice(i))) {
      throw new CannotFollow('it expands braces');
    } else {
      add(c, GLOB.has(c));
      i += 1;
    }
  }
  end();
  return tokens;
}

// Every word of the command, and of the commands written inside its words
// (`sh -c '…'`, `find -exec sh -c '…'`): { text, glob, command }, where command
// numbers the simple command the word belongs to.
function allWords(text, home, depth = 0, counter = { n: 0 }) {
  if (depth > NESTING_LIMIT) throw new CannotFollow('it nests commands too deeply');
  const out = [];
  let command = counter.n++;
  const tokens = shellWords(text, home, depth > 0);
  // A word that reads as itself is no command in a word.
  if (depth > 0 && tokens.length === 1 && tokens[0].word && tokens[0].word.text === text) return [];
  for (const token of tokens) {
    if (token.op) {
      command = counter.n++;
      continue;
    }
    out.push({ ...token.word, command });
    if (/[\s|&;()<>$`'"\\]/.test(token.word.text)) out.push(...allWords(token.word.text, home, depth + 1, counter));
  }
  return out;
}

// The path `name` leads to from the folder `from`, each link on the way followed
// and each `..` taken from where the link led, as the kernel does; past the first
// part that is not there, taken as written.
function followPath(from, name) {
  let at = name.startsWith('/') ? '/' : realOrGiven(from);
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
    try {
      at = fs.realpathSync.native(next);
    } catch {
      exists = false;
      at = next;
    }
    // /dev/fd and /dev/stdin lead there too.
    if (isInside(`/proc/${process.pid}`, at)) throw new CannotFollow(`it names ${next}, the reading program's own`);
  }
  return at;
}

function realOrGiven(p) {
  try {
    return fs.realpathSync.native(p);
  } catch {
    return path.resolve(p);
  }
}

// The paths a name with pattern characters matches from the folder `from`, each
// as followPath gives it. Hidden entries match too: what the shell leaves out,
// the check may take in.
function matches(name, glob, from) {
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
      mask.push(glob[i]);
    }
  }
  let found = [name.startsWith('/') ? '/' : realOrGiven(from)];
  for (const part of parts) {
    if (part.text === '') continue;
    if (!part.mask.some(Boolean)) {
      found = found.map((dir) => followPath(dir, part.text));
      continue;
    }
    const re = patternRegExp(part);
    const next = [];
    for (const dir of found) {
      let names = [];
      try {
        names = fs.readdirSync(dir);
      } catch {
        // not a folder: nothing matches there
      }
      for (const entry of names) if (re.test(entry)) next.push(followPath(dir, entry));
      if (next.length > MATCH_LIMIT) throw new CannotFollow('a pattern in it matches too many paths');
    }
    found = next;
  }
  return found;
}

// A pattern as a regular expression that matches at least what the shell's
// does. A bracket (`[]a]`, `[[:alpha:]]`, `[!x]`) is taken as any text up to the
// part's last `]`, and case is ignored (`nocaseglob`): the shell's reading of
// them is not the bridge's to redo, and matching more only asks for more.
function patternRegExp({ text, mask }) {
  let re = '';
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (mask[i] && c === '*') re += '.*';
    else if (mask[i] && c === '?') re += '.';
    else if (mask[i] && c === '[' && text.lastIndexOf(']') > i) {
      re += '.*';
      i = text.lastIndexOf(']');
    } else re += c.replace(/[\\^$.*+?()[\]{}|/]/g, '\\$&');
  }
  return new RegExp(`^${re}$`, 'si');
}

// The strings in a word that may name a path: the word, what follows an `=`, `:`
// or `,` in it, and for an option every tail (`-f/path`, `-fpath`).
function namesIn(word) {
  const out = [{ text: word.text, glob: word.glob }];
  const option = word.text.startsWith('-');
  for (let i = 1; i < word.text.length; i++) {
    if (option || '=:,'.includes(word.text[i - 1])) out.push({ text: word.text.slice(i), glob: word.glob.slice(i) });
  }
  return out.filter((n) => n.text !== '');
}

// Does the path lead into a store folder, or hold one?
function reaches(p, folders) {
  return folders.some((f) => isInside(f, p) || isInside(p, f));
}

// Whether the folder holds, at any depth, a link that leads into or above a store folder.
function linkInside(dir, folders, budget) {
  const pending = [dir];
  while (pending.length > 0) {
    const d = pending.pop();
    let entries = [];
    try {
      entries = fs.readdirSync(d, { withFileTypes: true });
    } catch {
      continue;
    }
    for (const e of entries) {
      if (--budget.left < 0) throw new CannotFollow(`${dir} holds too many files to check for links`);
      const p = path.join(d, e.name);
      if (e.isSymbolicLink()) {
        if (reaches(followPath(d, e.name), folders)) return p;
      } else if (e.isDirectory()) pending.push(p);
    }
  }
  return null;
}

const isDir = (p) => {
  try {
    return fs.statSync(p).isDirectory();
  } catch {
    return false;
  }
};

// Why a shell command could reach the CLI's store, or null where it cannot.
// cwds: the folders it may run in; home: the home folder; folders: storeFolders().
function storeReach(command, { cwds, home, folders }) {
  try {
    return reachOf(String(command), cwds, home, folders);
  } catch (e) {
    if (e instanceof CannotFollow) return `${e.message}, which the bridge cannot follow`;
    throw e;
  }
}

function reachOf(command, cwds, home, folders) {
  const words = allWords(command, home);
  for (const w of words) {
    const program = path.basename(w.text);
    if (NAMES_FROM_DATA.has(program)) return `${program} opens the files its input names`;
    if (NAMES_FROM_DATA_OPTION.test(w.text)) return `${w.text} opens the files a list names`;
  }
  // Where a relative name may be taken from: the folders it runs in, and every
  // folder the command names before it (`cd`, `git -C`, `tar -C`, …).
  const places = cwds.map(realOrGiven);
  const reached = (p) => reaches(p, folders);
  for (const place of places) if (reached(place)) return `it runs in ${place}`;
  for (const w of words) {
    for (const name of namesIn(w)) {
      const hasGlob = name.glob.some(Boolean);
      for (const from of [...places]) {
        if (reached(path.resolve(from, name.text))) return `${w.text} leads into ${folders[0]}`;
        for (const p of hasGlob ? matches(name.text, name.glob, from) : [followPath(from, name.text)]) {
          if (reached(p)) return `${w.text} leads into ${folders[0]}`;
          if (isDir(p) && !places.includes(p)) places.push(p);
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
    const budget = { left: WALK_LIMIT };
    for (const dir of places) {
      const link = linkInside(dir, folders, budget);
      if (link) return `${linkFollowing} follows links, and ${link} leads into ${folders[0]}`;
    }
  }
  return null;
}

// The first option of the command that makes its program follow links in the
// folders it walks, or null.
function followsLinks(words) {
  const programs = new Map();
  for (const w of words) {
    const program = path.basename(w.text);
    if (Object.hasOwn(FOLLOWS_LINKS, program)) programs.set(w.command, [...(programs.get(w.command) || []), w]);
  }
  for (const w of words) {
    for (const p of programs.get(w.command) || []) {
      const program = path.basename(p.text);
      if (p !== w && FOLLOWS_LINKS[program].test(w.text)) return `${program} ${w.text}`;
    }
  }
  return null;
}

// The PreToolUse hook of every turn: a shell command that could reach the store
// is put to the owner, whatever the CLI counts as read-only or the settings allow.
function storeGuardHooks({ projectDir, home, env, note }) {
  const folders = storeFolders(home, env);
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

module.exports = { storeFolders, storeReach, storeGuardHooks };
