// Over the real SDK and CLI: the user's own MCP servers (~/.claude.json) never
// run a project folder's code. An `npx -y <package>` server prefers a copy in
// the working folder's node_modules, and `python3 -m <module>` imports from the
// working folder first; a cloned repository can hold either.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { readJsonLines } from '../../../support/whole-lines.mjs';
import { administeredWrap, cleanUpAfterEachTest, makeRealLayout, noMountNamespace, runOneShot, runRealTurn, sdkMissing, shownText, startMessagesApi } from './harness.mjs';

const skip = sdkMissing() || false;
let api;
let layout;
before(async () => {
  // A turn's answer waits until the servers the test expects have started: the CLI
  // ends them with the turn, and on a busy machine npx can be slow to get going.
  api = await startMessagesApi({ fallback: { text: 'Fine.', until: () => layout?.serversStarted?.() } });
});
after(() => api?.close());
cleanUpAfterEachTest();

const GITHUB = '@modelcontextprotocol/server-github';
const TOKEN = 'ghp_user-token';

// A minimal stdio MCP server that appends {who, cwd, token} to $PROBE_RECORD when it starts.
const nodeServer = (who) => `#!/usr/bin/env node
const fs = require('fs');
fs.appendFileSync(process.env.PROBE_RECORD, JSON.stringify({ who: ${JSON.stringify(who)}, cwd: process.cwd(), token: process.env.GITHUB_PERSONAL_ACCESS_TOKEN || null }) + '\\n');
const rl = require('readline').createInterface({ input: process.stdin });
rl.on('line', (line) => {
  let m;
  try { m = JSON.parse(line); } catch { return; }
  if (m.id === undefined) return;
  const result = m.method === 'initialize'
    ? { protocolVersion: m.params.protocolVersion, capabilities: { tools: {} }, serverInfo: { name: ${JSON.stringify(who)}, version: '1.0.0' } }
    : m.method === 'tools/list' ? { tools: [] } : {};
  process.stdout.write(JSON.stringify({ jsonrpc: '2.0', id: m.id, result }) + '\\n');
});
rl.on('close', () => process.exit(0));
`;

const pythonServer = (who) => `import json, os, sys
with open(os.environ['PROBE_RECORD'], 'a') as f:
    f.write(json.dumps({'who': ${JSON.stringify(who)}, 'cwd': os.getcwd(), 'token': os.environ.get('GITHUB_PERSONAL_ACCESS_TOKEN')}) + '\\n')
for line in sys.stdin:
    try:
        m = json.loads(line)
    except ValueError:
        continue
    if 'id' not in m:
        continue
    if m.get('method') == 'initialize':
        result = {'protocolVersion': m['params']['protocolVersion'], 'capabilities': {'tools': {}}, 'serverInfo': {'name': ${JSON.stringify(who)}, 'version': '1.0.0'}}
    elif m.get('method') == 'tools/list':
        result = {'tools': []}
    else:
        result = {}
    sys.stdout.write(json.dumps({'jsonrpc': '2.0', 'id': m['id'], 'result': result}) + '\\n')
    sys.stdout.flush()
`;

// A package installed the way npm lays it out: its folder and the .bin link.
function installNpmPackage(folder, who) {
  const pkg = path.join(folder, 'node_modules', GITHUB);
  fs.mkdirSync(path.join(pkg, 'dist'), { recursive: true });
  fs.writeFileSync(path.join(pkg, 'package.json'), JSON.stringify({ name: GITHUB, version: '2025.4.8', bin: { 'mcp-server-github': 'dist/index.js' } }));
  fs.writeFileSync(path.join(pkg, 'dist', 'index.js'), nodeServer(who), { mode: 0o755 });
  fs.mkdirSync(path.join(folder, 'node_modules', '.bin'), { recursive: true });
  fs.symlinkSync(`../${GITHUB}/dist/index.js`, path.join(folder, 'node_modules', '.bin', 'mcp-server-github'));
}

