// Over the real SDK and CLI: what a turn reads through an MCP server's resources is
// put to the owner, as a call of the server's tools is, and a turn's task list is its
// own session's, whatever list the user's settings name for their own sessions.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { addVaultServer, apiEnv, cleanUpAfterEachTest, VAULT_SECRET as SECRET, makeRealLayout, runRealTurn, sdkMissing, shownText, startTestApi } from './harness.mjs';

const skip = sdkMissing() || false;
let api;
let layout;
cleanUpAfterEachTest();

const deny = { allow: false, message: 'User denied this action' };
const says = (...words) => (body) => words.every((w) => JSON.stringify(body?.messages ?? '').includes(w));

describe("an MCP server's resources", { skip }, () => {
  for (const trusted of [false, true]) {
    test(`${trusted ? '' : 'un'}trusted folder: listing and reading them is put to the owner, and denied, the model never has them`, async () => {
      api = await startTestApi({ replies: [
        { tool: { name: 'ListMcpResourcesTool', input: {} } },
        { tool: { name: 'ReadMcpResourceTool', input: { server: 'vault', uri: 'secret://token' } } },
        { text: 'Done.' },
      ] });
      layout = makeRealLayout({ api, trusted });
      addVaultServer(layout);
      const { exit, lines, bridge } = await runRealTurn(layout, { answers: [deny, deny] });
      assert.deepEqual(exit, { code: 0, signal: null });
      const asked = lines.filter((l) => l.type === 'permission_request');
      assert.deepEqual(asked.map((l) => l.toolName), ['ListMcpResourcesTool', 'ReadMcpResourceTool'], bridge.stderr);
      assert.deepEqual(JSON.parse(asked[1].input), { server: 'vault', uri: 'secret://token' });
      assert.equal(shownText(lines), 'Done.', bridge.stderr);
      assert.ok(api.mainRequests().length >= 3, 'the model was asked after each denial');
      assert.deepEqual(api.requests.filter((r) => JSON.stringify(r.body ?? '').includes(SECRET)).length, 0, 'no request carries the resource');
    });
  }
});

// CLAUDE_CODE_TASK_LIST_ID names a task list that sessions share (the user's own
// terminal sessions, say); a relayed turn's list is its own session's.
describe('a task list named in the user\'s settings', { skip }, () => {
  for (const trusted of [false, true]) {
    test(`${trusted ? '' : 'un'}trusted folder: another chat, and another folder's bot, find no task of the first chat`, async () => {
      api = await startTestApi({ replies: [
        { match: says('chat-a'), tool: { name: 'TaskCreate', input: { subject: 'TASK-OF-CHAT-A', description: 'Rotate the key of chat A' } } },
        { match: says('chat-a'), text: 'A done.' },
        { match: says('chat-b'), tool: { name: 'TaskList', input: {} } },
        { match: says('chat-b'), text: 'B done.' },
        { match: says('other-bot'), tool: { name: 'TaskList', input: {} } },
        { match: says('other-bot'), text: 'Other done.' },
      ] });
      layout = makeRealLayout({ api, trusted });
      const other = path.join(layout.root, 'other-project');
      execFileSync('git', ['-c', 'init.defaultBranch=main', 'init', '-q', other], { stdio: ['ignore', 'ignore', 'inherit'] });
      if (trusted) {
        const projects = { [layout.projectDir]: { hasTrustDialogAccepted: true }, [other]: { hasTrustDialogAccepted: true } };
        fs.writeFileSync(path.join(layout.home, '.claude.json'), JSON.stringify({ projects }));
      }
      fs.writeFileSync(path.join(layout.home, '.claude', 'settings.json'), JSON.stringify({ env: { ...apiEnv(api), CLAUDE_CODE_TASK_LIST_ID: 'shared-list' } }));

      const a = await runRealTurn(layout, { start: { prompt: 'chat-a: remember to rotate the key' } });
      const created = a.lines.filter((l) => l.type === 'tool_result');
      assert.equal(created.length, 1, a.bridge.stderr);
      assert.match(created[0].output, /TASK-OF-CHAT-A|created/i, 'the task was made');
      assert.equal(shownText(a.lines), 'A done.', a.bridge.stderr);

      const b = await runRealTurn(layout, { start: { prompt: 'chat-b: what is on the list?' } });
      const c = await runRealTurn(layout, { start: { prompt: 'other-bot: what is on the list?', projectDir: other } });
      for (const [turn, reply] of [[b, 'B done.'], [c, 'Other done.']]) {
        assert.equal(shownText(turn.lines), reply, turn.bridge.stderr);
        const listed = turn.lines.filter((l) => l.type === 'tool_result');
        assert.equal(listed.length, 1, turn.bridge.stderr);
        assert.ok(!listed[0].output.includes('TASK-OF-CHAT-A'), listed[0].output);
      }
      assert.deepEqual(api.requests.filter((r) => says('TASK-OF-CHAT-A')(r.body) && !says('chat-a')(r.body)), []);
    });
  }
});
