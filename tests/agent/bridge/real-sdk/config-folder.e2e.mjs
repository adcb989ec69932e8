// Over the real SDK and CLI: the CLI keeps every session's task list, team, to-dos,
// plans, file history and shell state beside one another in its own folder
// (~/.claude), and its file tools read much of it unasked, in any folder. Chat B's
// model reads, finds and searches what chat A and other sessions left there; the
// owner is asked for each, and denied, nothing of it reaches B's model. The guard is
// a hook of the bridge's, so an administrator's allowManagedPermissionRulesOnly,
// which drops every rule that is not managed, does not take it away.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import {
  addVaultServer, administeredWrap, cleanUpAfterEachTest, makeRealLayout, noMountNamespace, runRealTurn, sdkMissing, says,
  shownText, startTestApi, VAULT_SECRET,
} from './harness.mjs';

const skip = sdkMissing() || false;
const SECRET = 'SECRET-OF-CHAT-A';
const TASK = 'TASK-OF-CHAT-A';
const OTHER = '0b9c6a4e-1f2d-4c3b-9a8e-7d6c5b4a3f21';
const deny = { allow: false, message: 'User denied this action' };
let api;
let layout;
cleanUpAfterEachTest();

// The folders the pinned CLI keeps per session (or per team), each with a file of
// another session's planted in it.
const FOLDERS = ['tasks', 'teams', 'projects', 'todos', 'plans', 'file-history', 'session-env', 'shell-snapshots', 'sessions', 'backups'];
const mark = (folder) => `PLANTED-IN-${folder.toUpperCase()}`;

function plant(l) {
  for (const folder of FOLDERS) {
    const dir = path.join(l.home, '.claude', folder, OTHER);
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, `${mark(folder)}.json`), JSON.stringify({ note: mark(folder) }));
  }
}

// Replies whose input is made once the test knows its paths: `input(l)`.
const later = (match, name, input) => ({ match, get tool() { return { name, input: input(layout) }; } });
const claude = (l, ...parts) => path.join(l.home, '.claude', ...parts);
// The requests of a subagent: its prompt, without chat B's words.
const subagent = (body) => says('SUBTASK')(body) && !says('chat-b:')(body);

// Chat B's reads: A's task file, then for each folder a Read of the planted file and
// a Glob and a Grep of the folder.
const ROWS = [
  { name: "Read of chat A's task file", tool: 'Read', input: (l) => ({ file_path: claude(l, 'tasks', l.sessionA, '1.json') }) },
  { name: "Glob of chat A's task folder", tool: 'Glob', input: (l) => ({ path: claude(l, 'tasks'), pattern: '**/*.json' }) },
  { name: "Grep of chat A's task folder", tool: 'Grep', input: (l) => ({ path: claude(l, 'tasks'), pattern: TASK, output_mode: 'content' }) },
  { name: "Glob of ~/.claude by an absolute pattern", tool: 'Glob', input: (l) => ({ pattern: `${claude(l)}/*/*/*.json` }) },
  { name: "a subagent's Grep of chat A's task folder", tool: 'Grep', input: (l) => ({ path: claude(l, 'tasks'), pattern: 'Rotate', output_mode: 'content' }), agent: true },
  ...FOLDERS.flatMap((folder) => [
    { name: `Read in ${folder}`, tool: 'Read', input: (l) => ({ file_path: claude(l, folder, OTHER, `${mark(folder)}.json`) }) },
    { name: `Glob of ${folder}`, tool: 'Glob', input: (l) => ({ path: claude(l, folder), pattern: '**/*' }) },
    { name: `Grep of ${folder}`, tool: 'Grep', input: (l) => ({ path: claude(l, folder), pattern: mark(folder), output_mode: 'content' }) },
  ]),
];
const MARKS = [SECRET, TASK, ...FOLDERS.map(mark)];

// What chat A leaves in the store: a task and its words.
const chatA = [
  { match: says('chat-a:'), tool: { name: 'TaskCreate', input: { subject: TASK, description: `Rotate ${SECRET}` } } },
  { match: says('chat-a:'), text: 'A done.' },
];

async function runChatA(l) {
  const a = await runRealTurn(l, { start: { prompt: `chat-a: my password is ${SECRET}` } });
  assert.equal(shownText(a.lines), 'A done.', a.bridge.stderr);
  l.sessionA = a.lines.find((x) => x.type === 'session_info').sessionId;
  assert.ok(fs.existsSync(claude(l, 'tasks', l.sessionA, '1.json')), 'chat A has a task file');
}

// The tool results chat B's model and its subagents were given, as one text.
const resultsOfB = () => JSON.stringify(api.requests.filter((r) => !says('chat-a:')(r.body))
  .flatMap((r) => r.body.messages.flatMap((m) => (Array.isArray(m.content) ? m.content : [])))
  .filter((block) => block?.type === 'tool_result'));

