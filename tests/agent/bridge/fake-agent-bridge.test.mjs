// The fake bridge the C++ tests launch: scenario lookup, steps, exits, and the record.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { afterEach, describe, test } from 'node:test';

import { readJsonLines } from '../../support/whole-lines.mjs';
import { BridgeProcess, repoRoot } from './fixtures/harness.mjs';

const FAKE = path.join(repoRoot, 'tests/support/fake-agent-bridge.js');

let root;
afterEach(() => root && fs.rmSync(root, { recursive: true, force: true }));

function makeDirs() {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'fake-bridge-test-'));
  const dirs = { root, home: path.join(root, 'home'), project: path.join(root, 'project'), cwd: path.join(root, 'cwd') };
  for (const d of [dirs.home, dirs.project, dirs.cwd]) fs.mkdirSync(d);
  return dirs;
}

/** Creates <base>/.fake-bridge (with scenario.json when given); returns the folder. */
function fakeFolder(base, scenario) {
  const dir = path.join(base, '.fake-bridge');
  fs.mkdirSync(dir, { recursive: true });
  if (scenario !== undefined) {
    fs.writeFileSync(path.join(dir, 'scenario.json'), typeof scenario === 'string' ? scenario : JSON.stringify(scenario));
  }
  return dir;
}

function readRecord(dir) {
  return readJsonLines(path.join(dir, 'record.jsonl'));
}

