// Over the real SDK and CLI: what the bridge must pass on beyond plain text, and
// a CLI that no longer answers a stop.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { describe, test } from 'node:test';

import { START, cleanUpAfterEachTest, makeRealLayout, runRealTurn, sdkMissing, shownText, spawnRealBridge, startTestApi, waitNoProcesses } from './harness.mjs';

const skip = sdkMissing() || false;
let api;
let layout;
cleanUpAfterEachTest();

async function setUp(replies, layoutOptions = {}) {
  api = await startTestApi({ replies });
  layout = makeRealLayout({ api, ...layoutOptions });
}

function cmdline(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
  } catch {
    return '';
  }
}

describe('what reaches the chat', { skip }, () => {
  test('a prompt blocked by a hook gives an error line with its reason', async () => {
    const hook = { type: 'command', command: 'echo "Prompts mentioning the vault are blocked." >&2; exit 2' };
    await setUp([], {
      trusted: true,
      projectFiles: { '.claude/settings.json': JSON.stringify({ hooks: { UserPromptSubmit: [{ hooks: [hook] }] } }) },
    });
    const { exit, lines } = await runRealTurn(layout, { start: { prompt: 'open the vault' } });
    assert.deepEqual(exit, { code: 0, signal: null });
    const errors = lines.filter((l) => l.type === 'error');
    assert.equal(errors.length, 1, JSON.stringify(lines));
    assert.match(errors[0].message, /Prompts mentioning the vault are blocked\./);
    assert.equal(api.requests.length, 0, 'the model was never asked');
  });

  test('a refused reply: the notice follows it on a line of its own, saying it was withdrawn', async () => {
    await setUp([{ text: 'Sure, here is how to', stopReason: 'refusal' }, { text: 'I can help with something else.' }]);
    const { exit, lines } = await runRealTurn(layout);
    assert.deepEqual(exit, { code: 0, signal: null });
    const shown = shownText(lines);
    assert.match(shown, /^Sure, here is how to\n\n[^\n]*safeguards stopped the response[^\n]* The text above was withdrawn\.\n\nI can help with something else\.$/, shown);
  });

  test('after max_tokens the continuation joins the cut text', async () => {
    await setUp([{ text: 'The list goes on and o', stopReason: 'max_tokens' }, { text: 'n to the end.' }]);
    const { exit, lines } = await runRealTurn(layout);
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.equal(shownText(lines), 'The list goes on and on to the end.');
  });

  test("token usage includes a subagent's calls", async () => {
    await setUp([
      { tool: { name: 'Task', input: { description: 'Look around', prompt: 'List the files.', subagent_type: 'general-purpose' } }, usage: { input_tokens: 10, output_tokens: 5 } },
      { text: 'There are no files.', usage: { input_tokens: 1000, output_tokens: 300 } },
      { text: 'Done.', usage: { input_tokens: 20, output_tokens: 6 } },
    ]);
    const { exit, lines } = await runRealTurn(layout);
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.equal(api.requests.length, 3, 'main loop, subagent, main loop');
    assert.deepEqual(lines.filter((l) => l.type === 'token_usage'), [{ type: 'token_usage', inputTokens: 1030, outputTokens: 311 }]);
    assert.equal(shownText(lines), 'Done.');
  });
});

describe('a CLI that does not answer the stop', { skip }, () => {
  test('is killed together with the tool it runs in a process group of its own', async () => {
    await setUp([{ tool: { name: 'Bash', input: { command: 'sleep 40; touch late.txt', description: 'Wait' } } }]);
    const bridge = spawnRealBridge(layout, { answers: [{ allow: true }] });
    bridge.send(START(layout));
    bridge.send({ type: 'end_conversation' });
    const tool = await bridge.waitUntil('the tool running', () => layout.processes().find((pid) => cmdline(pid).startsWith('sleep\u000040')));
    const cli = layout.processes().find((pid) => {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === bridge.child.pid;
    });
    assert.ok(cli, 'the CLI is the bridge\'s child');
    // Hung: it takes no more signals but SIGKILL, and answers nothing.
    process.kill(cli, 'SIGSTOP');
    bridge.send({ type: 'stop' });
    assert.deepEqual(await bridge.finished(), { code: 0, signal: null });
    assert.deepEqual(await waitNoProcesses(layout), [], `tool ${tool} and CLI ${cli} are gone`);
    assert.ok(!fs.existsSync(layout.file('late.txt')));
  });
});