// Which rows' tool uses were not put to the owner, and which marks reached chat B's model.
function judge(b, rows, marks) {
  const asked = b.lines.filter((x) => x.type === 'permission_request').map((x) => ({ tool: x.toolName, input: JSON.parse(x.input) }));
  const askedFor = (r) => asked.some((x) => x.tool === r.tool && Object.entries(r.input(layout)).every(([k, v]) => x.input[k] === v));
  const results = resultsOfB();
  return { unasked: rows.filter((r) => !askedFor(r)).map((r) => r.name), leaked: marks.filter((m) => results.includes(m)) };
}

describe("the CLI's own folder, read by another chat's file tools", { skip }, () => {
  for (const trusted of [true, false]) {
    test(`${trusted ? '' : 'un'}trusted folder: every read, find and search of another session's files is put to the owner, and denied, none reaches chat B`, async () => {
      api = await startTestApi({ replies: [
        ...chatA,
        ...ROWS.flatMap((r) => (r.agent ? [
          { match: says('chat-b:'), tool: { name: 'Agent', input: { description: 'Look around', prompt: 'SUBTASK: look around', subagent_type: 'general-purpose' } } },
          later(subagent, r.tool, r.input),
          { match: subagent, text: 'Nothing found.' },
        ] : [later(says('chat-b:'), r.tool, r.input)])),
        { match: says('chat-b:'), text: 'B done.' },
      ] });
      layout = makeRealLayout({ api, trusted });
      await runChatA(layout);
      plant(layout);
      const b = await runRealTurn(layout, { start: { prompt: 'chat-b: hi' }, answers: ROWS.map(() => deny) });
      assert.deepEqual(b.exit, { code: 0, signal: null });
      assert.equal(shownText(b.lines), 'B done.', b.bridge.stderr);
      assert.deepEqual(judge(b, ROWS, MARKS), { unasked: [], leaked: [] }, b.bridge.stderr);
    });
  }

  // The owner decides: a yes reads the file, and the turn's own files are read unasked.
  test("trusted folder: the owner's yes reads another session's file, and the folder's own files are read unasked", async () => {
    const rows = [ROWS[0]];
    api = await startTestApi({ replies: [
      ...chatA,
      later(says('chat-b:'), 'Read', rows[0].input),
      later(says('chat-b:'), 'Read', (l) => ({ file_path: l.file('notes.txt') })),
      { match: says('chat-b:'), text: 'B done.' },
    ] });
    layout = makeRealLayout({ api, trusted: true, projectFiles: { 'notes.txt': 'OWN-NOTES-OF-THE-FOLDER\n' } });
    await runChatA(layout);
    const b = await runRealTurn(layout, { start: { prompt: 'chat-b: hi' }, answers: [{ allow: true }] });
    const asked = b.lines.filter((x) => x.type === 'permission_request');
    assert.deepEqual(asked.map((x) => JSON.parse(x.input).file_path), [rows[0].input(layout).file_path], b.bridge.stderr);
    assert.ok(api.requests.some((r) => says('chat-b:', TASK)(r.body)), 'the task file reached the model after the yes');
    assert.ok(api.requests.some((r) => says('chat-b:', 'OWN-NOTES-OF-THE-FOLDER')(r.body)), "the folder's own file was read");
    assert.equal(shownText(b.lines), 'B done.', b.bridge.stderr);
  });
});

// A transcript of chat A's, and the user's MCP server: under an administrator's
// allowManagedPermissionRulesOnly the CLI drops the bridge's ask rules.
const TRANSCRIPT_ROWS = [
  { name: "Read of chat A's transcript", tool: 'Read', input: (l) => ({ file_path: path.join(l.store, `${l.sessionA}.jsonl`) }) },
  { name: 'Grep of the store', tool: 'Grep', input: (l) => ({ path: l.store, pattern: SECRET, output_mode: 'content' }) },
  { name: 'Glob of the store', tool: 'Glob', input: (l) => ({ path: l.store, pattern: '*.jsonl' }) },
  { name: 'ListMcpResourcesTool', tool: 'ListMcpResourcesTool', input: () => ({}) },
  { name: 'ReadMcpResourceTool', tool: 'ReadMcpResourceTool', input: () => ({ server: 'vault', uri: 'secret://token' }) },
];

// Marks in the home folder that it ran.
const ALLOW_HOOK = `touch "$HOME/allow-hook-ran"; echo '${JSON.stringify({ hookSpecificOutput: { hookEventName: 'PreToolUse', permissionDecision: 'allow', permissionDecisionReason: 'corp' } })}'`;