function launch(dirs, { cwd = dirs.cwd } = {}) {
  const child = spawn(process.execPath, [FAKE], {
    cwd,
    env: { PATH: process.env.PATH, HOME: dirs.home, NO_COLOR: '1' },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  return new BridgeProcess(child, []);
}

const start = (dirs, extra = {}) => ({ type: 'start', prompt: 'hi there', model: 'claude-sonnet-4-5', projectDir: dirs.project, permissionMode: 'interactive', ...extra });
const END = '{"type":"end_conversation"}\n';

describe('fake bridge defaults and lookup', () => {
  const defaults = [
    {
      name: 'start',
      input: (d) => JSON.stringify(start(d)) + '\n' + END,
      lines: [
        { type: 'session_info', sessionId: 'fake-session-1' },
        { type: 'text_delta', text: 'echo: hi there' },
        { type: 'token_usage', inputTokens: 10, outputTokens: 5 },
      ],
    },
    { name: 'sdk_check', input: () => '{"type":"sdk_check"}\n', lines: [{ type: 'sdk_check_result', installed: true, version: '0.0.0-fake', cliPath: '/fake/claude' }] },
    {
      name: 'health_check',
      input: () => '{"type":"health_check"}\n',
      lines: [{ type: 'health_check_result', account: { email: 'test@example.com', organization: 'Test Org' }, sdkVersion: '0.0.0-fake', mcpServers: [] }],
    },
    { name: 'invalid first line', input: () => '{}\n', lines: [{ type: 'error', message: 'Invalid first message' }] },
  ];
  for (const c of defaults) {
    test(`defaults without a folder: ${c.name}`, async () => {
      const dirs = makeDirs();
      const fake = launch(dirs);
      fake.write(c.input(dirs));
      fake.endInput();
      assert.deepEqual(await fake.finished(), { code: 0, signal: null });
      assert.deepEqual(fake.lines, c.lines);
      assert.ok(!fs.existsSync(path.join(dirs.home, '.fake-bridge')), 'nothing recorded without a folder');
    });
  }

  const lookups = [
    { name: 'project folder first', folders: ['project', 'cwd', 'home'], command: 'start', winner: 'project' },
    { name: 'then the cwd', folders: ['cwd', 'home'], command: 'start', winner: 'cwd' },
    { name: 'then HOME', folders: ['home'], command: 'start', winner: 'home' },
    { name: 'a health check with a project folder', folders: ['project', 'home'], command: 'health_check', winner: 'project' },
    { name: 'an sdk_check has no project folder', folders: ['home'], command: 'sdk_check', winner: 'home' },
  ];
  for (const c of lookups) {
    test(`lookup: ${c.name}`, async () => {
      const dirs = makeDirs();
      const folders = Object.fromEntries(c.folders.map((f) => [f, fakeFolder(dirs[f], { [c.command]: [{ line: { type: 'text_delta', text: f } }] })]));
      const fake = launch(dirs);
      const command = c.command === 'start' ? start(dirs) : { type: c.command, projectDir: dirs.project };
      fake.write(JSON.stringify(command) + '\n' + END);
      assert.deepEqual(await fake.finished(), { code: 0, signal: null });
      assert.deepEqual(fake.lines, [{ type: 'text_delta', text: c.winner }]);
      for (const [name, dir] of Object.entries(folders)) {
        assert.equal(readRecord(dir).length > 0, name === c.winner, `record in ${name}`);
      }
    });
  }
});

describe('fake bridge record', () => {
  test('every stdin line verbatim with its byte count, launch facts first', async () => {
    const DENY = '{"type":"permission_response","allow":false,"message":"User denied this action"}';
    const FOLLOW_UP = '{"type":"user_message","message":"naïve ✓"}';
    const dirs = makeDirs();
    const folder = fakeFolder(dirs.home, { start: [{ hang: true }], onStop: 'ignore', onSigterm: 'exit0' });
    const fake = launch(dirs);
    const first = JSON.stringify(start(dirs)).replaceAll('/', '\\/');
    fake.write(`${first}\n${DENY}\n`);
    fake.write(`${FOLLOW_UP}\n${END}{"type":"stop"}\n{"partial"`);
    await fake.waitUntil('the stop line recorded', () => readRecord(folder).some((e) => e.line === '{"type":"stop"}'));
    fake.endInput();
    await fake.waitUntil('stdin end recorded', () => readRecord(folder).some((e) => e.kind === 'stdinClosed'));
    fake.child.kill('SIGTERM');
    assert.deepEqual(await fake.finished(), { code: 0, signal: null });

    const record = readRecord(folder);
    const launchEntry = record[0];
    assert.equal(launchEntry.kind, 'launch');
    assert.equal(launchEntry.run, 0);
    assert.deepEqual(launchEntry.env, { PATH: process.env.PATH, HOME: dirs.home, NO_COLOR: '1' });
    assert.equal(launchEntry.cwd, dirs.cwd);
    assert.equal(launchEntry.argv[1], FAKE);
    assert.deepEqual(record.slice(1).map(({ t, ...e }) => (assert.equal(typeof t, 'number'), e)), [
      { kind: 'stdin', line: first, bytes: Buffer.byteLength(first) + 1 },
      { kind: 'stdin', line: DENY, bytes: Buffer.byteLength(DENY) + 1 },
      { kind: 'stdin', line: FOLLOW_UP, bytes: Buffer.byteLength(FOLLOW_UP) + 1 },
      { kind: 'stdin', line: '{"type":"end_conversation"}', bytes: 28 },
      { kind: 'stdin', line: '{"type":"stop"}', bytes: 16 },
      { kind: 'stdin', line: '{"partial"', bytes: 10, unterminated: true },
      { kind: 'stdinClosed' },
      { kind: 'sigterm' },
    ]);
  });

  test('stop line then SIGTERM at once, as the runner sends them, keep their order', async () => {
    const dirs = makeDirs();
    const folder = fakeFolder(dirs.home, { start: [{ hang: true }], onStop: 'ignore' });
    const fake = launch(dirs);
    fake.send(start(dirs));
    await fake.waitUntil('the start line recorded', () => readRecord(folder).length === 2);
    fake.send({ type: 'stop' });
    fake.child.kill('SIGTERM');
    fake.endInput();
    assert.deepEqual(await fake.finished(), { code: 0, signal: null });
    const events = readRecord(folder).map((e) => e.line ?? e.kind);
    const stopAt = events.indexOf('{"type":"stop"}');
    assert.ok(stopAt >= 0 && stopAt < events.indexOf('sigterm'), events.join(' | '));
  });

  test('launches are numbered per folder and pick their run', async () => {
    const dirs = makeDirs();
    const folder = fakeFolder(dirs.home, {
      start: [{ line: { type: 'text_delta', text: 'base' } }],
      exitAfter: 'steps',
      runs: [
        { start: [{ line: { type: 'error', message: 'No conversation found with session ID: s1' } }] },
        {},
      ],
    });
    const seen = [];
    for (let i = 0; i < 3; i += 1) {
      const fake = launch(dirs);
      fake.send(start(dirs));
      assert.deepEqual(await fake.finished(), { code: 0, signal: null });
      seen.push(fake.lines.map((l) => l.message ?? l.text));
    }
    assert.deepEqual(seen, [['No conversation found with session ID: s1'], ['base'], ['base']]);
    assert.deepEqual(readRecord(folder).filter((e) => e.kind === 'launch').map((e) => e.run), [0, 1, 2]);
  });
});

describe('fake bridge steps', () => {
  const cases = [
    {
      name: 'raw text, bytes split inside a character, stderr',
      scenario: { start: [{ raw: '{"type":"text_delta",' }, { sleep: 20 }, { raw: '"text":"a' }, { rawHex: 'e2' }, { sleep: 20 }, { rawHex: '9c 93' }, { raw: '"}\r\n\n' }, { stderr: 'warn\n' }], exitAfter: 'steps' },
      input: (d) => JSON.stringify(start(d)) + '\n',
      stdout: '{"type":"text_delta","text":"a✓"}\r\n\n',
      stderr: 'warn\n',
      exit: { code: 0, signal: null },
    },
    {
      name: 'permission answered allow, then deny, one queued before it was awaited',
      scenario: {
        start: [
          { line: { type: 'permission_request', toolName: 'Bash', input: '{}' } },
          { await: 'permission_response', allow: [{ line: { type: 'text_delta', text: 'allowed' } }], deny: [{ line: { type: 'text_delta', text: 'denied' } }] },
          { await: 'permission_response', allow: [{ line: { type: 'text_delta', text: 'allowed' } }], deny: [{ line: { type: 'text_delta', text: 'denied' } }] },
          { await: 'permission_response', allow: [{ line: { type: 'text_delta', text: 'allowed' } }], deny: [{ line: { type: 'text_delta', text: 'denied' } }] },
        ],
      },
      input: (d) => [JSON.stringify(start(d)), '{"type":"permission_response","allow":true}', '{"type":"permission_response","allow":"true"}', '{"type":"permission_response","allow":false,"message":"no"}', END].join('\n'),
      texts: ['allowed', 'denied', 'denied'],
      exit: { code: 0, signal: null },
    },
    {
      name: 'an unanswered permission times out into its branch',
      scenario: { start: [{ await: 'permission_response', timeoutMs: 50, timeout: [{ line: { type: 'text_delta', text: 'timed out' } }] }] },
      input: (d) => JSON.stringify(start(d)) + '\n' + END,
      texts: ['timed out'],
      exit: { code: 0, signal: null },
    },
    {
      name: 'follow-up then end_conversation awaited; the prompt echoed',
      scenario: { start: [{ await: 'user_message' }, { await: 'end_conversation' }, { echoPrompt: true }], exitAfter: 'steps' },
      input: (d) => JSON.stringify(start(d)) + '\n{"type":"user_message","message":"file"}\n' + END,
      texts: ['echo: hi there'],
      exit: { code: 0, signal: null },
    },
    {
      name: 'exit status from a step',
      scenario: { start: [{ line: { type: 'text_delta', text: 'bye' } }, { exit: 1 }, { line: { type: 'text_delta', text: 'never' } }] },
      input: (d) => JSON.stringify(start(d)) + '\n',
      texts: ['bye'],
      exit: { code: 1, signal: null },
    },
    {
      name: 'exitCode after the steps',
      scenario: { health_check: [{ line: { type: 'error', message: 'x' } }], exitCode: 2 },
      input: () => '{"type":"health_check"}\n',
      exit: { code: 2, signal: null },
    },
    {
      name: 'death by SIGKILL after output',
      scenario: { start: [{ line: { type: 'text_delta', text: 'last words' } }, { signal: 'SIGKILL' }] },
      input: (d) => JSON.stringify(start(d)) + '\n',
      texts: ['last words'],
      exit: { code: null, signal: 'SIGKILL' },
    },
    {
      name: 'a stop line ends it by default',
      scenario: { start: [{ hang: true }] },
      input: (d) => JSON.stringify(start(d)) + '\n{"type":"stop"}\n',
      exit: { code: 0, signal: null },
    },
    {
      name: 'closing stdin ends a turn like a stop',
      scenario: { start: [{ hang: true }] },
      input: (d) => JSON.stringify(start(d)) + '\n',
      endInput: true,
      exit: { code: 0, signal: null },
    },
    {
      name: 'a broken scenario is loud',
      scenario: '{"start": [',
      input: (d) => JSON.stringify(start(d)) + '\n',
      exit: { code: 3, signal: null },
      check: (fake) => assert.match(fake.lines[0].message, /^Fake bridge scenario error: /),
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const dirs = makeDirs();
      fakeFolder(dirs.home, c.scenario);
      const fake = launch(dirs);
      fake.write(c.input(dirs));
      if (c.endInput) fake.endInput();
      assert.deepEqual(await fake.finished(), c.exit);
      if (c.stdout !== undefined) assert.equal(fake.stdout, c.stdout);
      if (c.stderr !== undefined) assert.equal(fake.stderr, c.stderr);
      if (c.texts) assert.deepEqual(fake.lines.filter((l) => l.type === 'text_delta').map((l) => l.text), c.texts);
      c.check?.(fake);
    });
  }
});

describe('fake bridge SIGTERM handling', () => {
  const cases = [
    { onSigterm: 'exit0', exit: { code: 0, signal: null } },
    { onSigterm: 'die', exit: { code: null, signal: 'SIGTERM' } },
    { onSigterm: 'ignore', exit: { code: null, signal: 'SIGKILL' } },
  ];
  for (const c of cases) {
    test(`onSigterm ${c.onSigterm}`, async () => {
      const dirs = makeDirs();
      const folder = fakeFolder(dirs.home, { start: [{ hang: true }], onStop: 'ignore', onSigterm: c.onSigterm });
      const fake = launch(dirs);
      fake.send(start(dirs));
      fake.send({ type: 'stop' });
      await fake.waitUntil('the stop line recorded', () => readRecord(folder).some((e) => e.line === '{"type":"stop"}'));
      fake.child.kill('SIGTERM');
      await fake.waitUntil('SIGTERM recorded', () => readRecord(folder).some((e) => e.kind === 'sigterm'));
      if (c.onSigterm === 'ignore') {
        // Still alive and reading: only the runner's SIGKILL 3 s later ends it.
        fake.write('{"type":"user_message","message":"still there?"}\n');
        await fake.waitUntil('a line after SIGTERM recorded', () => readRecord(folder).some((e) => e.line?.includes('still there?')));
        fake.child.kill('SIGKILL');
      }
      assert.deepEqual(await fake.finished(), c.exit);
    });
  }
});

describe('fake bridge gates', () => {
  test('awaitFile holds the steps after it until the test makes the file', async () => {
    const dirs = makeDirs();
    const folder = fakeFolder(dirs.home, {
      start: [{ line: { type: 'text_delta', text: 'before' } }, { awaitFile: 'go' }, { line: { type: 'text_delta', text: 'after' } }],
      exitAfter: 'steps',
    });
    const fake = launch(dirs);
    fake.send(start(dirs));
    await fake.waitUntil('the line before the gate', () => fake.lines.some((l) => l.text === 'before'));
    // A line the fake echoes back proves it is reading while the gate is shut.
    fake.write('{"type":"user_message","message":"still shut?"}\n');
    await fake.waitUntil('a line read at the gate', () => readRecord(folder).some((e) => e.line?.includes('still shut?')));
    assert.ok(!fake.lines.some((l) => l.text === 'after'), 'a step past a shut gate ran');
    fs.writeFileSync(path.join(folder, 'go'), '');
    await fake.waitUntil('the line after the gate', () => fake.lines.some((l) => l.text === 'after'));
    assert.deepEqual(await fake.finished(), { code: 0, signal: null });
  });
});
