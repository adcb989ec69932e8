// sdk_check and health_check: one command on stdin (closed at once), one answer line.
import assert from 'node:assert/strict';
import path from 'node:path';
import { afterEach, describe, test } from 'node:test';

import { makeLayout, platformKey, realSdkInstalledGlobally, spawnBridge } from './fixtures/harness.mjs';

const NOT_INSTALLED = 'Claude Agent SDK is not installed. Run: npm install -g @anthropic-ai/claude-agent-sdk';
const NOT_LOGGED_IN = 'Not logged in. Run claude auth login, or set ANTHROPIC_API_KEY.';
const noGlobalSdk = realSdkInstalledGlobally() ? 'the real SDK is installed globally on this machine' : false;

let layout;
afterEach(() => layout?.cleanup());

// As the app does it: one line, stdin closed at once, cwd the app's own.
async function oneShot(command, { layoutOptions, scenario } = {}) {
  layout = makeLayout(layoutOptions);
  // The CLI keeps running until it is closed.
  const bridge = spawnBridge(layout, { scenario: { steps: [{ hang: true }], ...scenario }, cwd: layout.root });
  const input = typeof command === 'function' ? command(layout) : command;
  bridge.write(typeof input === 'string' ? input : JSON.stringify(input) + '\n');
  bridge.endInput();
  const exit = await bridge.finished();
  return { exit, lines: bridge.lines, bridge, record: layout.record() };
}

function platformBinaryPath(root, sdkHome = 'node_modules') {
  return path.join(root, sdkHome, '@anthropic-ai/claude-agent-sdk/node_modules', `@anthropic-ai/claude-agent-sdk-${platformKey}`, 'claude');
}

describe('sdk_check', () => {
  const cases = [
    {
      name: 'SDK and its CLI binary beside the bridge',
      layoutOptions: {},
      expected: (root) => ({ type: 'sdk_check_result', installed: true, version: '0.3.346-standin', cliPath: platformBinaryPath(root) }),
    },
    {
      name: 'SDK found through npm root -g',
      layoutOptions: { sdkAt: 'npm-root' },
      expected: (root) => ({ type: 'sdk_check_result', installed: true, version: '0.3.346-standin', cliPath: platformBinaryPath(root, 'npm-global/lib/node_modules') }),
      skip: noGlobalSdk,
    },
    {
      name: 'platform package missing',
      layoutOptions: { binary: 'missing' },
      expected: () => ({
        type: 'sdk_check_result', installed: false, version: '0.3.346-standin',
        error: `The Claude Code binary for ${platformKey} is missing (@anthropic-ai/claude-agent-sdk-${platformKey})`,
      }),
    },
    {
      name: 'binary not executable',
      layoutOptions: { binary: 'not-executable' },
      expected: (root) => ({
        type: 'sdk_check_result', installed: false, version: '0.3.346-standin',
        error: `The Claude Code binary is not executable: ${platformBinaryPath(root)}`,
      }),
    },
    {
      // npm creates the file with its mode, then writes it: a killed install leaves it executable.
      name: 'binary cut short',
      layoutOptions: { binary: 'cut' },
      expected: (root) => ({
        type: 'sdk_check_result', installed: false, version: '0.3.346-standin',
        error: `The Claude Code binary holds 10 of its 17 bytes: ${platformBinaryPath(root)}`,
      }),
    },
    {
      name: 'no SDK anywhere',
      layoutOptions: { sdk: false },
      expected: () => ({ type: 'sdk_check_result', installed: false, error: NOT_INSTALLED }),
      skip: noGlobalSdk,
    },
  ];
  for (const c of cases) {
    test(c.name, { skip: c.skip }, async () => {
      // Later lines mean nothing to a one-shot command.
      const { exit, lines, record } = await oneShot('{"type":"sdk_check"}\n{"type":"stop"}\njunk\n', { layoutOptions: c.layoutOptions });
      assert.deepEqual(exit, { code: 0, signal: null });
      assert.deepEqual(lines, [c.expected(layout.root)]);
      assert.deepEqual(record, [], 'no CLI is started');
    });
  }
});

