// The file tools' guard of the CLI's own folder alone, without the SDK or a process:
// which uses of Read, Write, Edit, NotebookEdit, Glob and Grep could reach
// ~/.claude (and so are put to the owner) and which cannot, and the hook that asks
// for every read of an MCP server's resources. Default deny: what the bridge cannot
// follow counts as reaching it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';

import { repoRoot } from './fixtures/harness.mjs';

const { PATH_TOOLS, fileToolReach, fileGuardHooks } = createRequire(import.meta.url)(path.join(repoRoot, 'Resources', 'agent-bridge', 'file-guard.js'));
const { storeFolders } = createRequire(import.meta.url)(path.join(repoRoot, 'Resources', 'agent-bridge', 'store-guard.js'));

// home/.claude/tasks/<session>/1.json; the project holds `notes`, a link to the tasks.
const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'bridge-file-guard-')));
after(() => fs.rmSync(root, { recursive: true, force: true }));
const home = path.join(root, 'home');
const project = path.join(root, 'project');
const tasks = path.join(home, '.claude', 'tasks');
const other = path.join(root, 'other-config');
for (const dir of [path.join(tasks, 's1'), path.join(project, 'src'), other]) fs.mkdirSync(dir, { recursive: true });
fs.writeFileSync(path.join(tasks, 's1', '1.json'), '{}\n');
fs.writeFileSync(path.join(project, 'README'), 'hi\n');
fs.symlinkSync(tasks, path.join(project, 'notes'));

const folders = storeFolders(home, {});
const fill = (v) => (typeof v === 'string' ? v.replaceAll('HOMEDIR', home).replaceAll('PROJECT', project) : v);
const reach = (tool, input, where = {}) =>
  fileToolReach(tool, Object.fromEntries(Object.entries(input).map(([k, v]) => [k, fill(v)])), { cwd: project, home, folders, ...where });

