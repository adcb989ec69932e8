// Whole turns of the real bridge over the real SDK and CLI, offline: the CLI
// talks to a loopback stand-in of the Messages API scripted per test.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { describe, test } from 'node:test';

import { START, cleanUpAfterEachTest, makeRealLayout, runRealTurn, sdkMissing, shownText, spawnRealBridge, startTestApi, waitNoProcesses } from './harness.mjs';

const skip = sdkMissing() || false;
let api;
let layout;
cleanUpAfterEachTest();

async function setUp(replies) {
  api = await startTestApi({ replies });
  layout = makeRealLayout({ api });
}

/** What the model was told about the tool call's outcome, from the request after it. */
function toolResultSent(request) {
  const blocks = request.body.messages.flatMap((m) => (Array.isArray(m.content) ? m.content : []));
  const result = blocks.filter((b) => b.type === 'tool_result').at(-1);
  return { isError: result?.is_error === true, text: JSON.stringify(result?.content ?? '') };
}

describe('turns over the real SDK', { skip }, () => {
  test('a text reply streams as deltas, with the session and the usage', async () => {
    await setUp([{ text: ['Hel', 'lo, ', 'world.'], usage: { input_tokens: 12, output_tokens: 7, cache_read_input_tokens: 100 } }]);
    const { exit, lines } = await runRealTurn(layout, { start: { prompt: 'Say hello' } });
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.equal(lines[0].type, 'session_info');
    assert.match(lines[0].sessionId, /^[0-9a-f-]{36}$/);
    const deltas = lines.filter((l) => l.type === 'text_delta');
    assert.ok(deltas.length >= 2, `streamed in pieces: ${JSON.stringify(deltas)}`);
    assert.equal(shownText(lines), 'Hello, world.');
    assert.deepEqual(lines.filter((l) => l.type === 'token_usage'), [{ type: 'token_usage', inputTokens: 112, outputTokens: 7 }]);
    assert.deepEqual(lines.filter((l) => l.type === 'error'), []);
    // The prompt reached the model as sent.
    assert.ok(JSON.stringify(api.requests[0].body.messages).includes('Say hello'));
  });

  test('a resumed session counts only its new turn', async () => {
    await setUp([
      { text: 'First.', usage: { input_tokens: 400, output_tokens: 40 } },
      { text: 'Second.', usage: { input_tokens: 30, output_tokens: 3 } },
    ]);
    const first = await runRealTurn(layout);
    const session = first.lines.find((l) => l.type === 'session_info').sessionId;
    assert.deepEqual(first.lines.filter((l) => l.type === 'token_usage'), [{ type: 'token_usage', inputTokens: 400, outputTokens: 40 }]);
    const second = await runRealTurn(layout, { start: { sessionId: session } });
    assert.deepEqual(second.exit, { code: 0, signal: null });
    assert.equal(shownText(second.lines), 'Second.');
    assert.deepEqual(second.lines.filter((l) => l.type === 'token_usage'), [{ type: 'token_usage', inputTokens: 30, outputTokens: 3 }]);
  });

  // The service breaks a stream off with an overloaded error; the CLI closes that
  // message and asks again without streaming, and the whole reply comes back.
  const cutCases = [
    { name: 'the retry repeats the start', retry: 'Part one of the answer, and its end.', shown: 'Part one of the answer, and its end.' },
    {
      name: 'the retry says something else',
      retry: 'Another answer altogether.',
      shown: 'Part one of the answer, \n\nThe text above was cut off by a service error.\n\nAnother answer altogether.',
    },
  ];
  for (const c of cutCases) {
    test(`a stream cut by a service error: ${c.name}`, async () => {
      await setUp([{ text: ['Part one ', 'of the answer, '], streamError: { afterDeltas: 2 } }, { text: c.retry }]);
      const { exit, lines } = await runRealTurn(layout);
      assert.deepEqual(exit, { code: 0, signal: null });
      assert.equal(shownText(lines), c.shown);
      assert.deepEqual(lines.filter((l) => l.type === 'error'), []);
      const main = api.mainRequests();
      assert.equal(main.length, 2);
      assert.equal(main[0].body.stream, true);
      assert.notEqual(main[1].body.stream, true, 'the retry is not streamed');
    });
  }

  // A finished block survives the cut: the CLI keeps it and has the model resume
  // after it, streamed; only the unfinished block's text is lost and told again.
  test('a stream cut after a finished block: the resumed reply goes on where the shown text stops', async () => {
    await setUp([
      { blocks: [{ text: 'Block one.' }, { text: ['Block ', 'two ', 'goes on.'] }], streamError: { afterDeltas: 2 } },
      { text: ['Block two', ' goes on.'] },
    ]);
    const { exit, lines } = await runRealTurn(layout);
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.equal(shownText(lines), 'Block one.\n\nBlock two goes on.');
    assert.deepEqual(lines.filter((l) => l.type === 'error'), []);
    const main = api.mainRequests();
    assert.equal(main.length, 2);
    const resumedAfter = main[1].body.messages.filter((m) => m.role === 'assistant').at(-1);
    assert.deepEqual(resumedAfter?.content, [{ type: 'text', text: 'Block one.' }], 'the CLI kept the finished block');
  });

  // The cut tool call never ran; the resumed reply makes it, and it counts once.
  test('a stream cut in a tool call: the tool is shown once and runs once', async () => {
    const bash = { name: 'Bash', input: { command: 'echo hi', description: 'Say hi' } };
    await setUp([{ blocks: [{ text: 'I will look.' }, { tool: bash }], streamError: { inTool: true } }, { tool: bash }, { text: 'Done.' }]);
    const { exit, lines } = await runRealTurn(layout, { answers: [{ allow: true }] });
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.deepEqual(lines.filter((l) => l.type === 'tool_start'), [{ type: 'tool_start', toolName: 'Bash' }]);
    assert.deepEqual(lines.filter((l) => l.type === 'tool_result').map((l) => l.output), ['hi']);
    assert.equal(shownText(lines), 'I will look.\n\nDone.');
    assert.equal(api.mainRequests().length, 3);
  });

  test('an overloaded service (529) is asked again and the reply shows once', async () => {
    await setUp([{ status: 529, error: { type: 'overloaded_error', message: 'Overloaded' } }, { text: ['After ', 'a retry.'] }]);
    const { exit, lines, bridge } = await runRealTurn(layout);
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.equal(shownText(lines), 'After a retry.');
    assert.deepEqual(lines.filter((l) => l.type === 'error'), []);
    assert.equal(api.mainRequests().length, 2);
    assert.match(bridge.stderr, /API retry 1\/\d+ \(overloaded\)/);
  });

  const bashCases = [
    { name: 'allowed', answer: { allow: true }, ran: true, after: 'Done.' },
    { name: 'denied', answer: { allow: false, message: 'User denied this action' }, ran: false, after: 'Understood.' },
  ];
  for (const c of bashCases) {
    test(`a Bash call asks permission: ${c.name}`, async () => {
      await setUp([
        { blocks: [{ text: 'Writing the file.' }, { tool: { name: 'Bash', input: { command: 'echo made > made.txt', description: 'Write a file' } } }] },
        { text: c.after },
      ]);
      const { exit, lines } = await runRealTurn(layout, { answers: [c.answer] });
      assert.deepEqual(exit, { code: 0, signal: null });
      const requests = lines.filter((l) => l.type === 'permission_request');
      assert.equal(requests.length, 1, JSON.stringify(lines));
      assert.equal(requests[0].toolName, 'Bash');
      assert.equal(JSON.parse(requests[0].input).command, 'echo made > made.txt');
      assert.ok(lines.some((l) => l.type === 'tool_start' && l.toolName === 'Bash'));
      assert.equal(fs.existsSync(layout.file('made.txt')), c.ran);
      assert.equal(shownText(lines), `Writing the file.\n\n${c.after}`);
      const sent = toolResultSent(api.requests[1]);
      assert.equal(sent.isError, !c.ran);
      if (!c.ran) assert.match(sent.text, /User denied this action/);
    });
  }

  test('a follow-up message during a turn becomes the next turn of the same session', async () => {
    await setUp([{ text: 'First answer.', delayMs: 1500 }, { text: 'Second answer.' }]);
    const bridge = spawnRealBridge(layout);
    bridge.send(START(layout, { prompt: 'first question' }));
    await bridge.waitUntil('the first request', () => api.requests.length >= 1);
    bridge.send({ type: 'user_message', message: 'second question' });
    bridge.send({ type: 'end_conversation' });
    assert.deepEqual(await bridge.finished(), { code: 0, signal: null });
    assert.equal(shownText(bridge.lines), 'First answer.\n\nSecond answer.');
    assert.equal(bridge.lines.filter((l) => l.type === 'session_info').length, 1);
    assert.equal(api.requests.length, 2);
    assert.ok(JSON.stringify(api.requests[1].body.messages).includes('second question'));
    assert.equal(bridge.lines.filter((l) => l.type === 'error').length, 0);
  });

  test('stop during a long tool: clean exit, nothing left running', async () => {
    await setUp([{ tool: { name: 'Bash', input: { command: 'sleep 40; touch late.txt', description: 'Wait' } } }]);
    const bridge = spawnRealBridge(layout, { answers: [{ allow: true }] });
    bridge.send(START(layout));
    bridge.send({ type: 'end_conversation' });
    await bridge.waitUntil('the tool running', () =>
      layout.processes().some((pid) => {
        try {
          return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('sleep 40');
        } catch {
          return false;
        }
      }));
    const linesBefore = bridge.lines.length;
    // As the runner stops: the stop line, SIGTERM, stdin closed.
    bridge.send({ type: 'stop' });
    bridge.child.kill('SIGTERM');
    bridge.endInput();
    assert.deepEqual(await bridge.finished(), { code: 0, signal: null });
    assert.equal(bridge.lines.length, linesBefore, 'nothing printed after the stop');
    // The tool would sleep on for 40 s.
    assert.deepEqual(await waitNoProcesses(layout), []);
    assert.ok(!fs.existsSync(layout.file('late.txt')));
  });
});
