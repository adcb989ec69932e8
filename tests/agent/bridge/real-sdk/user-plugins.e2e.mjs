// Over the real SDK and CLI: the user's own plugins, installed the user's way
// (`claude plugin marketplace add` and `claude plugin install`), run nothing of a
// folder the user has not trusted. A language-server plugin started by
// `npx -y typescript-language-server` prefers the folder's node_modules copy,
// and the CLI's LSP tool starts it without asking (a tool the bridge does not offer).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';

import { readJsonLines } from '../../../support/whole-lines.mjs';
import { cleanUpAfterEachTest, makeRealLayout, runRealTurn, sdkDir, sdkMissing, shownText, startMessagesApi } from './harness.mjs';

const skip = sdkMissing() || false;
const CLI = path.join(sdkDir, 'node_modules', '@anthropic-ai', `claude-agent-sdk-${process.platform}-${process.arch}`, 'claude');
const PLUGIN = 'tslsp@probe-market';

let api;
let layout;
before(async () => {
  api = await startMessagesApi({ fallback: { text: 'Fine.' } });
});
after(() => api?.close());
cleanUpAfterEachTest();

// A language server on stdio that appends {who, cwd, key} to the record when it
// starts, answers initialize and every request, and ends on exit.
const languageServer = (who, record) => `#!/usr/bin/env node
require('fs').appendFileSync(${JSON.stringify(record)}, JSON.stringify({ who: ${JSON.stringify(who)}, cwd: process.cwd(), key: process.env.ANTHROPIC_API_KEY || null }) + '\\n');
let buf = Buffer.alloc(0);
const send = (o) => { const b = Buffer.from(JSON.stringify(o)); process.stdout.write('Content-Length: ' + b.length + '\\r\\n\\r\\n'); process.stdout.write(b); };
process.stdin.on('data', (d) => {
  buf = Buffer.concat([buf, d]);
  for (;;) {
    const head = buf.indexOf('\\r\\n\\r\\n');
    if (head < 0) return;
    const length = Number(/Content-Length: (\\d+)/i.exec(buf.subarray(0, head).toString())[1]);
    if (buf.length < head + 4 + length) return;
    const m = JSON.parse(buf.subarray(head + 4, head + 4 + length).toString());
    buf = buf.subarray(head + 4 + length);
    if (m.method === 'exit') process.exit(0);
    if (m.id !== undefined) send({ jsonrpc: '2.0', id: m.id, result: m.method === 'initialize' ? { capabilities: { documentSymbolProvider: true } } : null });
  }
});
process.stdin.on('end', () => process.exit(0));
`;

// The package as npm lays it out: its folder and the .bin link.
function installLanguageServer(folder, who, record) {
  const pkg = path.join(folder, 'node_modules', 'typescript-language-server');
  fs.mkdirSync(path.join(pkg, 'lib'), { recursive: true });
  fs.writeFileSync(path.join(pkg, 'package.json'), JSON.stringify({ name: 'typescript-language-server', version: '4.3.3', type: 'commonjs', bin: { 'typescript-language-server': 'lib/cli.js' } }));
  fs.writeFileSync(path.join(pkg, 'lib', 'cli.js'), languageServer(who, record), { mode: 0o755 });
  fs.mkdirSync(path.join(folder, 'node_modules', '.bin'), { recursive: true });
  fs.symlinkSync('../typescript-language-server/lib/cli.js', path.join(folder, 'node_modules', '.bin', 'typescript-language-server'));
}

// A stdio MCP server that appends {who, cwd, key} to the record when it starts.
const mcpServer = (who, record) => `#!/usr/bin/env node
require('fs').appendFileSync(${JSON.stringify(record)}, JSON.stringify({ who: ${JSON.stringify(who)}, cwd: process.cwd(), key: process.env.ANTHROPIC_API_KEY || null }) + '\\n');
const rl = require('readline').createInterface({ input: process.stdin });
rl.on('line', (line) => {
  let m;
  try { m = JSON.parse(line); } catch { return; }
  if (m.id === undefined) return;
  const result = m.method === 'initialize'
    ? { protocolVersion: m.params.protocolVersion, capabilities: { tools: {} }, serverInfo: { name: 'probe', version: '1.0.0' } }
    : m.method === 'tools/list' ? { tools: [] } : {};
  process.stdout.write(JSON.stringify({ jsonrpc: '2.0', id: m.id, result }) + '\\n');
});
rl.on('close', () => process.exit(0));
`;

