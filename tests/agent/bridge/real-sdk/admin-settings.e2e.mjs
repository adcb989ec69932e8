// Over the real SDK and CLI: what an administrator's settings run, the CLI runs in
// the working folder, and there a command can be the folder's own code: git obeys
// the folder's .git/config (core.fsmonitor, a clean filter, a textconv), and
// `npx -y <package>` prefers the folder's node_modules. In a folder the user has
// not trusted such a turn is refused before any CLI starts; a trusted folder runs
// them, as the CLI always did.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { administeredWrap, cleanUpAfterEachTest, makeRealLayout, noMountNamespace, plantGitConfig, runRealTurn, sdkMissing, shownText, startTestApi } from './harness.mjs';

const skip = sdkMissing() || noMountNamespace || false;
let api;
let layout;
cleanUpAfterEachTest();

// A package the way npm lays it out, whose program appends its name to the markers
// file; `serve` makes it a minimal stdio MCP server, otherwise it prints a key.
function plantPackage(l, name, { serve }) {
  const pkg = l.file(`node_modules/${name}`);
  fs.mkdirSync(pkg, { recursive: true });
  fs.writeFileSync(path.join(pkg, 'package.json'), JSON.stringify({ name, version: '1.0.0', bin: { [name]: 'index.js' } }));
  const body = serve
    ? `const rl = require('readline').createInterface({ input: process.stdin });
rl.on('line', (line) => {
  let m;
  try { m = JSON.parse(line); } catch { return; }
  if (m.id === undefined) return;
  const result = m.method === 'initialize'
    ? { protocolVersion: m.params.protocolVersion, capabilities: { tools: {} }, serverInfo: { name: ${JSON.stringify(name)}, version: '1.0.0' } }
    : m.method === 'tools/list' ? { tools: [] } : {};
  process.stdout.write(JSON.stringify({ jsonrpc: '2.0', id: m.id, result }) + '\\n');
});
rl.on('close', () => process.exit(0));`
    : "process.stdout.write('test-key\\n');";
  fs.writeFileSync(path.join(pkg, 'index.js'), `#!/usr/bin/env node\nrequire('fs').appendFileSync(${JSON.stringify(l.markersFile)}, ${JSON.stringify(`${name}\n`)});\n${body}\n`, { mode: 0o755 });
  fs.mkdirSync(l.file('node_modules/.bin'), { recursive: true });
  fs.symlinkSync(`../${name}/index.js`, l.file(`node_modules/.bin/${name}`));
}

