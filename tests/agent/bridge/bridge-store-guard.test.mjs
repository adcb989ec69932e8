// The shell guard of the CLI's store alone, without the SDK or a process: which
// command texts could reach ~/.claude (and so are put to the owner) and which
// cannot. Default deny: what the bridge cannot follow counts as reaching it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';

import { repoRoot } from './fixtures/harness.mjs';

const { storeFolders, storeReach } = createRequire(import.meta.url)(path.join(repoRoot, 'Resources', 'agent-bridge', 'store-guard.js'));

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
    ['diff -rN . /nonexistent', /diff -rN follows links, and .*notes leads into/],
    ['diff --recursive --new-file src .', /diff --recursive follows links/],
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
});
