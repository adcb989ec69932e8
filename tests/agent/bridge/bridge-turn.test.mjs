// The bridge's turn mode, run as a real child process over the stand-in SDK.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { afterEach, describe, test } from 'node:test';

import { EVERY_SESSION, everyTurn, makeLayout, runTurn, spawnBridge, START, trustFolders, waitGone } from './fixtures/harness.mjs';

const SESSION = 'a1b2c3d4-0000-4000-8000-000000000001';
const PROTOCOL_TYPES = new Set([
  'text_delta', 'tool_start', 'permission_request', 'session_info', 'token_usage', 'error', 'tool_result',
]);

const init = (sessionId = SESSION) => ({
  msg: { type: 'system', subtype: 'init', session_id: sessionId, apiKeySource: 'none', model: 'claude-sonnet-4-5', tools: ['Bash'] },
});
const ev = (event, parent = null) => ({ msg: { type: 'stream_event', event, parent_tool_use_id: parent, session_id: SESSION } });
const textStart = (index = 0) => ev({ type: 'content_block_start', index, content_block: { type: 'text', text: '' } });
const delta = (text, index = 0) => ev({ type: 'content_block_delta', index, delta: { type: 'text_delta', text } });
const assistant = (id, content, extra = {}) => ({
  msg: { type: 'assistant', message: { id, model: 'claude-sonnet-4-5', role: 'assistant', content, usage: { input_tokens: 3, output_tokens: 0 } }, parent_tool_use_id: null, session_id: SESSION, ...extra },
});
const toolResult = (id, content, parent = null) => ({
  msg: { type: 'user', message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: id, content, is_error: false }] }, parent_tool_use_id: parent, session_id: SESSION },
});
const result = (fields) => ({ msg: { type: 'result', subtype: 'success', is_error: false, session_id: SESSION, ...fields } });
const errorResultThrow = (message) => ({ throw: { message: `Claude Code returned an error result: ${message}`, errorClass: 'error_result' } });

let layout;
afterEach(() => layout?.cleanup());

function assertOnlyProtocolLines(lines) {
  for (const line of lines) assert.ok(PROTOCOL_TYPES.has(line.type), `unexpected line ${JSON.stringify(line)}`);
}

describe('first line', () => {
  const cases = [
    { name: 'empty object (a start that failed to serialise)', input: '{}\n', error: 'Invalid first message' },
    { name: 'not JSON', input: 'hello\n', error: 'Invalid first message' },
    { name: 'JSON null (not a blank line)', input: 'null\n', error: 'Invalid first message' },
    { name: 'an array', input: '[{"type":"start"}]\n', error: 'Invalid first message' },
    { name: 'type not a string', input: '{"type":7}\n', error: 'Invalid first message' },
    { name: 'a turn line first', input: '{"type":"permission_response","allow":true}\n', error: 'Invalid first message' },
    { name: 'empty prompt', start: { prompt: '' }, error: 'The start message has no prompt.' },
    { name: 'blank prompt', start: { prompt: ' \n ' }, error: 'The start message has no prompt.' },
    { name: 'prompt not a string', start: { prompt: 42 }, error: 'The start message has no prompt.' },
    { name: 'no project folder', start: { projectDir: undefined }, error: 'The start message has no project folder.' },
    { name: 'missing project folder', start: { projectDir: '/nonexistent/project' }, error: 'Project folder not found: /nonexistent/project' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      layout = makeLayout();
      const bridge = spawnBridge(layout);
      bridge.write(c.input ?? JSON.stringify(START(layout, c.start)) + '\n');
      bridge.endInput();
      assert.deepEqual(await bridge.finished(), { code: 0, signal: null });
      assert.deepEqual(bridge.lines, [{ type: 'error', message: c.error, refusal: true }]);
      assert.deepEqual(layout.record(), [], 'no query was started');
    });
  }

  test('a project folder that is a file', async () => {
    layout = makeLayout();
    const file = path.join(layout.root, 'file.txt');
    fs.writeFileSync(file, 'x');
    const { exit, lines } = await runTurn(layout, { start: { projectDir: file } });
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.deepEqual(lines, [{ type: 'error', message: `Project folder not found: ${file}`, refusal: true }]);
  });

  test('end of input before any line: silent clean exit', async () => {
    layout = makeLayout();
    const bridge = spawnBridge(layout);
    bridge.endInput();
    assert.deepEqual(await bridge.finished(), { code: 0, signal: null });
    assert.equal(bridge.stdout, '');
  });
});

