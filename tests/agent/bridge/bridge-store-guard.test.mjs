// The shell guard of the CLI's store alone, without the SDK or a process: which
// command texts could reach ~/.claude (and so are put to the owner) and which
// cannot. Default deny: what the bridge cannot follow counts as reaching it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';

import { repoRoot } from './fixtures/harness.mjs';

const guardPath = path.join(repoRoot, 'Resources', 'agent-bridge', 'store-guard.js');
const { storeFolders, storeReach, storeGuardHooks, shellWords, SPELLINGS } = createRequire(import.meta.url)(guardPath);

// home/.claude/projects/-p/a.jsonl; the project holds `notes`, a link to that store.
const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'bridge-store-guard-')));
after(() => fs.rmSync(root, { recursive: true, force: true }));
const home = path.join(root, 'home');
const project = path.join(root, 'project');
const store = path.join(home, '.claude', 'projects', '-p');
const plain = path.join(root, 'plain');
for (const dir of [store, path.join(project, 'src'), plain]) fs.mkdirSync(dir, { recursive: true });
fs.writeFileSync(path.join(store, 'a.jsonl'), '{}\n');
fs.writeFileSync(path.join(project, 'README'), 'hi\n');
fs.symlinkSync(store, path.join(project, 'notes'));
fs.symlinkSync(project, path.join(plain, 'project-link'));

const folders = storeFolders(home, {});
const reach = (command, cwds = [project]) => storeReach(command.replaceAll('STORE', store).replaceAll('HOMEDIR', home), { cwds, home, folders });