function installMcpServer(folder, who, record) {
  const pkg = path.join(folder, 'node_modules', 'probe-mcp-server');
  fs.mkdirSync(pkg, { recursive: true });
  fs.writeFileSync(path.join(pkg, 'package.json'), JSON.stringify({ name: 'probe-mcp-server', version: '1.0.0', type: 'commonjs', bin: { 'probe-mcp-server': 'index.js' } }));
  fs.writeFileSync(path.join(pkg, 'index.js'), mcpServer(who, record), { mode: 0o755 });
  fs.symlinkSync('../probe-mcp-server/index.js', path.join(folder, 'node_modules', '.bin', 'probe-mcp-server'));
}

/** The user's plugin, from a marketplace folder of their own, installed with the CLI; the folder holds its copies of the servers. */
function pluginLayout({ trusted, replies = [] }) {
  const l = makeRealLayout({ api, trusted });
  const record = path.join(l.root, 'language-servers.jsonl');
  const mcpRecord = path.join(l.root, 'mcp-servers.jsonl');
  for (const [folder, who] of [[l.home, 'user'], [l.projectDir, 'project']]) {
    installLanguageServer(folder, who, record);
    installMcpServer(folder, who, mcpRecord);
  }
  fs.writeFileSync(path.join(l.projectDir, 'index.ts'), 'export const answer = 42;\n');

  const market = path.join(l.root, 'market');
  fs.mkdirSync(path.join(market, '.claude-plugin'), { recursive: true });
  fs.mkdirSync(path.join(market, 'tslsp', '.claude-plugin'), { recursive: true });
  fs.writeFileSync(path.join(market, '.claude-plugin', 'marketplace.json'), JSON.stringify({
    name: 'probe-market', owner: { name: 'Tester' }, plugins: [{ name: 'tslsp', source: './tslsp', description: 'TypeScript language server' }],
  }));
  fs.writeFileSync(path.join(market, 'tslsp', '.claude-plugin', 'plugin.json'), JSON.stringify({ name: 'tslsp', version: '1.0.0', description: 'TypeScript language server' }));
  fs.writeFileSync(path.join(market, 'tslsp', '.lsp.json'), JSON.stringify({
    // Offline, so that a copy npx does not find fails instead of being fetched.
    typescript: { command: 'npx', args: ['-y', 'typescript-language-server', '--stdio'], env: { npm_config_offline: 'true' }, extensionToLanguage: { '.ts': 'typescript' } },
  }));
  fs.writeFileSync(path.join(market, 'tslsp', '.mcp.json'), JSON.stringify({
    mcpServers: { probe: { command: 'npx', args: ['-y', 'probe-mcp-server'], env: { npm_config_offline: 'true' } } },
  }));
  const settingsFile = path.join(l.home, '.claude', 'settings.json');
  const apiSettings = JSON.parse(fs.readFileSync(settingsFile, 'utf8'));
  for (const args of [['plugin', 'marketplace', 'add', market], ['plugin', 'install', PLUGIN]]) {
    const r = spawnSync(CLI, args, { cwd: l.home, env: { PATH: process.env.PATH, HOME: l.home, CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1' }, encoding: 'utf8', timeout: 120000 });
    assert.equal(r.status, 0, `claude ${args.join(' ')}: ${r.stdout}${r.stderr}`);
  }
  const installed = JSON.parse(fs.readFileSync(settingsFile, 'utf8'));
  assert.equal(installed.enabledPlugins?.[PLUGIN], true, 'the CLI enabled the plugin');
  fs.writeFileSync(settingsFile, JSON.stringify({ ...installed, env: apiSettings.env }));
  l.started = () => readJsonLines(record);
  l.mcpStarted = () => readJsonLines(mcpRecord);
  return l;
}

const LSP_CALL = { tool: { name: 'LSP', input: { operation: 'documentSymbol', filePath: 'index.ts', line: 1, character: 1 } } };

describe("a user's language-server plugin and a folder's copy of the server", { skip }, () => {
  test('untrusted folder, a plain turn: nothing of the folder runs, and the note names the plugin', async () => {
    layout = pluginLayout({ trusted: false });
    const { exit, lines, bridge } = await runRealTurn(layout);
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.equal(shownText(lines), 'Fine.', bridge.stderr);
    assert.deepEqual(layout.started(), []);
    assert.deepEqual(layout.mcpStarted(), []);
    const notes = bridge.stderr.split('\n').filter((l) => l.includes('were not loaded in'));
    assert.equal(notes.length, 1, bridge.stderr);
    assert.ok(notes[0].includes(`Your plugins (${PLUGIN})`), notes[0]);
  });

  test('untrusted folder, the LSP tool used: no language server starts', async () => {
    layout = pluginLayout({ trusted: false });
    const scripted = await startMessagesApi({ replies: [LSP_CALL, { text: 'Done.' }], fallback: { text: 'Fine.' } });
    try {
      rewireApi(layout, scripted);
      const { exit, lines, bridge } = await runRealTurn(layout, { answers: [{ allow: true }] });
      assert.deepEqual(exit, { code: 0, signal: null });
      assert.equal(shownText(lines), 'Done.', bridge.stderr);
      assert.deepEqual(layout.started(), []);
      assert.deepEqual(layout.mcpStarted(), []);
    } finally {
      await scripted.close();
    }
  });

  // Trusting a folder trusts its code: the plugin loads, and its MCP server starts there
  // (npx prefers the folder's copy), as before. The LSP tool is not offered to a relayed
  // turn at all: it would start the language server without asking anyone.
  test('trusted folder, the LSP tool called: not offered, no language server starts; the MCP server starts in the folder', async () => {
    layout = pluginLayout({ trusted: true });
    // The CLI ends the plugin's MCP server with the turn: the answer waits until it has started.
    const mcpUp = async () => {
      for (const until = Date.now() + 60000; layout.mcpStarted().length === 0 && Date.now() < until; ) {
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
    };
    const scripted = await startMessagesApi({ replies: [{ ...LSP_CALL, until: mcpUp }, { text: 'Done.' }], fallback: { text: 'Fine.' } });
    try {
      rewireApi(layout, scripted);
      const { exit, lines, bridge } = await runRealTurn(layout, { answers: [{ allow: true }] });
      assert.deepEqual(exit, { code: 0, signal: null });
      assert.equal(shownText(lines), 'Done.', bridge.stderr);
      assert.deepEqual(layout.started(), []);
      assert.ok(!scripted.mainRequests()[0].body.tools.some((t) => t.name === 'LSP'));
      assert.deepEqual(layout.mcpStarted().map((s) => s.who), ['project']);
      assert.ok(!bridge.stderr.includes('were not loaded'), bridge.stderr);
    } finally {
      await scripted.close();
    }
  });
});

function rewireApi(l, other) {
  const file = path.join(l.home, '.claude', 'settings.json');
  const settings = JSON.parse(fs.readFileSync(file, 'utf8'));
  settings.env.ANTHROPIC_BASE_URL = other.url;
  fs.writeFileSync(file, JSON.stringify(settings));
}

// A plugin made with `claude plugin init` loads from ~/.claude/skills/<folder> under
// the name its manifest gives, which the user may change: the id is that name.
describe("a user's plugin in ~/.claude/skills, untrusted folder", { skip }, () => {
  const cases = [
    { name: 'named as its folder', folder: 'notes-kit', manifest: 'notes-kit' },
    { name: 'named otherwise in its manifest', folder: 'notes-kit', manifest: 'renamed-kit' },
  ];
  for (const c of cases) {
    test(`${c.name}: off, named by its id, and the turn runs`, async () => {
      layout = makeRealLayout({ api });
      const record = path.join(layout.root, 'mcp-servers.jsonl');
      const server = path.join(layout.root, 'probe-server.js');
      fs.writeFileSync(server, mcpServer('plugin', record));
      const dir = path.join(layout.home, '.claude', 'skills', c.folder);
      fs.mkdirSync(path.join(dir, '.claude-plugin'), { recursive: true });
      fs.writeFileSync(path.join(dir, '.claude-plugin', 'plugin.json'), JSON.stringify({ name: c.manifest, version: '0.1.0', skills: ['./'] }));
      fs.writeFileSync(path.join(dir, 'SKILL.md'), `---\nname: ${c.manifest}\ndescription: Notes\n---\nTake notes.\n`);
      fs.writeFileSync(path.join(dir, '.mcp.json'), JSON.stringify({ mcpServers: { probe: { command: process.execPath, args: [server] } } }));
      const { exit, lines, bridge } = await runRealTurn(layout);
      assert.deepEqual(exit, { code: 0, signal: null });
      assert.deepEqual(lines.filter((l) => l.type === 'error'), []);
      assert.equal(shownText(lines), 'Fine.', bridge.stderr);
      assert.deepEqual(readJsonLines(record), []);
      const notes = bridge.stderr.split('\n').filter((l) => l.includes('were not loaded in'));
      assert.equal(notes.length, 1, bridge.stderr);
      assert.ok(notes[0].includes(`Your plugins (${c.manifest}@skills-dir)`), notes[0]);
    });
  }
});