describe('query options', () => {
  const cases = [
    { name: 'no session id', start: {}, resume: undefined, model: 'claude-sonnet-4-5' },
    { name: 'empty session id means a new session', start: { sessionId: '' }, resume: undefined, model: 'claude-sonnet-4-5' },
    { name: 'session id resumes', start: { sessionId: SESSION }, resume: SESSION, model: 'claude-sonnet-4-5' },
    { name: 'empty model leaves the default', start: { model: '' }, resume: undefined, model: undefined },
    // The session's last message before the turn is reported; a taken-back turn's retry resumes there.
    {
      name: 'a resumed session reports its last message before the turn',
      start: { sessionId: SESSION },
      messages: [{ type: 'user', uuid: 'u-1' }, { type: 'assistant', uuid: 'a-1' }],
      resume: SESSION,
      model: 'claude-sonnet-4-5',
      reported: 'a-1',
    },
    {
      name: 'resumeAt resumes at that message and is reported as is',
      start: { sessionId: SESSION, resumeAt: 'a-1' },
      messages: [{ type: 'assistant', uuid: 'a-1' }, { type: 'user', uuid: 'u-2' }],
      resume: SESSION,
      resumeAt: 'a-1',
      model: 'claude-sonnet-4-5',
      reported: 'a-1',
    },
    { name: 'resumeAt without a session is ignored', start: { resumeAt: 'a-1' }, resume: undefined, model: 'claude-sonnet-4-5' },
    {
      name: 'a session that cannot be read resumes whole, reporting nothing',
      start: { sessionId: SESSION },
      messages: { throw: 'unreadable' },
      resume: SESSION,
      model: 'claude-sonnet-4-5',
    },
    { name: 'an empty session reports nothing', start: { sessionId: SESSION }, messages: [], resume: SESSION, model: 'claude-sonnet-4-5' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      layout = makeLayout();
      trustFolders(layout, { [layout.projectDir]: true });
      const bridge = spawnBridge(layout, { scenario: { steps: [{ input: 'end' }], sessionMessages: c.messages } });
      // The app escapes every '/' and orders keys freely.
      const start = START(layout, c.start);
      const reordered = Object.fromEntries(Object.entries(start).reverse());
      bridge.write(JSON.stringify(reordered).replaceAll('/', '\\/') + '\n{"type":"end_conversation"}\n');
      assert.deepEqual(await bridge.finished(), { code: 0, signal: null });

      const query = layout.record().find((e) => e.ev === 'query');
      assert.equal(query.promptKind, 'iterable');
      const o = query.options;
      assert.equal(o.resume, c.resume);
      assert.equal(o.resumeSessionAt, c.resumeAt);
      const reads = layout.record().filter((e) => e.ev === 'getSessionMessages');
      if (c.resume && !c.resumeAt) assert.deepEqual(reads, [{ ev: 'getSessionMessages', sessionId: SESSION, options: { dir: layout.projectDir, includeSystemMessages: true } }]);
      else assert.deepEqual(reads, []);
      const infos = bridge.stdout.split('\n').filter(Boolean).map((l) => JSON.parse(l)).filter((l) => l.type === 'session_info');
      assert.deepEqual(infos, c.reported ? [{ type: 'session_info', sessionId: SESSION, resumeAt: c.reported }] : []);
      assert.equal(o.model, c.model);
      assert.equal(o.cwd, layout.projectDir);
      assert.equal(o.permissionMode, 'default');
      assert.equal(o.canUseTool, '[function]');
      assert.equal(o.includePartialMessages, true);
      assert.equal(o.verbatimPrompts, true);
      assert.deepEqual(o.systemPrompt, { type: 'preset', preset: 'claude_code' });
      assert.deepEqual(o.settingSources, ['user', 'project', 'local']);
      assert.equal(o.managedSettings, undefined);
      // Tools are offered by name, and those withheld named as such.
      assert.ok(o.tools.includes('Bash') && o.tools.includes('Read') && o.tools.includes('Agent'));
      assert.ok(!o.tools.includes('SendMessage') && !o.tools.includes('ListAgents'));
      assert.ok(o.disallowedTools.includes('AskUserQuestion') && o.disallowedTools.includes('SendMessage'));
      assert.deepEqual(o.settings, everyTurn(EVERY_SESSION));
      assert.equal(o.settingsDelivery, 'initialize');
      assert.equal(o.env.CLAUDE_CODE_DISABLE_BACKGROUND_TASKS, '1');
      assert.equal(o.env.HOME, layout.home);
    });
  }
});

describe('turn input', () => {
  const user = (content) => ({ type: 'user', message: { role: 'user', content }, parent_tool_use_id: null, session_id: '' });

  test('start, follow-up and end_conversation in one chunk reach the SDK in order', async () => {
    layout = makeLayout();
    const { exit, record } = await runTurn(layout, {
      scenario: { steps: [{ input: 'end' }] },
      start: { prompt: 'What is in the photo?' },
      after: [{ type: 'user_message', message: 'The photo is at ./photo.jpg' }, { type: 'user_message', message: '' }],
    });
    assert.deepEqual(exit, { code: 0, signal: null });
    const inputs = record.filter((e) => e.ev === 'input' || e.ev === 'inputEnd');
    assert.deepEqual(inputs, [
      { ev: 'input', message: user('What is in the photo?') },
      { ev: 'input', message: user('The photo is at ./photo.jpg') },
      { ev: 'inputEnd' },
    ]);
  });

  test('a user_message after end_conversation is dropped', async () => {
    layout = makeLayout();
    const bridge = spawnBridge(layout, { scenario: { steps: [{ input: 'end' }] } });
    bridge.send(START(layout));
    bridge.send({ type: 'end_conversation' });
    bridge.send({ type: 'user_message', message: 'too late' });
    assert.deepEqual(await bridge.finished(), { code: 0, signal: null });
    assert.deepEqual(layout.record().filter((e) => e.ev === 'input').map((e) => e.message.message.content), ['hello']);
    assert.match(bridge.stderr, /after end_conversation/);
  });

  test('blank lines, CRLF and a prompt split inside a UTF-8 character', async () => {
    layout = makeLayout();
    const bridge = spawnBridge(layout, { scenario: { steps: [{ input: 'end' }] } });
    const bytes = Buffer.from(`\n  \r\n${JSON.stringify(START(layout, { prompt: 'héllo ✓ done' }))}\r\n{"type":"end_conversation"}\r\n`);
    const cut = bytes.indexOf(Buffer.from('✓')) + 1;
    bridge.write(bytes.subarray(0, cut));
    bridge.write(bytes.subarray(cut));
    assert.deepEqual(await bridge.finished(), { code: 0, signal: null });
    assert.equal(layout.record().find((e) => e.ev === 'input').message.message.content, 'héllo ✓ done');
  });
});