describe('health_check', () => {
  const account = { email: 'ada@example.com', organization: 'Analytical Engines', tokenSource: 'claude.ai', subscriptionType: 'max' };
  const cases = [
    {
      name: 'signed in, MCP servers polled until none is pending',
      command: (l) => ({ type: 'health_check', projectDir: l.projectDir, model: 'claude-opus-4-1' }),
      scenario: {
        init: { account: { ...account, apiProvider: 'firstParty' } },
        mcp: [
          [{ name: 'files', status: 'pending' }, { name: 'web', status: 'failed', error: 'spawn ENOENT' }],
          [{ name: 'files', status: 'connected' }, { name: 'web', status: 'failed', error: 'spawn ENOENT' }, 'junk'],
        ],
      },
      expected: {
        type: 'health_check_result', account, sdkVersion: '0.3.346-standin', claudeCodeVersion: '2.1.346-standin',
        mcpServers: [{ name: 'files', status: 'connected' }, { name: 'web', status: 'failed', error: 'spawn ENOENT' }],
      },
      check: (record, l) => {
        const query = record.find((e) => e.ev === 'query');
        assert.equal(query.options.cwd, l.home, 'the home folder, never the project folder');
        assert.equal(query.options.model, 'claude-opus-4-1');
        assert.equal(query.options.permissionMode, 'default');
        assert.equal(record.filter((e) => e.ev === 'mcpServerStatus').length, 2);
        assert.ok(!record.some((e) => e.ev === 'input'), 'no prompt is sent to the model');
        assert.ok(record.some((e) => e.ev === 'close'));
      },
    },
    {
      name: 'API key without an email is not "not logged in"',
      command: () => ({ type: 'health_check' }),
      scenario: { init: { account: { apiKeySource: 'ANTHROPIC_API_KEY', tokenSource: 'none' } } },
      expected: {
        type: 'health_check_result', account: { apiKeySource: 'ANTHROPIC_API_KEY', tokenSource: 'none' },
        sdkVersion: '0.3.346-standin', claudeCodeVersion: '2.1.346-standin', mcpServers: [],
      },
      check: (record, l) => {
        const query = record.find((e) => e.ev === 'query');
        assert.equal(query.options.cwd, l.home);
        assert.equal(query.options.model, undefined);
      },
    },
    {
      name: 'no credential at all',
      command: () => ({ type: 'health_check' }),
      scenario: { init: { account: { tokenSource: 'none', apiProvider: 'firstParty', email: 42 } } },
      expected: {
        type: 'health_check_result', account: { tokenSource: 'none' }, sdkVersion: '0.3.346-standin',
        claudeCodeVersion: '2.1.346-standin', mcpServers: [], error: NOT_LOGGED_IN,
      },
    },
    {
      name: 'CLI start fails: the error carries the stderr tail',
      command: () => ({ type: 'health_check' }),
      scenario: { init: { reject: 'Control request failed' }, stderrAtStart: 'Error: settings.json is not valid JSON\n' },
      expected: { type: 'error', message: 'Control request failed — Error: settings.json is not valid JSON' },
    },
    {
      name: 'CLI dies before it is ready',
      command: () => ({ type: 'health_check' }),
      scenario: { init: { hang: true }, steps: [{ throw: { message: 'Claude Code native binary not found at /x/claude' } }] },
      expected: { type: 'error', message: 'Claude Code native binary not found at /x/claude' },
    },
    {
      name: 'project folder missing',
      command: () => ({ type: 'health_check', projectDir: '/nonexistent/project' }),
      expected: { type: 'error', message: 'Project folder not found: /nonexistent/project' },
    },
    {
      name: 'no SDK anywhere',
      layoutOptions: { sdk: false },
      command: () => ({ type: 'health_check' }),
      expected: {
        type: 'error',
        message: 'Claude Agent SDK is not installed: @anthropic-ai/claude-agent-sdk was not found beside the bridge or in the global npm folders',
      },
      skip: noGlobalSdk,
    },
  ];
  for (const c of cases) {
    test(c.name, { skip: c.skip }, async () => {
      const { exit, lines, record } = await oneShot(c.command, { layoutOptions: c.layoutOptions, scenario: c.scenario });
      assert.deepEqual(exit, { code: 0, signal: null });
      assert.deepEqual(lines, [c.expected]);
      c.check?.(record, layout);
    });
  }

  test('SIGTERM at the app\'s time limit ends it cleanly', async () => {
    layout = makeLayout();
    const bridge = spawnBridge(layout, { scenario: { init: { hang: true }, steps: [{ hang: true }] } });
    bridge.send({ type: 'health_check' });
    bridge.endInput();
    await bridge.waitForStderr('standin: query');
    bridge.child.kill('SIGTERM');
    assert.deepEqual(await bridge.finished(), { code: 0, signal: null });
    assert.equal(bridge.stdout, '');
    assert.ok(layout.record().some((e) => e.ev === 'close'));
  });
});