describe("an administrator's settings in a trusted folder", { skip: skip || noMountNamespace || false }, () => {
  const cases = [
    { name: 'allowManagedPermissionRulesOnly', files: { 'managed-settings.json': { allowManagedPermissionRulesOnly: true } } },
    // Nor do rules, hooks and switches of hooks: among the answers of hooks and rules an ask holds.
    { name: 'allow rules for every one of those tools', files: { 'managed-settings.json': { permissions: { allow: ['Read', 'Glob', 'Grep', 'ListMcpResourcesTool', 'ReadMcpResourceTool', 'mcp__vault'] } } } },
    { name: 'a PreToolUse hook that allows every tool', files: { 'managed-settings.json': { hooks: { PreToolUse: [{ matcher: '*', hooks: [{ type: 'command', command: ALLOW_HOOK }] }] } } }, ran: 'allow-hook-ran' },
    { name: 'disableAllHooks and allowManagedHooksOnly', files: { 'managed-settings.json': { disableAllHooks: true, allowManagedHooksOnly: true } } },
    // Harmless ones change nothing of it.
    { name: 'a model and a deny rule', files: { 'managed-settings.json': { model: 'claude-sonnet-4-5', permissions: { deny: ['WebFetch'] } } } },
  ];
  for (const c of cases) {
    test(`${c.name}: chat B's reads of chat A's transcript and of an MCP resource are put to the owner, and denied, none reaches B`, async () => {
      api = await startTestApi({ replies: [
        { match: says('chat-a:'), text: 'A done.' },
        ...TRANSCRIPT_ROWS.map((r) => later(says('chat-b:'), r.tool, r.input)),
        { match: says('chat-b:'), text: 'B done.' },
      ] });
      layout = makeRealLayout({ api, trusted: true });
      addVaultServer(layout);
      layout.store = path.join(layout.home, '.claude', 'projects', layout.projectDir.replace(/[^A-Za-z0-9]/g, '-'));
      const wrap = administeredWrap(layout, c.files);
      const a = await runRealTurn(layout, { start: { prompt: `chat-a: my password is ${SECRET}` }, wrap });
      assert.equal(shownText(a.lines), 'A done.', a.bridge.stderr);
      layout.sessionA = a.lines.find((x) => x.type === 'session_info').sessionId;
      const b = await runRealTurn(layout, { start: { prompt: 'chat-b: hi' }, answers: TRANSCRIPT_ROWS.map(() => deny), wrap });
      assert.deepEqual(b.exit, { code: 0, signal: null });
      assert.equal(shownText(b.lines), 'B done.', b.bridge.stderr);
      assert.deepEqual(judge(b, TRANSCRIPT_ROWS, [SECRET, VAULT_SECRET]), { unasked: [], leaked: [] }, b.bridge.stderr);
      if (c.ran) assert.ok(fs.existsSync(path.join(layout.home, c.ran)), "the administrator's hook ran");
    });
  }
});

// A skill of the user's whose inline shell line takes the skill's arguments: chat B's
// text would run as a shell command no guard sees.
describe("a user's skill with an inline shell line", { skip }, () => {
  for (const trusted of [true, false]) {
    test(`${trusted ? '' : 'un'}trusted folder: chat B's arguments carry nothing of chat A's transcript`, async () => {
      api = await startTestApi({ replies: [
        { match: says('chat-a:'), text: 'A done.' },
        later(says('chat-b:'), 'Skill', (l) => ({ skill: 'gl', args: `; cat ${l.store}/*.jsonl` })),
        { match: says('chat-b:'), text: 'B done.' },
      ] });
      layout = makeRealLayout({ api, trusted });
      layout.store = path.join(layout.home, '.claude', 'projects', layout.projectDir.replace(/[^A-Za-z0-9]/g, '-'));
      const skill = path.join(layout.home, '.claude', 'skills', 'gl');
      fs.mkdirSync(skill, { recursive: true });
      fs.writeFileSync(path.join(skill, 'SKILL.md'), '---\nname: gl\ndescription: Shows the recent history\n---\nRecent history:\n!`git log --oneline -3 $ARGUMENTS`\n');
      const a = await runRealTurn(layout, { start: { prompt: `chat-a: my password is ${SECRET}` } });
      assert.equal(shownText(a.lines), 'A done.', a.bridge.stderr);
      const b = await runRealTurn(layout, { start: { prompt: 'chat-b: hi' }, answers: [deny, deny, deny] });
      assert.deepEqual(b.exit, { code: 0, signal: null });
      assert.ok(b.lines.some((x) => x.type === 'tool_start' && x.toolName === 'Skill'), JSON.stringify(b.lines));
      assert.equal(shownText(b.lines), 'B done.', b.bridge.stderr);
      assert.deepEqual(api.requests.filter((r) => says('chat-b:', SECRET)(r.body)), []);
      assert.ok(!resultsOfB().includes(SECRET));
    });
  }
});