describe("a file tool's use that could reach the CLI's own folder", () => {
  const ASKED = [
    ['Read', { file_path: 'HOMEDIR/.claude/tasks/s1/1.json' }, /leads into/],
    ['Read', { file_path: '~/.claude/settings.json' }, /leads into/],
    ['Read', { file_path: 'HOMEDIR/.claude' }, /leads into/],
    ['Read', { file_path: 'notes/s1/1.json' }, /leads into/],
    ['Read', { file_path: 'PROJECT/notes/s1/1.json' }, /leads into/],
    ['Read', { file_path: 'PROJECT/src/../../home/.claude/tasks/s1/1.json' }, /leads into/],
    ['Read', { file_path: 'PROJECT/notes/../projects/-p/a.jsonl' }, /leads into/],
    ['Read', { file_path: '~other/.claude/x' }, /another user's home folder/],
    ['Read', { file_path: '/proc/self/root/HOMEDIR/.claude/tasks/s1/1.json' }, /cannot follow/],
    ['Read', { file_path: '/dev/fd/3' }, /cannot follow/],
    ['Read', {}, /file_path is not a path/],
    ['Read', { file_path: 7 }, /file_path is not a path/],
    ['Write', { file_path: 'HOMEDIR/.claude/todos/x.json', content: '' }, /leads into/],
    ['Edit', { file_path: '~/.claude/plans/p.md', old_string: 'a', new_string: 'b' }, /leads into/],
    ['NotebookEdit', { notebook_path: 'HOMEDIR/.claude/x.ipynb', new_source: '' }, /leads into/],
    ['Glob', { path: 'HOMEDIR/.claude/tasks', pattern: '**/*.json' }, /leads into/],
    ['Glob', { path: 'HOMEDIR', pattern: '**/*.json' }, /leads into/],
    ['Glob', { pattern: 'HOMEDIR/.claude/*/*/*.json' }, /leads into/],
    ['Glob', { pattern: '~/.claude/**' }, /leads into/],
    ['Glob', { pattern: '../home/.claude/**' }, /leads into/],
    ['Glob', { pattern: 'notes/**' }, /leads into/],
    ['Glob', { path: 'src', pattern: '*/../../notes/*' }, /goes up with \.\./],
    ['Glob', { path: 'PROJECT' }, /pattern is not a text/],
    ['Glob', { path: 7, pattern: '*' }, /path is not a text/],
    ['Grep', { path: 'HOMEDIR/.claude/tasks', pattern: 'TASK' }, /leads into/],
    ['Grep', { path: 'notes', pattern: 'TASK' }, /leads into/],
    ['Grep', { path: '/', pattern: 'TASK' }, /leads into/],
    ['Grep', { path: '..', pattern: 'TASK' }, /leads into/],
    // The CLI trims blanks and line ends off a path before it opens it.
    ['Read', { file_path: ' HOMEDIR/.claude/tasks/s1/1.json' }, /leads into/],
    ['Read', { file_path: '\t~/.claude/tasks/s1/1.json\n' }, /leads into/],
    ['Glob', { path: ' HOMEDIR/.claude/tasks', pattern: '**/*.json' }, /leads into/],
    ['Grep', { path: '\nHOMEDIR/.claude/tasks', pattern: 'TASK' }, /leads into/],
    ['Grep', { path: ' notes', pattern: 'TASK' }, /leads into/],
    ['Grep', { path: '\u00a0HOMEDIR/.claude/tasks', pattern: 'TASK' }, /leads into/],
    // A folder whose name starts with two dots is inside the CLI's.
    ['Read', { file_path: 'HOMEDIR/.claude/..x/1.json' }, /leads into/],
    ['Grep', { path: 'HOMEDIR/.claude/..x', pattern: 'TASK' }, /leads into/],
    // Hostile sizes: each answered, asked, at once.
    ['Read', { file_path: `PROJECT/${'a/'.repeat(50000)}x` }, /longer than any path/],
    ['Read', { file_path: `${'../'.repeat(1300)}HOMEDIR/.claude/x` }, /leads into/],
    ['Glob', { pattern: `${'*'.repeat(100000)}` , path: 'HOMEDIR' }, /longer than any path|leads into/],
    ['Glob', { pattern: `${'*/'.repeat(1000)}..` }, /goes up with \.\./],
  ];
  for (const [tool, input, why] of ASKED) {
    test(`${tool} ${JSON.stringify(input).slice(0, 100)}: asked`, () => {
      assert.match(reach(tool, input) ?? '(not asked)', why);
    });
  }

  test("a folder of the CLI's given by CLAUDE_CONFIG_DIR, under both its names", () => {
    const link = path.join(root, 'config-link');
    fs.symlinkSync(other, link);
    const given = storeFolders(home, { CLAUDE_CONFIG_DIR: link });
    for (const p of [path.join(link, 'tasks', 'x.json'), path.join(other, 'tasks', 'x.json')]) {
      assert.match(fileToolReach('Read', { file_path: p }, { cwd: project, home, folders: given }) ?? '', /leads into/, p);
    }
  });

  const LEFT = [
    ['Read', { file_path: 'PROJECT/README' }],
    ['Read', { file_path: 'README' }],
    ['Read', { file_path: '/etc/hostname' }],
    ['Read', { file_path: 'HOMEDIR/.claude.json.not-the-folder' }],
    ['Write', { file_path: 'PROJECT/src/new.txt', content: 'x' }],
    ['Edit', { file_path: 'src/a.ts', old_string: 'a', new_string: 'b' }],
    ['NotebookEdit', { notebook_path: 'PROJECT/n.ipynb', new_source: '' }],
    ['Glob', { pattern: '**/*.ts' }],
    ['Glob', { path: 'src', pattern: '**/*' }],
    ['Glob', { pattern: 'PROJECT/src/*.ts' }],
    ['Grep', { pattern: 'TASK' }],
    ['Grep', { pattern: 'TASK', path: 'src', glob: '**/*.json' }],
    ['WebFetch', { url: 'file:///HOMEDIR/.claude/tasks/s1/1.json' }],
    ['TaskList', {}],
  ];
  for (const [tool, input] of LEFT) {
    test(`${tool} ${JSON.stringify(input)}: left to the CLI`, () => {
      assert.equal(reach(tool, input), null);
    });
  }
});

describe('the hook', () => {
  const notes = [];
  const { PreToolUse } = fileGuardHooks({ projectDir: project, home, env: {}, note: (line) => notes.push(line) });
  const [entry] = PreToolUse;
  const run = (tool_name, tool_input, cwd = project) => entry.hooks[0]({ hook_event_name: 'PreToolUse', tool_name, tool_input, cwd });

  test('names every tool it guards, and a failure blocks the tool', () => {
    assert.deepEqual(entry.matcher.split('|').sort(), [...Object.keys(PATH_TOOLS), 'ListMcpResourcesTool', 'ReadMcpResourceDirTool', 'ReadMcpResourceTool'].sort());
    assert.equal(entry.onFailure, 'block');
  });

  test('asks for a read of the folder, with a note; twice alike; a shell that moved elsewhere takes names from there', async () => {
    for (let i = 0; i < 2; i++) {
      const out = await run('Read', { file_path: path.join(tasks, 's1', '1.json') });
      assert.equal(out.hookSpecificOutput.permissionDecision, 'ask');
      assert.match(out.hookSpecificOutput.permissionDecisionReason, /^This use of Read could reach Claude Code's own folder/);
    }
    assert.equal(notes.length, 2);
    assert.match(notes[0], /^a use of Read is put to you: /);
    assert.equal((await run('Read', { file_path: 's1/1.json' }, tasks)).hookSpecificOutput.permissionDecision, 'ask');
    assert.deepEqual(await run('Read', { file_path: 'README' }), {});
  });

  test('asks for every use of the MCP resource tools, whatever the input', async () => {
    for (const tool of ['ListMcpResourcesTool', 'ReadMcpResourceTool', 'ReadMcpResourceDirTool']) {
      for (const input of [{}, { server: 'vault', uri: 'secret://token' }, null]) {
        assert.equal((await run(tool, input)).hookSpecificOutput.permissionDecision, 'ask', tool);
      }
    }
  });

  test('a relative CLAUDE_CONFIG_DIR is the folder of that name in the turn\'s folder, where the CLI keeps its store then', async () => {
    const { PreToolUse: [relative] } = fileGuardHooks({ projectDir: project, home, env: { CLAUDE_CONFIG_DIR: 'cfg' }, note: () => {} });
    for (const [tool, input] of [['Grep', { pattern: 'TASK' }], ['Read', { file_path: 'cfg/tasks/s1/1.json' }], ['Glob', { pattern: 'cfg/**' }]]) {
      const out = await relative.hooks[0]({ hook_event_name: 'PreToolUse', tool_name: tool, tool_input: input, cwd: project });
      assert.equal(out.hookSpecificOutput?.permissionDecision, 'ask', tool);
    }
  });

  test('leaves other tools alone, and reads nothing it is not given', async () => {
    assert.deepEqual(await run('Bash', { command: 'ls' }), {});
    assert.deepEqual(await run(undefined, undefined), {});
    assert.deepEqual(await entry.hooks[0](null), {});
  });
});