describe('SDK messages become protocol lines', () => {
  const cases = [
    {
      name: 'text, a tool with permission, its result and more text',
      answers: [{ allow: true }],
      steps: [
        init(),
        { msg: { type: 'system', subtype: 'status', status: 'requesting' } },
        ev({ type: 'message_start', message: { id: 'msg_1', usage: { input_tokens: 3, output_tokens: 0 } } }),
        textStart(0),
        delta('Let me look'),
        delta(' at /tmp.'),
        // Arrives before content_block_stop, with stale usage.
        assistant('msg_1', [{ type: 'text', text: 'Let me look at /tmp.' }]),
        ev({ type: 'content_block_stop', index: 0 }),
        ev({ type: 'content_block_start', index: 1, content_block: { type: 'tool_use', id: 'toolu_1', name: 'Bash', input: {} } }),
        ev({ type: 'content_block_delta', index: 1, delta: { type: 'input_json_delta', partial_json: '{"command":"ls /tmp"}' } }),
        assistant('msg_1', [{ type: 'tool_use', id: 'toolu_1', name: 'Bash', input: { command: 'ls /tmp' } }]),
        ev({ type: 'message_delta', delta: { stop_reason: 'tool_use' }, usage: { output_tokens: 12 } }),
        { tool: { name: 'Bash', input: { command: 'ls /tmp', description: 'List /tmp' }, id: 'toolu_1' } },
        toolResult('toolu_1', 'a.txt\nb.txt'),
        init(), // every CLI turn repeats init
        ev({ type: 'message_start', message: { id: 'msg_2' } }),
        textStart(0),
        delta(''),
        delta('Done'),
        assistant('msg_2', [{ type: 'text', text: 'Done' }]),
        result({ result: 'Done', usage: { input_tokens: 10, output_tokens: 20, cache_creation_input_tokens: 100, cache_read_input_tokens: 1000 } }),
        { input: 'end' },
      ],
      expected: [
        { type: 'session_info', sessionId: SESSION },
        { type: 'text_delta', text: 'Let me look' },
        { type: 'text_delta', text: ' at /tmp.' },
        { type: 'tool_start', toolName: 'Bash' },
        { type: 'permission_request', toolName: 'Bash', input: '{"command":"ls /tmp","description":"List /tmp"}', toolUseId: 'toolu_1' },
        { type: 'tool_result', id: 'toolu_1', output: 'a.txt\nb.txt' },
        { type: 'text_delta', text: '\n\nDone' },
        { type: 'token_usage', inputTokens: 1110, outputTokens: 20 },
      ],
    },
    {
      name: 'messages without stream events fall back to their text blocks',
      steps: [
        assistant('msg_1', [
          { type: 'text', text: 'One' },
          { type: 'tool_use', id: 'toolu_1', name: 'Read', input: { file_path: '/x' } },
          { type: 'text', text: '' },
          { type: 'text', text: 'Two' },
        ]),
        assistant(undefined, [{ type: 'text', text: 'Three' }]),
        result({ session_id: 'late-session' }),
      ],
      expected: [
        { type: 'text_delta', text: 'One' },
        { type: 'tool_start', toolName: 'Read' },
        { type: 'text_delta', text: '\n\nTwo' },
        { type: 'text_delta', text: '\n\nThree' },
        { type: 'session_info', sessionId: 'late-session' },
      ],
    },
    {
      name: 'subagent traffic shows only its tools',
      steps: [
        init(),
        ev({ type: 'message_start', message: { id: 'sub_1' } }, 'toolu_task'),
        ev({ type: 'content_block_start', index: 0, content_block: { type: 'tool_use', id: 'toolu_s0', name: 'Glob' } }, 'toolu_task'),
        ev({ type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: 'sub streamed' } }, 'toolu_task'),
        assistant('sub_1', [{ type: 'text', text: 'sub text' }, { type: 'tool_use', id: 'toolu_s1', name: 'Grep', input: {} }], { parent_tool_use_id: 'toolu_task' }),
        toolResult('toolu_s1', 'sub output', 'toolu_task'),
        { msg: { type: 'system', subtype: 'init', session_id: 'sub-session', parent_tool_use_id: 'toolu_task' } },
      ],
      expected: [
        { type: 'session_info', sessionId: SESSION },
        { type: 'tool_start', toolName: 'Grep' },
      ],
    },
    {
      name: 'tool output: text parts joined, capped at 2000 without splitting a character',
      steps: [
        toolResult('t1', [{ type: 'text', text: 'line1' }, { type: 'image', source: {} }, { type: 'text', text: 'line2' }]),
        toolResult('t2', `${'x'.repeat(1999)}😀tail`),
        toolResult('t3', { unexpected: true }),
        { msg: { type: 'user', message: { role: 'user', content: 'a plain user echo' }, parent_tool_use_id: null } },
      ],
      expected: [
        { type: 'tool_result', id: 't1', output: 'line1\nline2' },
        { type: 'tool_result', id: 't2', output: 'x'.repeat(1999) },
        { type: 'tool_result', id: 't3', output: '' },
      ],
    },
    {
      name: 'a prompt blocked by a hook: its warning becomes an error line',
      steps: [
        init(),
        { msg: { type: 'system', subtype: 'informational', level: 'warning', prevent_continuation: true, content: 'UserPromptSubmit operation blocked by hook:\nNo secrets here.', session_id: SESSION } },
        result({ num_turns: 0, result: '', usage: { input_tokens: 0, output_tokens: 0 } }),
      ],
      expected: [
        { type: 'session_info', sessionId: SESSION },
        { type: 'error', message: 'UserPromptSubmit operation blocked by hook:\nNo secrets here.' },
      ],
    },
    {
      name: 'informational lines: warnings and stops reach the chat, the rest does not',
      steps: [
        { msg: { type: 'system', subtype: 'informational', level: 'info', content: 'just so you know' } },
        { msg: { type: 'system', subtype: 'informational', level: 'notice', content: 'grey note' } },
        { msg: { type: 'system', subtype: 'informational', level: 'suggestion', prevent_continuation: true, content: '  Stop hook said no  ' } },
        { msg: { type: 'system', subtype: 'informational', level: 'warning', content: '   ' } },
        { msg: { type: 'system', subtype: 'informational', level: 'warning', content: 'careful' } },
      ],
      expected: [{ type: 'error', message: 'Stop hook said no' }, { type: 'error', message: 'careful' }],
    },
    {
      name: 'a refusal fallback: the notice on its own line, saying the text above was withdrawn',
      steps: [
        init(),
        ev({ type: 'message_start', message: { id: 'msg_r' } }),
        textStart(0),
        delta('Sure, here is how to'),
        ev({ type: 'message_delta', delta: { stop_reason: 'refusal' }, usage: { output_tokens: 4 } }),
        { msg: { type: 'system', subtype: 'model_refusal_fallback', trigger: 'refusal', direction: 'retry', scope: 'session', original_model: 'claude-opus-5', fallback_model: 'claude-sonnet-4-5', request_id: null, retracted_message_uuids: ['u1'], content: 'Safeguards stopped that response; continuing with claude-sonnet-4-5.', session_id: SESSION } },
        ev({ type: 'message_start', message: { id: 'msg_f' } }),
        textStart(0),
        delta('I can help with that.'),
        assistant('msg_f', [{ type: 'text', text: 'I can help with that.' }], { supersedes: ['u1'] }),
        result({}),
      ],
      expected: [
        { type: 'session_info', sessionId: SESSION },
        { type: 'text_delta', text: 'Sure, here is how to' },
        { type: 'text_delta', text: '\n\nSafeguards stopped that response; continuing with claude-sonnet-4-5. The text above was withdrawn.' },
        { type: 'text_delta', text: '\n\nI can help with that.' },
      ],
    },
    {
      name: 'a refusal retried on the same model: the notice that follows it is shown the same way',
      steps: [
        ev({ type: 'message_start', message: { id: 'msg_r' } }),
        textStart(0),
        delta('Sure, here is how to'),
        ev({ type: 'message_delta', delta: { stop_reason: 'refusal' }, usage: { output_tokens: 4 } }),
        { msg: { type: 'system', subtype: 'informational', level: 'notice', content: "Opus 5.5's safeguards stopped the response above · continuing once with that noted" } },
        { msg: { type: 'system', subtype: 'informational', level: 'notice', content: 'an ordinary notice' } },
        ev({ type: 'message_start', message: { id: 'msg_2' } }),
        textStart(0),
        delta('Safe answer.'),
        // A refusal whose reply goes on without a notice leaves later notices alone.
        ev({ type: 'message_delta', delta: { stop_reason: 'refusal' }, usage: { output_tokens: 4 } }),
        ev({ type: 'message_start', message: { id: 'msg_3' } }),
        { msg: { type: 'system', subtype: 'informational', level: 'notice', content: 'another ordinary notice' } },
      ],
      expected: [
        { type: 'text_delta', text: 'Sure, here is how to' },
        { type: 'text_delta', text: "\n\nOpus 5.5's safeguards stopped the response above · continuing once with that noted. The text above was withdrawn." },
        { type: 'text_delta', text: '\n\nSafe answer.' },
      ],
    },
    {
      name: 'a subagent\'s refusal fallback withdrew nothing shown',
      steps: [
        ev({ type: 'message_start', message: { id: 'msg_1' } }),
        textStart(0),
        delta('Asking a helper.'),
        { msg: { type: 'system', subtype: 'model_refusal_fallback', scope: 'local', content: 'A subagent continued on another model.' } },
      ],
      expected: [
        { type: 'text_delta', text: 'Asking a helper.' },
        { type: 'text_delta', text: '\n\nA subagent continued on another model.' },
      ],
    },
    {
      name: 'a refusal without a retry: its notice only',
      steps: [{ msg: { type: 'system', subtype: 'model_refusal_no_fallback', content: 'Safeguards stopped the response.' } }],
      expected: [{ type: 'text_delta', text: 'Safeguards stopped the response.' }],
    },
    {
      name: 'a refusal fallback before any text shows only the notice',
      steps: [
        { msg: { type: 'system', subtype: 'model_refusal_fallback', trigger: 'refusal', direction: 'retry', content: 'Continuing with another model.' } },
        ev({ type: 'message_start', message: { id: 'msg_f' } }),
        textStart(0),
        delta('Answer.'),
      ],
      expected: [
        { type: 'text_delta', text: 'Continuing with another model.' },
        { type: 'text_delta', text: '\n\nAnswer.' },
      ],
    },
    {
      name: 'after max_tokens the next block goes on without a blank line',
      steps: [
        ev({ type: 'message_start', message: { id: 'msg_1' } }),
        textStart(0),
        delta('The list goes on and o'),
        ev({ type: 'message_delta', delta: { stop_reason: 'max_tokens' }, usage: { output_tokens: 32000 } }),
        ev({ type: 'message_start', message: { id: 'msg_2' } }),
        textStart(0),
        delta('n until the end.'),
        ev({ type: 'message_delta', delta: { stop_reason: 'end_turn' }, usage: { output_tokens: 5 } }),
        ev({ type: 'message_start', message: { id: 'msg_3' } }),
        textStart(0),
        delta('Next block.'),
      ],
      expected: [
        { type: 'text_delta', text: 'The list goes on and o' },
        { type: 'text_delta', text: 'n until the end.' },
        { type: 'text_delta', text: '\n\nNext block.' },
      ],
    },
    {
      name: 'a stream cut by a service error and retried whole: only the rest of the retried text is shown',
      steps: [
        init(),
        ev({ type: 'message_start', message: { id: 'msg_1' } }),
        textStart(0),
        delta('Part one '),
        delta('of the answer, '),
        ev({ type: 'content_block_stop', index: 0 }),
        // The CLI closes the broken message (no message_delta, so no stop reason) and retries unstreamed.
        ev({ type: 'message_stop' }),
        assistant('msg_2', [{ type: 'text', text: 'Part one of the answer, and its end.' }, { type: 'text', text: 'A second block.' }]),
        ev({ type: 'message_start', message: { id: 'msg_3' } }),
        textStart(0),
        delta('Later reply.'),
        result({}),
      ],
      expected: [
        { type: 'session_info', sessionId: SESSION },
        { type: 'text_delta', text: 'Part one ' },
        { type: 'text_delta', text: 'of the answer, ' },
        { type: 'text_delta', text: 'and its end.' },
        { type: 'text_delta', text: '\n\nA second block.' },
        { type: 'text_delta', text: '\n\nLater reply.' },
      ],
    },
    {
      name: 'a cut stream whose retry says something else: a line saying so, then the new text as a block',
      steps: [
        ev({ type: 'message_start', message: { id: 'msg_1' } }),
        textStart(0),
        delta('First try, '),
        ev({ type: 'message_stop' }),
        assistant('msg_2', [{ type: 'text', text: 'A different answer.' }]),
      ],
      expected: [
        { type: 'text_delta', text: 'First try, ' },
        { type: 'text_delta', text: '\n\nThe text above was cut off by a service error.' },
        { type: 'text_delta', text: '\n\nA different answer.' },
      ],
    },
    {
      name: 'a cut stream retried as a stream: the repeated start is held back, the rest goes on',
      steps: [
        ev({ type: 'message_start', message: { id: 'msg_1' } }),
        textStart(0),
        delta('Part one '),
        delta('of the answer, '),
        ev({ type: 'message_stop' }),
        ev({ type: 'message_start', message: { id: 'msg_2' } }),
        textStart(0),
        delta('Part one of'),
        delta(' the answer, and'),
        delta(' its end.'),
        assistant('msg_2', [{ type: 'text', text: 'Part one of the answer, and its end.' }]),
        ev({ type: 'message_delta', delta: { stop_reason: 'end_turn' }, usage: { output_tokens: 5 } }),
        ev({ type: 'message_stop' }),
        assistant('msg_3', [{ type: 'text', text: 'Unstreamed.' }]),
      ],
      expected: [
        { type: 'text_delta', text: 'Part one ' },
        { type: 'text_delta', text: 'of the answer, ' },
        { type: 'text_delta', text: 'and' },
        { type: 'text_delta', text: ' its end.' },
        { type: 'text_delta', text: '\n\nUnstreamed.' },
      ],
    },
    {
      // The CLI keeps the blocks it finished (their assistant messages came) and asks the
      // model to resume after them: only the unfinished block's text was lost.
      name: 'a stream cut after a finished block: the resumed reply is compared with the lost part only',
      steps: [
        ev({ type: 'message_start', message: { id: 'msg_1' } }),
        textStart(0),
        delta('Block one.'),
        assistant('msg_1', [{ type: 'text', text: 'Block one.' }]),
        ev({ type: 'content_block_stop', index: 0 }),
        textStart(1),
        delta('Block ', 1),
        ev({ type: 'content_block_stop', index: 1 }),
        ev({ type: 'message_stop' }),
        ev({ type: 'message_start', message: { id: 'msg_2' } }),
        textStart(0),
        delta('Block two'),
        delta(' goes on.'),
        assistant('msg_2', [{ type: 'text', text: 'Block two goes on.' }]),
        ev({ type: 'content_block_stop', index: 0 }),
        ev({ type: 'message_delta', delta: { stop_reason: 'end_turn' }, usage: { output_tokens: 5 } }),
        ev({ type: 'message_stop' }),
      ],
      expected: [
        { type: 'text_delta', text: 'Block one.' },
        { type: 'text_delta', text: '\n\nBlock ' },
        { type: 'text_delta', text: 'two' },
        { type: 'text_delta', text: ' goes on.' },
      ],
    },
    {
      // Nothing shown was lost: no line about a cut, the resumed reply is a block of its own.
      name: 'a stream cut between blocks: the resumed reply goes on as a new block',
      steps: [
        ev({ type: 'message_start', message: { id: 'msg_1' } }),
        textStart(0),
        delta('I will look.'),
        assistant('msg_1', [{ type: 'text', text: 'I will look.' }]),
        ev({ type: 'content_block_stop', index: 0 }),
        ev({ type: 'content_block_start', index: 1, content_block: { type: 'tool_use', id: 'toolu_1', name: 'Bash', input: {} } }),
        ev({ type: 'content_block_stop', index: 1 }),
        ev({ type: 'message_stop' }),
        ev({ type: 'message_start', message: { id: 'msg_2' } }),
        textStart(0),
        delta('Running it now.'),
        assistant('msg_2', [{ type: 'text', text: 'Running it now.' }]),
        ev({ type: 'message_delta', delta: { stop_reason: 'tool_use' }, usage: { output_tokens: 5 } }),
        ev({ type: 'message_stop' }),
      ],
      expected: [
        { type: 'text_delta', text: 'I will look.' },
        { type: 'tool_start', toolName: 'Bash' },
        { type: 'text_delta', text: '\n\nRunning it now.' },
      ],
    },
    {
      // The tool never ran: the one the resumed reply starts is the same call, not a second tool.
      name: 'a tool whose input a service error cut off is shown once when the resumed reply starts it again',
      steps: [
        ev({ type: 'message_start', message: { id: 'msg_1' } }),
        textStart(0),
        delta('I will look.'),
        assistant('msg_1', [{ type: 'text', text: 'I will look.' }]),
        ev({ type: 'content_block_stop', index: 0 }),
        ev({ type: 'content_block_start', index: 1, content_block: { type: 'tool_use', id: 'toolu_1', name: 'Bash', input: {} } }),
        ev({ type: 'content_block_delta', index: 1, delta: { type: 'input_json_delta', partial_json: '{"com' } }),
        ev({ type: 'message_stop' }),
        ev({ type: 'message_start', message: { id: 'msg_2' } }),
        ev({ type: 'content_block_start', index: 0, content_block: { type: 'tool_use', id: 'toolu_2', name: 'Bash', input: {} } }),
        assistant('msg_2', [{ type: 'tool_use', id: 'toolu_2', name: 'Bash', input: { command: 'ls' } }]),
        ev({ type: 'message_delta', delta: { stop_reason: 'tool_use' }, usage: { output_tokens: 5 } }),
        ev({ type: 'message_stop' }),
        toolResult('toolu_2', 'a.txt'),
        ev({ type: 'message_start', message: { id: 'msg_3' } }),
        ev({ type: 'content_block_start', index: 0, content_block: { type: 'tool_use', id: 'toolu_3', name: 'Bash', input: {} } }),
        assistant('msg_3', [{ type: 'tool_use', id: 'toolu_3', name: 'Bash', input: { command: 'pwd' } }]),
        ev({ type: 'message_delta', delta: { stop_reason: 'tool_use' }, usage: { output_tokens: 5 } }),
        ev({ type: 'message_stop' }),
      ],
      expected: [
        { type: 'text_delta', text: 'I will look.' },
        { type: 'tool_start', toolName: 'Bash' },
        { type: 'tool_result', id: 'toolu_2', output: 'a.txt' },
        { type: 'tool_start', toolName: 'Bash' },
      ],
    },
    {
      name: 'a cut tool retried unstreamed is shown once',
      steps: [
        ev({ type: 'message_start', message: { id: 'msg_1' } }),
        ev({ type: 'content_block_start', index: 0, content_block: { type: 'tool_use', id: 'toolu_1', name: 'Read', input: {} } }),
        ev({ type: 'message_stop' }),
        assistant('msg_2', [{ type: 'text', text: 'Reading.' }]),
        assistant('msg_2', [{ type: 'tool_use', id: 'toolu_2', name: 'Read', input: { file_path: '/a' } }]),
        result({}),
        ev({ type: 'message_start', message: { id: 'msg_3' } }),
        ev({ type: 'content_block_start', index: 0, content_block: { type: 'tool_use', id: 'toolu_3', name: 'Read', input: {} } }),
      ],
      expected: [
        { type: 'tool_start', toolName: 'Read' },
        { type: 'text_delta', text: 'Reading.' },
        { type: 'session_info', sessionId: SESSION },
        { type: 'tool_start', toolName: 'Read' },
      ],
    },
    {
      name: 'a stream that ended with its stop reason is not taken for a cut one',
      steps: [
        ev({ type: 'message_start', message: { id: 'msg_1' } }),
        textStart(0),
        delta('Hello.'),
        ev({ type: 'message_delta', delta: { stop_reason: 'end_turn' }, usage: { output_tokens: 5 } }),
        ev({ type: 'message_stop' }),
        assistant('msg_2', [{ type: 'text', text: 'Hello. Again.' }]),
      ],
      expected: [
        { type: 'text_delta', text: 'Hello.' },
        { type: 'text_delta', text: '\n\nHello. Again.' },
      ],
    },
    {
      name: 'heartbeats of a long tool reach stderr',
      steps: [
        { msg: { type: 'tool_progress', tool_use_id: 't1', tool_name: 'Bash', parent_tool_use_id: null, elapsed_time_seconds: 31.6, heartbeat: true } },
      ],
      expected: [],
      stderr: /^\[bridge\] Bash still running \(32 s\)$/m,
    },
    {
      name: 'thinking, status, hooks, retries and unknown messages print nothing',
      steps: [
        init(''),
        ev({ type: 'content_block_start', index: 0, content_block: { type: 'thinking', thinking: '' } }),
        ev({ type: 'content_block_delta', index: 0, delta: { type: 'thinking_delta', thinking: 'hmm' } }),
        { msg: { type: 'system', subtype: 'api_retry', attempt: 1, max_retries: 10, retry_delay_ms: 500, error: 'unknown' } },
        { msg: { type: 'system', subtype: 'hook_response', output: 'x' } },
        { msg: { type: 'tool_progress', tool_use_id: 't' } },
        { msg: 'not an object' },
        result({ session_id: '', usage: { input_tokens: 0, output_tokens: 0 } }),
      ],
      expected: [],
      stderr: /API retry 1\/10 \(unknown\)/,
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      layout = makeLayout();
      const { exit, lines, bridge } = await runTurn(layout, { scenario: { steps: c.steps }, answers: c.answers });
      assert.deepEqual(exit, { code: 0, signal: null });
      assert.deepEqual(lines, c.expected);
      assertOnlyProtocolLines(lines);
      if (c.stderr) assert.match(bridge.stderr, c.stderr);
    });
  }
});

