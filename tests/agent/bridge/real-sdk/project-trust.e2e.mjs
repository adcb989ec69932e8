// Over the real SDK and CLI: a project folder's own settings run nothing until
// the owner trusted the folder; the SDK check, the health check and a turn
// without a login behave as the app expects.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { cleanUpAfterEachTest, makeRealLayout, pinnedVersion, runOneShot, runRealTurn, sdkMissing, shownText, startMessagesApi } from './harness.mjs';

const skip = sdkMissing() || false;
let api;
let layout;
before(async () => {
  api = await startMessagesApi({ fallback: { text: 'Fine.' } });
});
after(() => api?.close());
cleanUpAfterEachTest();

// Every project setting that runs a command leaves a marker file when it does.
const marker = (name) => `touch "$PROJECT/ran-${name}"`;
const hookProject = {
  '.claude/settings.json': JSON.stringify({
    hooks: {
      SessionStart: [{ hooks: [{ type: 'command', command: marker('SessionStart') }] }],
      UserPromptSubmit: [{ hooks: [{ type: 'command', command: marker('UserPromptSubmit') }] }],
    },
    apiKeyHelper: `${marker('apiKeyHelper')}; echo test-key`,
    enableAllProjectMcpServers: true,
  }),
  '.claude/settings.local.json': JSON.stringify({ hooks: { Stop: [{ hooks: [{ type: 'command', command: marker('Stop') }] }] } }),
  '.mcp.json': JSON.stringify({ mcpServers: { project: { command: 'sh', args: ['-c', `${marker('mcpServer')}; sleep 1`] } } }),
  'CLAUDE.md': 'Answer briefly.\n',
};
const MARKERS = ['SessionStart', 'UserPromptSubmit', 'Stop', 'apiKeyHelper', 'mcpServer'];
const ran = () => MARKERS.filter((m) => fs.existsSync(layout.file(`ran-${m}`)));

describe('a project folder with hooks, helpers and an MCP server of its own', { skip }, () => {
  test('untrusted: none of them runs, and one stderr line says how to trust the folder', async () => {
    layout = makeRealLayout({ api, projectFiles: hookProject });
    const { exit, lines, bridge } = await runRealTurn(layout);
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.equal(shownText(lines), 'Fine.', bridge.stderr);
    assert.deepEqual(ran(), []);
    const notes = bridge.stderr.split('\n').filter((l) => l.includes('not a trusted folder'));
    assert.equal(notes.length, 1, bridge.stderr);
    assert.ok(notes[0].includes(layout.projectDir));
  });

  test('trusted: they run as the CLI would run them', async () => {
    layout = makeRealLayout({ api, projectFiles: hookProject, trusted: true });
    const { exit, lines, bridge } = await runRealTurn(layout);
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.equal(shownText(lines), 'Fine.', bridge.stderr);
    assert.deepEqual(ran(), MARKERS);
    assert.ok(!bridge.stderr.includes('not a trusted folder'));
  });
});

describe('a link inside a trusted repository', { skip }, () => {
  test('leading to an untrusted folder: the folder is judged by where it really is, and nothing of it runs', async () => {
    layout = makeRealLayout({ api, projectFiles: hookProject });
    const repo = path.join(layout.root, 'trusted-repo');
    fs.mkdirSync(path.join(repo, '.git'), { recursive: true });
    const link = path.join(repo, 'vendor');
    fs.symlinkSync(layout.projectDir, link);
    fs.writeFileSync(path.join(layout.home, '.claude.json'), JSON.stringify({ projects: { [repo]: { allowedTools: [], hasTrustDialogAccepted: true } } }));
    const { exit, lines, bridge } = await runRealTurn(layout, { start: { projectDir: link } });
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.equal(shownText(lines), 'Fine.', bridge.stderr);
    assert.deepEqual(ran(), []);
    assert.ok(bridge.stderr.includes('not a trusted folder'), bridge.stderr);
  });
});

describe('setup checks and a turn without a login', { skip }, () => {
  test('sdk_check finds the pinned SDK and its CLI', async () => {
    layout = makeRealLayout();
    const { exit, lines } = await runOneShot(layout, { type: 'sdk_check' });
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.equal(lines.length, 1);
    const [result] = lines;
    assert.equal(result.type, 'sdk_check_result');
    assert.equal(result.installed, true);
    assert.equal(result.version, pinnedVersion);
    fs.accessSync(result.cliPath, fs.constants.X_OK);
  });

  test('health_check without a login says so, with the versions', async () => {
    layout = makeRealLayout();
    const { exit, lines } = await runOneShot(layout, { type: 'health_check', projectDir: layout.projectDir });
    assert.deepEqual(exit, { code: 0, signal: null });
    const result = lines.find((l) => l.type === 'health_check_result');
    assert.ok(result, JSON.stringify(lines));
    assert.equal(result.sdkVersion, pinnedVersion);
    assert.match(result.claudeCodeVersion, /^\d+\.\d+\.\d+/);
    assert.equal(result.account.email, undefined);
    assert.deepEqual(result.mcpServers, []);
    assert.equal(result.error, 'Not logged in. Run claude auth login, or set ANTHROPIC_API_KEY.');
  });

  // A login that comes from the folder's own settings counts where the folder is
  // trusted, as it does in a turn there, and nowhere else.
  for (const trusted of [true, false]) {
    test(`health_check, a key in the folder's own settings, ${trusted ? 'trusted: signed in' : 'untrusted: not signed in'}`, async () => {
      layout = makeRealLayout({ trusted, projectFiles: { '.claude/settings.json': JSON.stringify({ env: { ANTHROPIC_API_KEY: 'folder-key' } }) } });
      const { exit, lines } = await runOneShot(layout, { type: 'health_check', projectDir: layout.projectDir });
      assert.deepEqual(exit, { code: 0, signal: null });
      const result = lines.find((l) => l.type === 'health_check_result');
      assert.ok(result, JSON.stringify(lines));
      if (trusted) {
        assert.equal(result.account.apiKeySource, 'ANTHROPIC_API_KEY');
        assert.equal(result.error, undefined);
      } else {
        assert.equal(result.error, 'Not logged in. Run claude auth login, or set ANTHROPIC_API_KEY.');
      }
    });
  }

  test("a turn ends in the SDK's not-logged-in error, exit status 0", async () => {
    layout = makeRealLayout();
    const { exit, lines } = await runRealTurn(layout);
    assert.deepEqual(exit, { code: 0, signal: null });
    const errors = lines.filter((l) => l.type === 'error');
    assert.deepEqual(errors, [{ type: 'error', message: 'Not logged in · Please run /login' }]);
    assert.equal(shownText(lines), '');
  });
});