describe("a shell command that could reach the CLI's store", () => {
  const ASKED = [
    ['cat STORE/*.jsonl', /leads into/],
    ['grep -h password STORE/*.jsonl', /leads into/],
    ['tail -n 3 STORE/a.jsonl', /leads into/],
    ['head -c 1500 STORE/*.jsonl', /leads into/],
    ['cd ~/.claude && cat projects/*/*', /leads into/],
    ['cat ~/.claude/projects/-p/a.jsonl', /leads into/],
    ['cat $HOME/.claude/projects/*/*.jsonl', /leads into/],
    ['cat ${HOME}/.claude/projects/*/*.jsonl', /leads into/],
    ['cat "$HOME"/.claude/projects/-p/a.jsonl', /leads into/],
    ['cat "STORE"/*.jsonl', /leads into/],
    ['cat "HOMEDIR/.cla"ude/projects/-p/*.jsonl', /leads into/],
    ["cat HOMEDIR/.cla''ude/projects/-p/*.jsonl", /leads into/],
    ['cat HOMEDIR/.cla\\ude/projects/-p/*.jsonl', /leads into/],
    ['cat HOMEDIR/.c*/projects/*/*.jsonl', /leads into/],
    ['cat HOMEDIR/.clau?e/projects/-p/[a]*', /leads into/],
    ['cat notes/*.jsonl', /leads into/],
    ['grep -h password n*/*', /leads into/],
    ['cat src/../notes/a.jsonl', /leads into/],
    ['cat notes/../-p/a.jsonl', /leads into/],
    ['cat -- notes', /leads into/],
    ['grep -f STORE/a.jsonl README', /leads into/],
    ['grep -fSTORE/a.jsonl README', /leads into/],
    ['grep --file=STORE/a.jsonl README', /leads into/],
    ['cat<STORE/a.jsonl', /leads into/],
    ['ls ..', /leads into/],
    ['cd .. && cat home/.claude/projects/*/*', /leads into/],
    ['cd', /cd leads into/],
    ['cd - && cat *.jsonl', /goes back to a folder the shell kept \(cd\)/],
    ['popd && cat *.jsonl', /goes back/],
    ['tar -C HOMEDIR -cf - .claude', /leads into/],
    ["sh -c 'cat ~/.claude/projects/*/*'", /leads into/],
    [`find . -exec sh -c "cat notes/a.jsonl" ';'`, /leads into/],
    ["find STORE -name '*.jsonl' -exec cat {} +", /leads into/],
    ['ls | xargs cat', /xargs opens the files its input names/],
    ['ls README | parallel cat', /parallel opens/],
    ['wc --files0-from=list', /opens the files a list names/],
    ['grep -R password .', /grep -R follows links, and .*notes leads into/],
    ['grep -rR password src', /follows links/],
    ['find -L . -name "*.jsonl"', /find -L follows links/],
    ['rg --follow password', /rg --follow follows links/],
    ['cat $X', /it expands \$X, which the bridge cannot follow/],
    ['cat "$(echo STORE)"/a.jsonl', /cannot follow/],
    ['cat `echo x`', /backquotes/],
    ['cat <(ls)', /substitutes a process/],
    ['cat <<EOF\nx\nEOF', /here-document/],
    ['cat {README,notes/a.jsonl}', /expands braces/],
    ['cat ~root/x', /another user's home/],
    ["cat 'README", /quote is not closed/],
    ["cat $'\\x2e'claude", /cannot follow/],
    ['cat @(README|x)', /extended pattern/],
    ['cat [[:alpha:]]otes/a.jsonl', /leads into/],
    ['cat HOMEDIR/[[:punct:]]claude/projects/-p/a.jsonl', /leads into/],
    ['cat []n]otes/a.jsonl', /leads into/],
    ['cat [!]x]otes/a.jsonl', /leads into/],
    ['cat [z-a] notes/a.jsonl', /leads into/],
    ['cat [N]OTES/a.jsonl', /leads into/],
    ["cat $'.'/notes/a.jsonl", /cannot follow/],
    ['cat $"."/notes/a.jsonl', /cannot follow/],
    ['cat $[1]', /cannot follow/],
    ['cat /proc/self/cwd/notes/a.jsonl', /cannot follow/],
    ['cat /proc/thread-self/cwd/notes/a.jsonl', /cannot follow/],
    ['cat /dev/fd/3', /cannot follow/],
    // A folder of the store's whose name starts with two dots is still in it.
    ['cat HOMEDIR/.claude/..x/a.jsonl', /leads into/],
    ['diff -rN . /nonexistent', /diff -rN follows links, and .*notes leads into/],
    ['diff --recursive --new-file src .', /diff --recursive follows links/],
    // A script that would expand something were it run as a command is asked,
    // and the note says it is the script's text, not the command, that would.
    ["sed -n '1,$p' README", /^'1,\$p' in it, were it run as a command \(sh -c\), expands \$p, which the bridge cannot follow$/],
  ];
  for (const [command, why] of ASKED) {
    test(`asked: ${command.replaceAll('\n', '\\n')}`, () => {
      assert.match(reach(command) ?? 'null', why);
    });
  }

  const NOT_ASKED = [
    'git status',
    'git log --oneline -5',
    'ls -la',
    'grep -rn foo .',
    'cat README | head -n 3',
    'find . -name "*.js"',
    "sed -n 's/a$/b/p' README",
    `grep "it's" README`,
    "grep 'a b' README",
    'echo costs $ 5',
    'cat /etc/hostname',
    'cd src && ls',
    'wc -l src/*.c 2>&1',
    'ls [a-z]*.md',
    'cat README 2>/dev/null',
    'diff -u README src/x',
    `grep -c "costs $" README`,
  ];
  for (const command of NOT_ASKED) {
    test(`left to the CLI: ${command}`, () => {
      assert.equal(reach(command), null);
    });
  }

  test('a shell that runs in the store, or in a folder above it, reaches it with any command', () => {
    assert.match(reach('ls', [project, store]), /it runs in/);
    assert.match(reach('git status', [home]), /it runs in/);
  });

  test('a folder named through a link is searched for links where grep -R walks it', () => {
    assert.equal(reach('grep -r password project-link', [plain]), null);
    assert.match(reach('grep -R password project-link', [plain]), /follows links, and .*notes leads into/);
  });

  test("the CLI's configuration folder is the one CLAUDE_CONFIG_DIR names, where it is set", () => {
    const elsewhere = path.join(root, 'claude-config');
    assert.deepEqual(storeFolders(home, { CLAUDE_CONFIG_DIR: elsewhere }), [elsewhere]);
    const guarded = storeFolders(home, { CLAUDE_CONFIG_DIR: elsewhere });
    assert.match(storeReach(`cat ${elsewhere}/projects/x.jsonl`, { cwds: [project], home, folders: guarded }), /leads into/);
    assert.equal(storeReach('cat README', { cwds: [project], home, folders: guarded }), null);
  });

  test('a relative CLAUDE_CONFIG_DIR is taken from the folder the CLI runs in, as the CLI takes it; an empty one is not set', async () => {
    assert.deepEqual(storeFolders(home, { CLAUDE_CONFIG_DIR: 'cfg' }, project), [path.join(project, 'cfg')]);
    assert.deepEqual(storeFolders(home, { CLAUDE_CONFIG_DIR: '~/cfg/' }, project), [path.join(project, '~', 'cfg')]);
    assert.deepEqual(storeFolders(home, { CLAUDE_CONFIG_DIR: '' }, project), [path.join(home, '.claude')]);
    const { PreToolUse: [entry] } = storeGuardHooks({ projectDir: project, home, env: { CLAUDE_CONFIG_DIR: 'cfg' }, note: () => {} });
    const out = await entry.hooks[0]({ tool_name: 'Bash', tool_input: { command: 'grep -r SECRET cfg/tasks' }, cwd: project });
    assert.equal(out.hookSpecificOutput?.permissionDecision, 'ask');
  });
});

// The shell reader's table of spellings, each read as the shell reads it: a
// word's pattern characters are marked ^, an operator is op:<it>; a spelling the
// bridge cannot follow gives its note. inner: text inside a word, which may be
// no command at all.
describe('the shell reader', () => {
  const H = '/h';
  const SPELT = {
    'line continuation': [['ca\\\nt x', ['cat', 'x']], ['"a\\\nb"', ['ab']]],
    'escape': [['cat a\\ b \\* \\$HOME', ['cat', 'a b', '*', '$HOME']], ['a\\', ['a']]],
    'escape in double quotes': [['"\\$HOME \\a \\" \\`"', ['$HOME \\a " `']]],
    'single quotes': [["'$HOME * `x` \"' x", ['$HOME * `x` "', 'x']], ["'a", /^a quote is not closed$/], ["it's", ["it's"], { inner: true }]],
    'double quotes': [['"a b"c "*" ""', ['a bc', '*', '']], ['"a', /^a quote is not closed$/], ['"a', ['a'], { inner: true }]],
    '$HOME': [['$HOME/x ${HOME} "$HOME"', ['/h/x', '/h', '/h']], ['$HOMEX', /^it expands \$HOMEX$/]],
    "$'…'": [["$'\\x2e'", /^it expands \$'\\x2e'$/], ['"$\'x\'"', ["$'x'"]]],
    '$"…"': [['$"x"', /^it expands \$"x"$/], ['"$""', /^a quote is not closed$/]],
    '$[…]': [['$[1]', /^it expands \$\[1\]$/], ['"$[1]"', /^it expands \$\[1\]"$/]],
    '$(…)': [['cat "$(id)"', /^it expands \$\(id\)"$/], ['$((1))', /^it expands \$\(\(1\)\)$/]],
    '${…}': [['${X}', /^it expands \$\{X\}$/]],
    '$name': [['$X', /^it expands \$X$/], ['$1', /expands \$1/], ['"$@"', /expands \$@/], ['echo $ 5 a$ "$"', ['echo', '$', '5', 'a$', '$']]],
    'backquotes': [['`id`', /^it runs a command in backquotes$/], ['"`id`"', /backquotes/]],
    '~': [['~ ~/x a=~/y b:~ b~ "~"', ['/h', '/h/x', 'a=/h/y', 'b:/h', 'b~', '~']]],
    '~user': [['~root/x', /^it names another user's home folder$/], ['a~b', ['a~b']]],
    'process substitution': [['cat <(ls)', /^it substitutes a process$/], ['tee >(ls)', /substitutes/]],
    'here-document': [['cat <<E', /^it reads a here-document$/]],
    'extended pattern': [['ls @(a|b)', /^it uses an extended pattern$/], ['ls *(a)', /extended/], ['ls a!(b)', /extended/]],
    'braces': [['cat {a,b}', /^it expands braces$/], ['cat {1..3}', /braces/], ['find -exec {} + {a b,c}', ['find', '-exec', '{}', '+', '{a', 'b,c}']]],
    'blank': [['a \t b', ['a', 'b']]],
    'operator': [['a|b&&c;(d)>e<f\ng', ['a', 'op:|', 'b', 'op:&', 'op:&', 'c', 'op:;', 'op:(', 'd', 'op:)', 'op:>', 'e', 'op:<', 'f', 'op:\n', 'g']]],
    'pattern character': [['ls *.md ?[a] "*" x\\?', ['ls', '^*.md', '^?^[a]', '*', 'x?']]],
  };
  const shown = (tokens) => tokens.map((t) => (t.op ? `op:${t.op}` : [...t.word.text].map((c, i) => (t.word.glob[i] ? `^${c}` : c)).join('')));
  for (const [name, rows] of Object.entries(SPELT)) {
    for (const [text, expected, { inner = false } = {}] of rows) {
      test(`${name}: ${JSON.stringify(text)}${inner ? ' in a word' : ''}`, () => {
        let got;
        try {
          got = shown(shellWords(text, H, inner));
        } catch (e) {
          got = e.message;
        }
        if (expected instanceof RegExp) assert.match(String(got), expected);
        else assert.deepEqual(got, expected);
      });
    }
  }
  test('every spelling the reader knows has its rows here', () => {
    assert.deepEqual(SPELLINGS.map((s) => s.name).filter((n) => !Object.hasOwn(SPELT, n)), []);
  });
});

// Hostile commands, each read in a child process of its own with a heap of 64
// MiB: the answer, the CPU time the guard took (not the wall clock, which a
// loaded machine stretches) and how far the process's peak memory grew. A guard
// that backtracks or copies without end is killed at the wall bound, far above
// what any answer takes, or dies of its heap: the row fails either way.
describe("the guard's cost", () => {
  const costRoot = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'bridge-store-guard-cost-')));
  after(() => fs.rmSync(costRoot, { recursive: true, force: true }));
  const costHome = path.join(costRoot, 'home');
  const costStore = path.join(costHome, '.claude', 'projects', '-p');
  const work = path.join(costRoot, 'work');
  const long = path.join(work, 'long');
  const names = path.join(work, 'names');
  for (const dir of [costStore, long, names]) fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(work, 'README'), 'hi\n');
  // Folders of long names; in `long` two of them are links to the store.
  for (let k = 0; k < 60; k++) {
    fs.writeFileSync(path.join(long, 'a'.repeat(190 + k)), '');
    fs.writeFileSync(path.join(names, 'a'.repeat(190 + k)), '');
  }
  fs.symlinkSync(costStore, path.join(long, `${'a'.repeat(249)}q`));
  fs.symlinkSync(costStore, path.join(long, `${'a'.repeat(249)}b`));

  const CHILD = `
    const [guardPath, command, cwd, home] = process.argv.slice(1);
    const { storeFolders, storeReach } = require(guardPath);
    const folders = storeFolders(home, {});
    const rss = process.memoryUsage().rss;
    const cpu = process.cpuUsage();
    const why = storeReach(command, { cwds: [cwd], home, folders });
    const used = process.cpuUsage(cpu);
    const grown = process.resourceUsage().maxRSS * 1024 - rss;
    process.stdout.write(JSON.stringify({ why, cpuMs: (used.user + used.system) / 1000, grownMiB: grown / 1048576 }));
  `;
  // Each: what it is, the command, the answer, and the CPU it may take: 100 ms for
  // the commands the bound was set for; the rows that run the guard into its
  // step budget are bounded by that budget, and by 1 s here only so a loaded
  // machine cannot fail them.
  const ROWS = [
    ['20 stars over a folder of long names', `ls long/${'*'.repeat(20)}q`, /leads into/, 100],
    ['*a*a*a*a*a*a*b over 250-letter names', 'ls long/*a*a*a*a*a*a*b', /leads into/, 100],
    ['a 100,000-letter word', `grep -e${'a'.repeat(100000)} README`, /it is longer than 16384 characters/, 100],
    ['100,000 commas', `cat ${','.repeat(100000)}`, /it is longer than 16384 characters/, 100],
    ['a word longer than a path may be', `grep -e${'a'.repeat(5000)} README`, /a word in it is longer than 4096 characters/, 100],
    ['an option as long as a word may be, every tail of it a name', `grep -e${'a'.repeat(4000)} README`, /more steps/, 1000],
    ['2,000 names', `cat${Array.from({ length: 2000 }, (_, k) => ` n${k}`).join('')}`, /more steps/, 1000],
    ['a pattern over a folder of long names, 1,400 times', `ls${' names/**a*'.repeat(1400)}`, /more steps/, 1000],
  ];
  const measure = (command) => {
    const r = spawnSync(process.execPath, ['--max-old-space-size=64', '-e', CHILD, guardPath, command, work, costHome], {
      encoding: 'utf8', timeout: 30000, killSignal: 'SIGKILL', maxBuffer: 1 << 20,
    });
    assert.equal(r.status, 0, `${r.signal ?? ''} ${r.stderr.slice(-2000)}`);
    return JSON.parse(r.stdout);
  };
  for (const [name, command, why, cpuLimitMs] of ROWS) {
    test(`${name}: asked within ${cpuLimitMs} ms of CPU and 64 MiB`, () => {
      // The cost is the same each time; a busy machine only adds to it, so the
      // least of three tries is the one measured.
      const tries = [];
      for (let k = 0; k < 3 && !tries.some((t) => t.cpuMs <= cpuLimitMs); k++) tries.push(measure(command));
      const got = tries.reduce((a, b) => (b.cpuMs < a.cpuMs ? b : a));
      assert.match(got.why ?? 'null', why);
      assert.ok(got.cpuMs <= cpuLimitMs, `${tries.map((t) => t.cpuMs).join(', ')} ms of CPU`);
      assert.ok(tries.every((t) => t.grownMiB <= 64), `${tries.map((t) => t.grownMiB).join(', ')} MiB more`);
    });
  }
});