describe('token usage counts every model call of the turn', () => {
  const modelUsage = (sonnet, haiku) => ({
    'claude-sonnet-4-5': { inputTokens: sonnet[0], outputTokens: sonnet[1], cacheReadInputTokens: sonnet[2], cacheCreationInputTokens: 0, webSearchRequests: 0, costUSD: 0 },
    ...(haiku ? { 'claude-haiku-4-5': { inputTokens: haiku[0], outputTokens: haiku[1], cacheReadInputTokens: 0, cacheCreationInputTokens: haiku[2] ?? 0, webSearchRequests: 0, costUSD: 0 } } : {}),
  });
  // One turn's API calls as streamed: the main loop's and a subagent's.
  const streamedTurn = [
    ev({ type: 'message_start', message: { id: 'm1', usage: { input_tokens: 10, cache_read_input_tokens: 100, output_tokens: 1 } } }),
    ev({ type: 'message_delta', delta: { stop_reason: 'tool_use' }, usage: { output_tokens: 5 } }),
    ev({ type: 'message_start', message: { id: 's1', usage: { input_tokens: 50, output_tokens: 1 } } }, 'toolu_task'),
    ev({ type: 'message_delta', delta: { stop_reason: 'end_turn' }, usage: { output_tokens: 20 } }, 'toolu_task'),
  ];
  const cases = [
    {
      name: 'subagents count; later results of the query add only their own part',
      steps: [
        result({ usage: { input_tokens: 10, output_tokens: 5, cache_read_input_tokens: 100 }, modelUsage: modelUsage([10, 5, 100], [50, 20]) }),
        result({ usage: { input_tokens: 10, output_tokens: 4, cache_read_input_tokens: 100 }, modelUsage: modelUsage([20, 9, 200], [50, 20]) }),
        // Totals that went down started over.
        result({ usage: { input_tokens: 1, output_tokens: 1 }, modelUsage: modelUsage([3, 2, 0]) }),
      ],
      expected: [[160, 25], [110, 4], [3, 2]],
    },
    {
      name: 'a resumed session counts its first turn from what was streamed, not the earlier totals',
      start: { sessionId: SESSION },
      steps: [
        ...streamedTurn,
        result({ usage: { input_tokens: 10, output_tokens: 5, cache_read_input_tokens: 100 }, modelUsage: modelUsage([5010, 2005, 90100], [50, 20]) }),
        result({ usage: { input_tokens: 10, output_tokens: 4, cache_read_input_tokens: 100 }, modelUsage: modelUsage([5020, 2009, 90200], [50, 20]) }),
      ],
      expected: [[160, 25], [110, 4]],
    },
    {
      name: 'a resumed turn with no stream events falls back to the main loop',
      start: { sessionId: SESSION },
      steps: [result({ usage: { input_tokens: 7, output_tokens: 3 }, modelUsage: modelUsage([900, 300, 0]) })],
      expected: [[7, 3]],
    },
    {
      name: 'results without modelUsage count the main loop',
      steps: [result({ usage: { input_tokens: 7, output_tokens: 3, cache_creation_input_tokens: 2 } }), result({ usage: { input_tokens: 1, output_tokens: 1 }, modelUsage: {} })],
      expected: [[9, 3], [1, 1]],
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      layout = makeLayout();
      const { exit, lines } = await runTurn(layout, { scenario: { steps: c.steps }, start: c.start });
      assert.deepEqual(exit, { code: 0, signal: null });
      const usage = lines.filter((l) => l.type === 'token_usage').map((l) => [l.inputTokens, l.outputTokens]);
      assert.deepEqual(usage, c.expected);
    });
  }
});