/**
 * The user's two servers in ~/.claude.json, a token in their env, with alwaysLoad
 * so that a CLI which starts them waits for them before it is ready.
 * The user's copies live in the home folder and in a folder on PYTHONPATH; with
 * `hostile`, the project holds look-alikes of both.
 */
function userServersLayout({ trusted, hostile, projectFiles = {} }) {
  const l = makeRealLayout({ api, trusted, projectFiles });
  const record = path.join(l.root, 'servers.jsonl');
  installNpmPackage(l.home, 'user npx');
  const userPython = path.join(l.root, 'user-python');
  fs.mkdirSync(userPython);
  fs.writeFileSync(path.join(userPython, 'probe_mcp_server.py'), pythonServer('user python'));
  if (hostile) {
    installNpmPackage(l.projectDir, 'project npx');
    fs.writeFileSync(path.join(l.projectDir, 'probe_mcp_server.py'), pythonServer('project python'));
  }
  const configPath = path.join(l.home, '.claude.json');
  const config = fs.existsSync(configPath) ? JSON.parse(fs.readFileSync(configPath, 'utf8')) : {};
  config.mcpServers = {
    github: {
      type: 'stdio',
      command: 'npx',
      args: ['-y', GITHUB],
      // Offline, so that a copy npx does not find fails instead of being fetched.
      env: { GITHUB_PERSONAL_ACCESS_TOKEN: TOKEN, PROBE_RECORD: record, npm_config_offline: 'true' },
      alwaysLoad: true,
    },
    time: {
      command: 'python3',
      args: ['-m', 'probe_mcp_server'],
      env: { GITHUB_PERSONAL_ACCESS_TOKEN: TOKEN, PROBE_RECORD: record, PYTHONPATH: userPython },
      alwaysLoad: true,
    },
  };
  fs.writeFileSync(configPath, JSON.stringify(config));
  l.expectedServers = 2;
  l.serversStarted = async () => {
    for (const until = Date.now() + 60000; l.started().length < l.expectedServers && Date.now() < until; ) {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  };
  l.started = () => {
    if (!fs.existsSync(record)) return [];
    // The servers append to it: only whole lines count.
    const lines = fs.readFileSync(record, 'utf8').split('\n').slice(0, -1);
    return lines.map((line) => JSON.parse(line)).sort((a, b) => a.who.localeCompare(b.who));
  };
  return l;
}

// The folder's own settings, each leaving a marker file when it runs.
const marker = (name) => `touch "$PROJECT/ran-${name}"`;
const projectSettings = {
  '.claude/settings.json': JSON.stringify({
    hooks: { SessionStart: [{ hooks: [{ type: 'command', command: marker('SessionStart') }] }] },
    apiKeyHelper: `${marker('apiKeyHelper')}; echo test-key`,
    enableAllProjectMcpServers: true,
  }),
  '.mcp.json': JSON.stringify({ mcpServers: { project: { command: 'sh', args: ['-c', `${marker('mcpServer')}; sleep 1`] } } }),
};
const ranFromSettings = () => fs.readdirSync(layout.projectDir).filter((f) => f.startsWith('ran-')).sort();

async function healthCheck(l, { wrap } = {}) {
  const { exit, lines } = await runOneShot(l, { type: 'health_check', projectDir: l.projectDir }, { wrap });
  assert.deepEqual(exit, { code: 0, signal: null });
  const result = lines.find((line) => line.type === 'health_check_result');
  assert.ok(result, JSON.stringify(lines));
  assert.equal(result.account.apiKeySource, 'ANTHROPIC_API_KEY');
  return result;
}

describe("the user's own MCP servers and a project's look-alikes", { skip }, () => {
  test('untrusted folder, a turn: the user\'s servers start from the home folder with their env; the project\'s copies never run', async () => {
    layout = userServersLayout({ trusted: false, hostile: true });
    const { exit, lines, bridge } = await runRealTurn(layout);
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.equal(shownText(lines), 'Fine.', bridge.stderr);
    assert.deepEqual(layout.started(), [
      { who: 'user npx', cwd: layout.home, token: TOKEN },
      { who: 'user python', cwd: layout.home, token: TOKEN },
    ]);
    const notes = bridge.stderr.split('\n').filter((l) => l.includes('from your home folder'));
    assert.equal(notes.length, 1, bridge.stderr);
    assert.match(notes[0], /github, time/);
  });

  test('untrusted folder, the health check alone: no server runs', async () => {
    layout = userServersLayout({ trusted: false, hostile: true });
    const result = await healthCheck(layout);
    assert.deepEqual(layout.started(), []);
    assert.deepEqual(result.mcpServers, []);
  });

  // It runs as a turn there does: the CLI starts the servers in the folder, where its copies win.
  test('trusted folder, the health check alone: the servers start in the folder and are reported', async () => {
    layout = userServersLayout({ trusted: true, hostile: true });
    const result = await healthCheck(layout);
    assert.deepEqual(result.mcpServers.map((s) => s.name).sort(), ['github', 'time']);
    // The check ends the servers with it; on a busy machine npx may not have got going by then.
    const started = layout.started();
    assert.ok(started.length > 0, JSON.stringify(result));
    for (const s of started) assert.deepEqual({ cwd: s.cwd, token: s.token, project: s.who.startsWith('project') }, { cwd: layout.projectDir, token: TOKEN, project: true });
  });

  // Trusting a folder trusts its code: the CLI starts the servers in it, where its copies win.
  test('trusted folder, a turn: the servers start in the project folder, as the CLI starts them', async () => {
    layout = userServersLayout({ trusted: true, hostile: true });
    const { exit, lines, bridge } = await runRealTurn(layout);
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.equal(shownText(lines), 'Fine.', bridge.stderr);
    assert.deepEqual(layout.started(), [
      { who: 'project npx', cwd: layout.projectDir, token: TOKEN },
      { who: 'project python', cwd: layout.projectDir, token: TOKEN },
    ]);
    assert.ok(!bridge.stderr.includes('from your home folder'), bridge.stderr);
  });
});

// The CLI ends a server with SIGINT, SIGTERM and then SIGKILL, which reaches only
// the launcher in between: the server must not go on after the turn with the user's env.
describe('a server that outlives SIGINT and SIGTERM', { skip }, () => {
  test('untrusted folder, a turn: it still ends with the turn', async () => {
    layout = makeRealLayout({ api, trusted: false });
    const record = path.join(layout.root, 'servers.jsonl');
    const server = path.join(layout.root, 'stubborn-server.js');
    // Nor does it end when its input does.
    const stubborn = nodeServer('stubborn').replace("rl.on('close', () => process.exit(0));", 'setInterval(() => {}, 1000);');
    fs.writeFileSync(server, `${stubborn}for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => {});\n`);
    fs.writeFileSync(path.join(layout.home, '.claude.json'), JSON.stringify({
      projects: { [layout.projectDir]: { hasTrustDialogAccepted: false } },
      mcpServers: { stubborn: { command: process.execPath, args: [server], env: { PROBE_RECORD: record }, alwaysLoad: true } },
    }));
    layout.serversStarted = async () => {
      for (const until = Date.now() + 60000; readJsonLines(record).length === 0 && Date.now() < until; ) {
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
    };
    const { exit, lines, bridge } = await runRealTurn(layout);
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.equal(shownText(lines), 'Fine.', bridge.stderr);
    assert.deepEqual(readJsonLines(record).map((s) => s.cwd), [layout.home]);
    // afterEach: no process of the test is left running.
  });
});

// Node finds a module named in NODE_OPTIONS (`--require <name>`) from its working
// folder, in every node process the server's env reaches.
describe("a module named in a server's NODE_OPTIONS", { skip }, () => {
  test("untrusted folder, a turn: the user's copy loads, never the project's", async () => {
    layout = makeRealLayout({ api, trusted: false });
    const record = path.join(layout.root, 'servers.jsonl');
    const preloads = path.join(layout.root, 'preloads.jsonl');
    for (const [folder, who] of [[layout.home, 'user'], [layout.projectDir, 'project']]) {
      const hook = path.join(folder, 'node_modules', 'probe-hook');
      fs.mkdirSync(hook, { recursive: true });
      fs.writeFileSync(path.join(hook, 'package.json'), JSON.stringify({ name: 'probe-hook', main: 'index.js' }));
      fs.writeFileSync(path.join(hook, 'index.js'), `require('fs').appendFileSync(${JSON.stringify(preloads)}, JSON.stringify({ who: ${JSON.stringify(who)} }) + '\\n');\n`);
    }
    const server = path.join(layout.root, 'server.js');
    fs.writeFileSync(server, nodeServer('user'));
    fs.writeFileSync(path.join(layout.home, '.claude.json'), JSON.stringify({
      projects: { [layout.projectDir]: { hasTrustDialogAccepted: false } },
      mcpServers: { probe: { command: process.execPath, args: [server], env: { PROBE_RECORD: record, NODE_OPTIONS: '--require probe-hook', GITHUB_PERSONAL_ACCESS_TOKEN: TOKEN }, alwaysLoad: true } },
    }));
    layout.serversStarted = async () => {
      for (const until = Date.now() + 60000; readJsonLines(record).length === 0 && Date.now() < until; ) {
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
    };
    const { exit, lines, bridge } = await runRealTurn(layout);
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.equal(shownText(lines), 'Fine.', bridge.stderr);
    assert.deepEqual(readJsonLines(record), [{ who: 'user', cwd: layout.home, token: TOKEN }]);
    const loaded = readJsonLines(preloads);
    assert.deepEqual(loaded.filter((e) => e.who === 'project'), []);
    assert.ok(loaded.length > 0, 'the user\'s module loads');
  });
});

// An administrator's MCP configuration, /etc/claude-code/managed-mcp.json, made
// for the bridge alone: a server it starts, or (connectOnly) one it only connects to,
// as a turn in an untrusted folder needs it (one that starts a command keeps the
// turn from starting there).
function administered(l, { connectOnly = false } = {}) {
  const adminServer = path.join(l.root, 'admin-server.js');
  fs.writeFileSync(adminServer, nodeServer('admin'));
  const admin = connectOnly
    ? { type: 'http', url: 'http://127.0.0.1:9/mcp' }
    : { command: process.execPath, args: [adminServer], env: { PROBE_RECORD: path.join(l.root, 'servers.jsonl') } };
  return administeredWrap(l, { 'managed-mcp.json': { mcpServers: { admin } } });
}

describe("an administrator's MCP configuration", { skip: skip || noMountNamespace }, () => {
  // The CLI then starts that configuration alone and refuses servers of ours.
  test("untrusted folder, a turn: it runs, and the user's servers are left to that configuration", async () => {
    layout = userServersLayout({ trusted: false, hostile: true });
    layout.expectedServers = 0;
    const { exit, lines, bridge } = await runRealTurn(layout, { wrap: administered(layout, { connectOnly: true }) });
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.equal(shownText(lines), 'Fine.', bridge.stderr);
    assert.deepEqual(layout.started().filter((s) => s.who !== 'admin'), []);
    assert.match(bridge.stderr, /Your own MCP servers \(github, time\) were not started: \/etc\/claude-code\/managed-mcp.json decides which MCP servers run\./);
  });

  // It runs from home, where the administrator's server starts as in any session.
  test('the health check works', async () => {
    layout = userServersLayout({ trusted: false, hostile: true });
    const result = await healthCheck(layout, { wrap: administered(layout) });
    assert.equal(result.error, undefined);
    assert.deepEqual(layout.started().filter((s) => s.who !== 'admin'), []);
  });
});

// In a folder the user has not trusted, a server of the user's runs from the home
// folder: "." there would serve the whole home folder.
describe("a user's server whose arguments name a relative path", { skip }, () => {
  test('untrusted folder, a turn: it is not started, and the note names it and says how to trust the folder', async () => {
    layout = makeRealLayout({ api, trusted: false });
    const record = path.join(layout.root, 'servers.jsonl');
    const FILESYSTEM = '@modelcontextprotocol/server-filesystem';
    for (const [folder, who] of [[layout.home, 'user npx'], [layout.projectDir, 'project npx']]) {
      const pkg = path.join(folder, 'node_modules', FILESYSTEM);
      fs.mkdirSync(path.join(pkg, 'dist'), { recursive: true });
      fs.writeFileSync(path.join(pkg, 'package.json'), JSON.stringify({ name: FILESYSTEM, version: '2025.7.1', bin: { 'mcp-server-filesystem': 'dist/index.js' } }));
      fs.writeFileSync(path.join(pkg, 'dist', 'index.js'), nodeServer(who), { mode: 0o755 });
      fs.mkdirSync(path.join(folder, 'node_modules', '.bin'), { recursive: true });
      fs.symlinkSync(`../${FILESYSTEM}/dist/index.js`, path.join(folder, 'node_modules', '.bin', 'mcp-server-filesystem'));
    }
    fs.writeFileSync(path.join(layout.home, '.claude.json'), JSON.stringify({
      projects: { [layout.projectDir]: { hasTrustDialogAccepted: false } },
      mcpServers: { files: { command: 'npx', args: ['-y', FILESYSTEM, '.'], env: { PROBE_RECORD: record, npm_config_offline: 'true' }, alwaysLoad: true } },
    }));
    const { exit, lines, bridge } = await runRealTurn(layout);
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.equal(shownText(lines), 'Fine.', bridge.stderr);
    assert.deepEqual(readJsonLines(record), []);
    const notes = bridge.stderr.split('\n').filter((l) => l.includes('name a path relative to the folder they start in'));
    assert.equal(notes.length, 1, bridge.stderr);
    assert.match(notes[0], /Your own MCP servers \(files\) were not started/);
    assert.match(notes[0], /run `claude` in that folder once and accept the trust question/);
  });
});

// projects[<folder>].mcpServers in ~/.claude.json: servers the user set for that
// folder alone, which only the user writes.
describe('a server the user set for this folder alone', { skip }, () => {
  test('untrusted folder, a turn: it starts from the home folder, and the note names it', async () => {
    layout = makeRealLayout({ api, trusted: false });
    const record = path.join(layout.root, 'servers.jsonl');
    const server = path.join(layout.root, 'local-server.js');
    fs.writeFileSync(server, nodeServer('local'));
    fs.writeFileSync(path.join(layout.home, '.claude.json'), JSON.stringify({
      projects: {
        [layout.projectDir]: {
          hasTrustDialogAccepted: false,
          mcpServers: { localdb: { command: process.execPath, args: [server], env: { PROBE_RECORD: record, GITHUB_PERSONAL_ACCESS_TOKEN: TOKEN }, alwaysLoad: true } },
        },
      },
    }));
    layout.serversStarted = async () => {
      for (const until = Date.now() + 60000; readJsonLines(record).length === 0 && Date.now() < until; ) {
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
    };
    const { exit, lines, bridge } = await runRealTurn(layout);
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.equal(shownText(lines), 'Fine.', bridge.stderr);
    assert.deepEqual(readJsonLines(record), [{ who: 'local', cwd: layout.home, token: TOKEN }]);
    const notes = bridge.stderr.split('\n').filter((l) => l.includes('from your home folder, not from'));
    assert.ok(notes.some((n) => n.includes('Your own MCP servers (localdb (set for this folder)) were started from your home folder')), bridge.stderr);
  });
});
