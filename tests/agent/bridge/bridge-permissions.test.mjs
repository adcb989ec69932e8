// Permission requests: answered strictly in the order they were written.
import assert from 'node:assert/strict';
import { afterEach, describe, test } from 'node:test';

import { START, makeLayout, runTurn, spawnBridge } from './fixtures/harness.mjs';

const DEFAULT_DENY = { behavior: 'deny', message: 'User denied this action' };

let layout;
afterEach(() => layout?.cleanup());

const permissions = (record) => Object.fromEntries(record.filter((e) => e.ev === 'permission').map((e) => [e.id, e.result]));
const requests = (lines) => lines.filter((l) => l.type === 'permission_request');

describe('permission answers', () => {
  test('only a JSON true allows; every other answer denies', async () => {
    const bigInput = { file_path: '/p/a.txt', content: 'z'.repeat(3000) };
    const cases = [
      { answer: { allow: true }, input: bigInput, expected: { behavior: 'allow', updatedInput: bigInput } },
      { answer: { allow: false, message: 'Not now' }, input: { command: 'rm -rf /' }, expected: { behavior: 'deny', message: 'Not now' } },
      { answer: { allow: 'true' }, input: {}, expected: DEFAULT_DENY },
      { answer: { allow: 1 }, input: {}, expected: DEFAULT_DENY },
      { answer: { allow: false, message: '' }, input: {}, expected: DEFAULT_DENY },
      { answer: {}, input: null, expected: DEFAULT_DENY },
    ];
    layout = makeLayout();
    const steps = cases.map((c, i) => ({ tool: { name: `Tool${i}`, input: c.input, id: `t${i}` } }));
    const { exit, lines, record } = await runTurn(layout, { scenario: { steps }, answers: cases.map((c) => c.answer) });
    assert.deepEqual(exit, { code: 0, signal: null });

    // The whole input goes out as text; the app shortens it for display.
    assert.deepEqual(requests(lines), cases.map((c, i) => ({
      type: 'permission_request', toolName: `Tool${i}`, input: JSON.stringify(c.input ?? {}), toolUseId: `t${i}`,
    })));
    const decided = permissions(record);
    cases.forEach((c, i) => assert.deepEqual(decided[`t${i}`], c.expected, `answer ${JSON.stringify(c.answer)}`));
  });

  test('concurrent requests are paired with answers in write order', async () => {
    layout = makeLayout();
    const steps = [
      { tool: { name: 'Bash', input: { command: 'one' }, id: 'first' }, wait: false },
      { tool: { name: 'Bash', input: { command: 'two' }, id: 'second' }, wait: false },
      { tool: { name: 'Write', input: { file_path: 'x' }, id: 'third' }, wait: false },
      { awaitTools: true },
    ];
    const answers = [{ allow: false, message: 'no to one' }, { allow: true }, { allow: false }];
    const { lines, record } = await runTurn(layout, { scenario: { steps }, answers });
    assert.deepEqual(requests(lines).map((l) => l.toolUseId), ['first', 'second', 'third']);
    assert.deepEqual(permissions(record), {
      first: { behavior: 'deny', message: 'no to one' },
      second: { behavior: 'allow', updatedInput: { command: 'two' } },
      third: DEFAULT_DENY,
    });
  });

  test('a late answer to a cancelled request does not approve the next one', async () => {
    layout = makeLayout();
    const bridge = spawnBridge(layout, {
      scenario: {
        steps: [
          { tool: { name: 'Bash', input: { command: 'slow' }, id: 'cancelled' }, wait: false },
          { abortTool: 'cancelled' },
          { tool: { name: 'Bash', input: { command: 'rm -rf build' }, id: 'next' }, wait: false },
          { awaitTools: true },
        ],
      },
    });
    bridge.send(START(layout));
    await bridge.waitUntil('two requests', () => requests(bridge.lines).length === 2);
    // The owner approves the first request only after the CLI gave up on it.
    bridge.send({ type: 'permission_response', allow: true });
    bridge.send({ type: 'permission_response', allow: false, message: 'User denied this action' });
    bridge.send({ type: 'end_conversation' });
    assert.deepEqual(await bridge.finished(), { code: 0, signal: null });
    const decided = permissions(layout.record());
    assert.equal(decided.cancelled.behavior, 'deny');
    assert.deepEqual(decided.next, DEFAULT_DENY);
    assert.match(bridge.stderr, /late permission_response/);
  });

  test('stray lines decide nothing: early answers, mode switches, junk', async () => {
    layout = makeLayout();
    const bridge = spawnBridge(layout, { scenario: { steps: [{ tool: { name: 'Bash', input: {}, id: 't1' } }] } });
    bridge.write([
      JSON.stringify(START(layout, { permissionMode: 'interactive' })),
      '{"type":"permission_response","allow":true}',
      '{"type":"set_permission_mode","mode":"autoAllow"}',
      '{"type":"who_knows"}',
      'not json at all',
      '',
    ].join('\n'));
    // Even in autoAllow the app is asked: it alone decides.
    await bridge.waitForLine('permission_request');
    bridge.send({ type: 'permission_response', allow: false });
    bridge.send({ type: 'end_conversation' });
    assert.deepEqual(await bridge.finished(), { code: 0, signal: null });
    assert.deepEqual(permissions(layout.record()), { t1: DEFAULT_DENY });
    assert.ok(!layout.record().some((e) => e.ev === 'setPermissionMode'));
    assert.match(bridge.stderr, /without a pending request/);
    assert.match(bridge.stderr, /permission mode is now autoAllow/);
  });
});