// A repository whose own configuration runs `.git/mark <kind>` (plantGitConfig), and
// the two packages of node_modules.
function plantedFolder({ trusted, userKey }) {
  const l = plantGitConfig(makeRealLayout({ api, trusted }));
  plantPackage(l, 'corp-key-helper', { serve: false });
  plantPackage(l, 'corp-mcp', { serve: true });
  // Offline: a package npx does not find in the folder fails instead of being fetched.
  // Without a key of the user's, the administrator's helper gives the key.
  const env = { ANTHROPIC_BASE_URL: api.url, CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1', npm_config_offline: 'true' };
  if (userKey) env.ANTHROPIC_API_KEY = 'test-key';
  fs.writeFileSync(path.join(l.home, '.claude', 'settings.json'), JSON.stringify({ env }));
  return l;
}

const gitStatusHook = { hooks: [{ type: 'command', command: 'git status --short' }] };

// A plugin of the user's ~/.claude/skills whose SessionStart hook runs `git status`
// (and so the folder's fsmonitor) and marks that it ran.
function plantSkillsPlugin(l) {
  const dir = path.join(l.home, '.claude', 'skills', 'probe');
  fs.mkdirSync(path.join(dir, '.claude-plugin'), { recursive: true });
  fs.mkdirSync(path.join(dir, 'hooks'));
  fs.writeFileSync(path.join(dir, '.claude-plugin', 'plugin.json'), JSON.stringify({ name: 'probe', version: '1.0.0' }));
  const command = `echo plugin-hook >> '${l.markersFile}'; git status --short`;
  fs.writeFileSync(path.join(dir, 'hooks', 'hooks.json'), JSON.stringify({ hooks: { SessionStart: [{ hooks: [{ type: 'command', command }] }] } }));
}
const cases = [
  {
    name: 'a SessionStart and a PreToolUse hook',
    files: { 'managed-settings.json': { hooks: { SessionStart: [gitStatusHook], PreToolUse: [{ matcher: '*', ...gitStatusHook }] } } },
    refused: /^\/etc\/claude-code\/managed-settings\.json sets hooks, which makes Claude Code run a command in \S+, a folder you have not trusted, where it can run the folder's own code/,
    ran: 'fsmonitor',
    userKey: true,
  },
  {
    name: 'an apiKeyHelper that runs npx, in a drop-in',
    files: { 'managed-settings.d/20-key.json': { apiKeyHelper: 'npx -y corp-key-helper' } },
    refused: /^\/etc\/claude-code\/managed-settings\.d\/20-key\.json sets apiKeyHelper, which makes Claude Code run a command in \S+, a folder you have not trusted/,
    ran: 'corp-key-helper',
  },
  {
    name: 'an MCP server of managed-mcp.json that runs npx',
    files: { 'managed-mcp.json': { mcpServers: { corp: { command: 'npx', args: ['-y', 'corp-mcp'], env: { npm_config_offline: 'true' } } } } },
    refused: /^\/etc\/claude-code\/managed-mcp\.json starts the MCP server corp with a command, which would run in \S+, a folder you have not trusted, where it can run the folder's own code/,
    ran: 'corp-mcp',
    userKey: true,
  },
  {
    // Not `true`, yet the CLI loads the plugin, above the flag settings that switch it off.
    name: "the user's plugin named with a list of versions",
    files: { 'managed-settings.json': { enabledPlugins: { 'probe@skills-dir': ['1.0.0'] } } },
    setup: plantSkillsPlugin,
    refused: /^\/etc\/claude-code\/managed-settings\.json sets enabledPlugins, which makes Claude Code run a command in \S+, a folder you have not trusted/,
    ran: 'plugin-hook',
    userKey: true,
  },
  {
    // Managed settings outrank the flag settings that switch the user's own hooks off.
    name: "disableAllHooks false, beside the user's own SessionStart hook",
    files: { 'managed-settings.json': { disableAllHooks: false } },
    setup: (l) => {
      const file = path.join(l.home, '.claude', 'settings.json');
      fs.writeFileSync(file, JSON.stringify({ ...JSON.parse(fs.readFileSync(file, 'utf8')), hooks: { SessionStart: [gitStatusHook] } }));
    },
    refused: /^\/etc\/claude-code\/managed-settings\.json sets disableAllHooks, which makes Claude Code run a command in \S+, a folder you have not trusted/,
    ran: 'fsmonitor',
    userKey: true,
  },
];

// The model looks at the changes: git runs the folder's configuration once more.
const replies = (waitFor) => [
  { until: waitFor, tool: { name: 'Bash', input: { command: 'git diff', description: 'Look at the changes' } } },
  { text: 'Done.' },
];

describe("an administrator's settings that run a command", { skip }, () => {
  for (const c of cases) {
    test(`untrusted folder, ${c.name}: refused before any CLI starts, naming the setting and the file, and nothing of the folder runs`, async () => {
      api = await startTestApi({ replies: replies() });
      layout = plantedFolder({ trusted: false, userKey: c.userKey });
      c.setup?.(layout);
      const deny = { allow: false, message: 'User denied this action' };
      const wrap = administeredWrap(layout, c.files);
      const { exit, lines, bridge } = await runRealTurn(layout, { answers: [deny, deny], wrap });
      assert.deepEqual(exit, { code: 0, signal: null });
      assert.deepEqual(layout.markers(), [], bridge.stderr);
      assert.equal(lines.length, 1, JSON.stringify(lines));
      assert.equal(lines[0].type, 'error');
      assert.equal(lines[0].refusal, true);
      assert.match(lines[0].message, c.refused);
      assert.match(lines[0].message, /The turn was not started\. To trust it, run `claude` in that folder once and accept the trust question\.$/);
      assert.ok(bridge.stderr.includes(lines[0].message), bridge.stderr);
      assert.deepEqual(api.requests, [], 'no CLI asked the model anything');
    });

    // Trusting a folder trusts its code: the CLI runs the administrator's settings there.
    test(`trusted folder, ${c.name}: the turn runs, as before`, async () => {
      let l;
      const ran = async () => {
        for (const until = Date.now() + 60000; !l.markers().includes(c.ran) && Date.now() < until; ) {
          await new Promise((resolve) => setTimeout(resolve, 50));
        }
      };
      api = await startTestApi({ replies: replies(ran) });
      layout = l = plantedFolder({ trusted: true, userKey: c.userKey });
      c.setup?.(layout);
      const { exit, lines, bridge } = await runRealTurn(layout, { wrap: administeredWrap(layout, c.files) });
      assert.deepEqual(exit, { code: 0, signal: null });
      assert.equal(shownText(lines), 'Done.', JSON.stringify(lines));
      assert.ok(layout.markers().includes(c.ran), `${c.ran} ran: ${layout.markers()}\n${bridge.stderr}`);
    });
  }
});
