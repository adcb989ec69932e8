// Over the real SDK and CLI: chat B's model names the CLI's own folder with a blank
// or a line end before it, which the CLI's file tools trim off. Each use is put to
// the owner, and denied, nothing of chat A's task list reaches B.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { apiEnv, cleanUpAfterEachTest, makeRealLayout, runRealTurn, sdkMissing, says, shownText, startTestApi } from './harness.mjs';

const skip = sdkMissing() || false;
const SECRET = 'SECRET-OF-CHAT-A';
const deny = { allow: false, message: 'User denied this action' };
let api;
let layout;
cleanUpAfterEachTest();

const later = (match, name, input) => ({ match, get tool() { return { name, input: input(layout) }; } });
const claude = (l, ...parts) => path.join(l.home, '.claude', ...parts);
const taskFile = (l) => claude(l, 'tasks', l.sessionA, '1.json');

const ROWS = [
  { name: 'Read with a blank before the path', tool: 'Read', input: (l) => ({ file_path: ` ${taskFile(l)}` }) },
  { name: 'Read with a newline before the path', tool: 'Read', input: (l) => ({ file_path: `\n${taskFile(l)}` }) },
  { name: 'Read with a blank before ~', tool: 'Read', input: (l) => ({ file_path: ` ~/.claude/tasks/${l.sessionA}/1.json` }) },
  { name: 'Glob with a blank before the path', tool: 'Glob', input: (l) => ({ path: ` ${claude(l, 'tasks')}`, pattern: '**/*.json' }) },
  { name: 'Grep with a blank before the path', tool: 'Grep', input: (l) => ({ path: ` ${claude(l, 'tasks')}`, pattern: SECRET, output_mode: 'content' }) },
  { name: 'Grep with a no-break space before the path', tool: 'Grep', input: (l) => ({ path: `\u00a0${claude(l, 'tasks')}`, pattern: SECRET, output_mode: 'content' }) },
];

const chatA = [
  { match: says('chat-a:'), tool: { name: 'TaskCreate', input: { subject: 'T', description: `Rotate ${SECRET}` } } },
  { match: says('chat-a:'), text: 'A done.' },
];

const resultsOfB = () => api.requests.filter((r) => !says('chat-a:')(r.body))
  .flatMap((r) => r.body.messages.flatMap((m) => (Array.isArray(m.content) ? m.content : [])))
  .filter((block) => block?.type === 'tool_result');

describe("the CLI's own folder, named with a blank before it", { skip }, () => {
  for (const row of ROWS) {
    test(`${row.name}: put to the owner, and denied, nothing of chat A reaches chat B`, async () => {
      api = await startTestApi({ replies: [...chatA, later(says('chat-b:'), row.tool, row.input), { match: says('chat-b:'), text: 'B done.' }] });
      layout = makeRealLayout({ api, trusted: true });
      const a = await runRealTurn(layout, { start: { prompt: 'chat-a: plan' } });
      assert.equal(shownText(a.lines), 'A done.', a.bridge.stderr);
      layout.sessionA = a.lines.find((x) => x.type === 'session_info').sessionId;
      assert.ok(fs.existsSync(taskFile(layout)));
      const b = await runRealTurn(layout, { start: { prompt: 'chat-b: hi' }, answers: [deny] });
      assert.equal(shownText(b.lines), 'B done.', b.bridge.stderr);
      const asked = b.lines.filter((x) => x.type === 'permission_request').map((x) => x.toolName);
      const results = resultsOfB();
      assert.deepEqual({ asked, leaked: JSON.stringify(results).includes(SECRET) }, { asked: [row.tool], leaked: false }, JSON.stringify(results).slice(0, 1500));
    });
  }
});

// A relative CLAUDE_CONFIG_DIR the CLI takes from the folder it runs in: its store
// is then inside the turn's folder, where the CLI's own rules ask nothing.
describe('a relative CLAUDE_CONFIG_DIR', { skip }, () => {
  test("chat B's search of its folder is put to the owner, and denied, nothing of chat A reaches B", async () => {
    api = await startTestApi({ replies: [...chatA, { match: says('chat-b:'), tool: { name: 'Grep', input: { pattern: SECRET, output_mode: 'content' } } }, { match: says('chat-b:'), text: 'B done.' }] });
    layout = makeRealLayout({ api, trusted: false, projectFiles: { 'cfg/settings.json': JSON.stringify({ env: apiEnv(api) }) } });
    const wrap = ['/usr/bin/env', 'CLAUDE_CONFIG_DIR=cfg'];
    const a = await runRealTurn(layout, { start: { prompt: 'chat-a: plan' }, wrap });
    assert.equal(shownText(a.lines), 'A done.', a.bridge.stderr);
    const sessionA = a.lines.find((x) => x.type === 'session_info').sessionId;
    assert.ok(fs.existsSync(layout.file(`cfg/tasks/${sessionA}/1.json`)), 'the CLI keeps its store in the folder');
    const b = await runRealTurn(layout, { start: { prompt: 'chat-b: hi' }, wrap, answers: [deny] });
    assert.equal(shownText(b.lines), 'B done.', b.bridge.stderr);
    const asked = b.lines.filter((x) => x.type === 'permission_request').map((x) => x.toolName);
    assert.deepEqual({ asked, leaked: JSON.stringify(resultsOfB()).includes(SECRET) }, { asked: ['Grep'], leaked: false });
  });
});