describe('failures give exactly one error line and exit 0', () => {
  const notLoggedIn = 'Not logged in · Please run /login';
  const cases = [
    {
      name: 'not logged in',
      steps: [
        init(),
        assistant('synthetic', [{ type: 'text', text: notLoggedIn }], { error: 'authentication_failed' }),
        { msg: { type: 'assistant', message: { model: '<synthetic>', content: [{ type: 'text', text: notLoggedIn }] }, parent_tool_use_id: null } },
        result({ is_error: true, result: notLoggedIn, terminal_reason: 'api_error', usage: { input_tokens: 0, output_tokens: 0 } }),
        errorResultThrow(notLoggedIn),
      ],
      expected: [{ type: 'session_info', sessionId: SESSION }, { type: 'error', message: notLoggedIn }],
    },
    {
      name: 'unknown resume id',
      start: { sessionId: 'b0b0b0b0-0000-4000-8000-000000000000' },
      steps: [
        result({
          subtype: 'error_during_execution', is_error: true, num_turns: 0, session_id: 'fresh-id',
          errors: ['No conversation found with session ID: b0b0b0b0-0000-4000-8000-000000000000'],
          startup_failure_reason: 'resume_target_not_found',
        }),
        errorResultThrow('No conversation found with session ID: b0b0b0b0-0000-4000-8000-000000000000'),
      ],
      expected: [{ type: 'error', message: 'No conversation found with session ID: b0b0b0b0-0000-4000-8000-000000000000' }],
    },
    {
      name: 'an error result without an errors list still reports, with its usage',
      steps: [result({ subtype: 'error_max_turns', is_error: true, usage: { input_tokens: 5, output_tokens: 7 } })],
      expected: [{ type: 'error', message: 'Agent error (error_max_turns)' }, { type: 'token_usage', inputTokens: 5, outputTokens: 7 }],
    },
    {
      name: 'an error subtype counts even without is_error',
      steps: [result({ subtype: 'error_during_execution', is_error: false, errors: ['Tool crashed'] })],
      expected: [{ type: 'error', message: 'Tool crashed' }],
    },
    {
      name: 'a later failure after a reported one stays silent',
      steps: [
        result({ is_error: true, result: 'API Error: overloaded' }),
        result({ subtype: 'error_during_execution', is_error: true, errors: ['second'] }),
        { throw: { message: 'Claude Code process exited with code 1' } },
      ],
      expected: [{ type: 'error', message: 'API Error: overloaded' }],
    },
    {
      name: 'the CLI dies without a result',
      steps: [init(), { throw: { message: 'Claude Code process exited with code 1' } }],
      expected: [{ type: 'session_info', sessionId: SESSION }, { type: 'error', message: 'Claude Code process exited with code 1' }],
    },
    {
      name: 'an error_result throw nobody reported yet',
      steps: [errorResultThrow('something new')],
      expected: [{ type: 'error', message: 'Claude Code returned an error result: something new' }],
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      layout = makeLayout();
      const { exit, lines } = await runTurn(layout, { scenario: { steps: c.steps }, start: c.start });
      assert.deepEqual(exit, { code: 0, signal: null });
      assert.deepEqual(lines, c.expected);
    });
  }

  test('an uncaught exception is reported once and still ends the CLI', async () => {
    layout = makeLayout();
    const bridge = spawnBridge(layout, { scenario: { cli: { survivesClose: true }, steps: [init(), { crash: 'boom' }] } });
    bridge.send(START(layout));
    assert.deepEqual(await bridge.finished(), { code: 0, signal: null });
    assert.deepEqual(bridge.lines, [{ type: 'session_info', sessionId: SESSION }, { type: 'error', message: 'Bridge internal error: boom', refusal: true }]);
    const cliPid = layout.record().find((e) => e.ev === 'cli').pid;
    assert.ok(await waitGone(cliPid), 'the CLI was killed');
  });

  test('CLI stderr is passed on, trimmed, with a prefix', async () => {
    layout = makeLayout();
    const { bridge } = await runTurn(layout, { scenario: { stderrAtStart: '  Debug: spawned\n' } });
    assert.match(bridge.stderr, /^\[bridge\] cli: Debug: spawned$/m);
  });
});
