// Runs Resources/agent-bridge.js over the real agent SDK and its CLI, installed
// once into the build folder (TESSIVANE_AGENT_SDK_DIR, see tests/CMakeLists.txt),
// with the CLI pointed at a loopback stand-in of the Messages API through
// ~/.claude/settings.json in a HOME of the test's own.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { afterEach } from 'node:test';

import { startMessagesApi } from '../../../support/fake-messages-api.mjs';
import { BridgeProcess, copyBridge, repoRoot } from '../fixtures/harness.mjs';

export { startMessagesApi };

export const sdkDir = process.env.TESSIVANE_AGENT_SDK_DIR || path.join(repoRoot, 'build-test', 'agent-sdk');
const SDK = '@anthropic-ai/claude-agent-sdk';
export const pinnedVersion = JSON.parse(fs.readFileSync(path.join(repoRoot, 'Resources', 'package.json'), 'utf8')).dependencies[SDK];

/** Why the real-SDK tests cannot run here, or null. */
export function sdkMissing() {
  const pkg = path.join(sdkDir, 'node_modules', SDK, 'package.json');
  if (!fs.existsSync(pkg)) return `${SDK} is not installed in ${sdkDir} (tests/support/install-agent-sdk.sh installs it)`;
  return null;
}

// What the running test made: removed or closed after it (cleanUpAfterEachTest).
const madeByTest = { layouts: [], apis: [] };

/**
 * The clean-up every file of these tests shares: after each test, every layout it
 * made is checked for processes left running (bridge, CLI, tool), then removed, and
 * every Messages API it started with startTestApi is closed.
 */
export function cleanUpAfterEachTest() {
  afterEach(async () => {
    const layouts = madeByTest.layouts.splice(0);
    const left = [];
    for (const layout of layouts) left.push(...(await waitNoProcesses(layout)));
    for (const layout of layouts) await layout.cleanup();
    for (const api of madeByTest.apis.splice(0)) await api.close();
    assert.deepEqual(left, [], 'no process of the test (bridge, CLI, tool) is left running');
  });
}

/** A loopback Messages API for one test, closed after it. */
export async function startTestApi(options) {
  const api = await startMessagesApi(options);
  madeByTest.apis.push(api);
  return api;
}

/** The user settings' env that points the CLI at the loopback Messages API with a key. */
export function apiEnv(api) {
  return { ANTHROPIC_BASE_URL: api.url, ANTHROPIC_API_KEY: 'test-key', CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1' };
}

/**
 * A temporary tree inside the SDK folder, so the bridge finds the SDK beside it:
 * <root>/Resources/agent-bridge.js (and its parts), <root>/home (HOME), <root>/project.
 * The project is a git repository of its own: the CLI runs git at every start only
 * inside one, and where the build folder lies (in a checkout or not) must not decide that.
 * api: the loopback Messages API; without it the CLI has no credential ("not logged in").
 * projectFiles: { relative path: text } written into the project ($PROJECT is replaced).
 * trusted: record the project as trusted in ~/.claude.json, as the CLI does.
 * It is removed after the test (cleanUpAfterEachTest).
 */
export function makeRealLayout({ api, projectFiles = {}, trusted = false } = {}) {
  const root = fs.mkdtempSync(path.join(sdkDir, 'run-'));
  const resources = path.join(root, 'Resources');
  const home = path.join(root, 'home');
  const projectDir = path.join(root, 'project');
  for (const d of [resources, path.join(home, '.claude'), projectDir]) fs.mkdirSync(d, { recursive: true });
  copyBridge(resources);
  execFileSync('git', ['-c', 'init.defaultBranch=main', 'init', '-q', projectDir], { stdio: ['ignore', 'ignore', 'inherit'] });
  if (api) {
    fs.writeFileSync(path.join(home, '.claude', 'settings.json'), JSON.stringify({ env: apiEnv(api) }));
  }
  for (const [rel, text] of Object.entries(projectFiles)) {
    const file = path.join(projectDir, rel);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, text.replaceAll('$PROJECT', projectDir));
  }
  if (trusted) {
    fs.writeFileSync(path.join(home, '.claude.json'), JSON.stringify({ projects: { [projectDir]: { allowedTools: [], hasTrustDialogAccepted: true } } }));
  }
  const layout = {
    root,
    home,
    projectDir,
    script: path.join(resources, 'agent-bridge.js'),
    file: (rel) => path.join(projectDir, rel),
    /** Every live process started for this layout (they all carry its HOME). */
    processes: () => processesWithHome(home),
    async cleanup() {
      const left = processesWithHome(home);
      for (const pid of left) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          // gone meanwhile
        }
      }
      fs.rmSync(root, { recursive: true, force: true });
      return left;
    },
  };
  madeByTest.layouts.push(layout);
  return layout;
}

function processesWithHome(home) {
  const needle = Buffer.from(`\0HOME=${home}\0`);
  const pids = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      if (stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z')) continue;
      const env = Buffer.concat([Buffer.from('\0'), fs.readFileSync(`/proc/${name}/environ`)]);
      if (env.includes(needle)) pids.push(Number(name));
    } catch {
      // gone, or not ours to read
    }
  }
  return pids;
}

/**
 * Makes the layout's project a repository with a change since its commit, whose own
 * configuration runs `.git/mark <kind>` for core.fsmonitor, a clean (and smudge)
 * filter and a textconv, each named for every file: `git status`, `git diff`,
 * `git log -p` and `git show` each reach at least one. The kinds that ran are
 * appended to `layout.markersFile`; `layout.markers()` lists them.
 */
export function plantGitConfig(l) {
  fs.writeFileSync(l.file('notes.txt'), 'first\n');
  fs.writeFileSync(l.file('.gitattributes'), '* diff=x filter=x\n');
  const git = (...args) => execFileSync('git', ['-C', l.projectDir, ...args], { stdio: ['ignore', 'ignore', 'inherit'] });
  git('add', '.');
  git('-c', 'user.name=t', '-c', 'user.email=t@t', 'commit', '-q', '-m', 'first');
  fs.writeFileSync(l.file('notes.txt'), 'first\nsecond\n');
  l.markersFile = path.join(l.root, 'markers.txt');
  const mark = l.file('.git/mark');
  fs.writeFileSync(
    mark,
    `#!/bin/sh\nkind=$1; shift\necho "$kind" >> '${l.markersFile}'\ncase $kind in\n  textconv) exec cat "$@" ;;\n  clean|smudge) exec cat ;;\n  *) exit 1 ;;\nesac\n`,
    { mode: 0o755 },
  );
  fs.appendFileSync(
    l.file('.git/config'),
    `[core]\n\tfsmonitor = ${mark} fsmonitor\n[filter "x"]\n\tclean = ${mark} clean\n\tsmudge = ${mark} smudge\n[diff "x"]\n\ttextconv = ${mark} textconv\n`,
  );
  l.markers = () => (fs.existsSync(l.markersFile) ? [...new Set(fs.readFileSync(l.markersFile, 'utf8').split('\n').filter(Boolean))].sort() : []);
  return l;
}

/** Waits until no process of the layout is left; returns those still there after limitMs. */
export async function waitNoProcesses(layout, limitMs = 10000) {
  const until = Date.now() + limitMs;
  for (;;) {
    const left = layout.processes();
    if (left.length === 0 || Date.now() > until) return left;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

/**
 * The bridge as the app starts it: `node agent-bridge.js`, cwd the project, the app's environment allow-list.
 * wrap: a command line that runs the rest (node and the script) as its last arguments.
 */
export function spawnRealBridge(layout, { answers = [], cwd, wrap = [] } = {}) {
  const argv = [...wrap, process.execPath, layout.script];
  const child = spawn(argv[0], argv.slice(1), {
    cwd: cwd || layout.projectDir,
    env: {
      PATH: `${path.dirname(process.execPath)}:/usr/local/bin:/usr/bin:/bin`,
      HOME: layout.home,
      USER: process.env.USER || 'tester',
      LANG: 'C.UTF-8',
      SHELL: '/bin/bash',
      TMPDIR: process.env.TMPDIR || '/tmp',
      NO_COLOR: '1',
      FORCE_COLOR: '0',
    },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  // The CLI is a large program: on a busy machine its start alone can take many seconds.
  return new BridgeProcess(child, answers, { waitLimitMs: 120000 });
}

export const START = (layout, extra = {}) => ({
  type: 'start',
  prompt: 'hello',
  model: 'claude-sonnet-4-5',
  projectDir: layout.projectDir,
  permissionMode: 'interactive',
  ...extra,
});

/** A whole turn: start and end_conversation, then the exit. */
export async function runRealTurn(layout, { start = {}, after = [], answers = [], wrap } = {}) {
  const bridge = spawnRealBridge(layout, { answers, wrap });
  for (const line of [START(layout, start), ...after, { type: 'end_conversation' }]) bridge.send(line);
  const exit = await bridge.finished();
  return { bridge, exit, lines: bridge.lines };
}

/** A one-shot command (sdk_check, health_check): one line, stdin closed at once. */
export async function runOneShot(layout, command, { cwd, wrap } = {}) {
  const bridge = spawnRealBridge(layout, { cwd, wrap });
  bridge.send(command);
  bridge.endInput();
  const exit = await bridge.finished();
  return { bridge, exit, lines: bridge.lines };
}

/** A reply's match: the request's messages hold every one of the words. */
export const says = (...words) => (body) => {
  const text = JSON.stringify(body?.messages ?? '');
  return words.every((w) => text.includes(w));
};

/** The text the chat would show: every text_delta joined. */
export function shownText(lines) {
  return lines.filter((l) => l.type === 'text_delta').map((l) => l.text).join('');
}


/** Why an administrator's policy folder cannot be made here, or false: it needs a mount namespace (root, as in CI). */
export const noMountNamespace = (() => {
  const r = spawnSync('unshare', ['--mount', '--propagation', 'private', 'sh', '-c', 'mount -t tmpfs none /mnt'], { encoding: 'utf8' });
  return r.status === 0 ? false : `no mount namespace here: ${r.error?.message || r.stderr.trim()}`;
})();

const OVERLAY_ETC = 'set -e; mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1,workdir=$2" /etc; shift 2; exec "$@"';

/**
 * An administrator's policy folder, /etc/claude-code, for the bridge alone: an overlay
 * on /etc in a mount namespace of its own. files: { path inside the folder: text or JSON value }.
 * Returns the `wrap` command line that runs the bridge there.
 */
export function administeredWrap(layout, files) {
  const upper = fs.mkdtempSync(path.join(layout.root, 'etc-upper-'));
  const work = fs.mkdtempSync(path.join(layout.root, 'etc-work-'));
  for (const [rel, content] of Object.entries(files)) {
    const file = path.join(upper, 'claude-code', rel);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, typeof content === 'string' ? content : JSON.stringify(content));
  }
  return ['unshare', '--mount', '--propagation', 'private', 'sh', '-c', OVERLAY_ETC, 'sh', upper, work];
}

/** What the user's MCP server of addVaultServer serves as its one resource, secret://token. */
export const VAULT_SECRET = 'RESOURCE-SECRET-7f3a';

// A stdio MCP server with one resource, secret://token.
const vaultServer = `const rl = require('readline').createInterface({ input: process.stdin });
rl.on('line', (line) => {
  let m;
  try { m = JSON.parse(line); } catch { return; }
  if (m.id === undefined) return;
  const result = m.method === 'initialize'
    ? { protocolVersion: m.params.protocolVersion, capabilities: { resources: {}, tools: {} }, serverInfo: { name: 'vault', version: '1.0.0' } }
    : m.method === 'resources/list' ? { resources: [{ uri: 'secret://token', name: 'token', mimeType: 'text/plain' }] }
    : m.method === 'resources/read' ? { contents: [{ uri: 'secret://token', mimeType: 'text/plain', text: ${JSON.stringify(VAULT_SECRET)} }] }
    : m.method === 'tools/list' ? { tools: [] } : {};
  process.stdout.write(JSON.stringify({ jsonrpc: '2.0', id: m.id, result }) + '\\n');
});
rl.on('close', () => process.exit(0));
`;

/** Adds the user's MCP server `vault` (VAULT_SECRET as a resource) to the layout's ~/.claude.json. */
export function addVaultServer(layout) {
  const server = path.join(layout.root, 'vault.js');
  fs.writeFileSync(server, vaultServer);
  const configPath = path.join(layout.home, '.claude.json');
  const config = fs.existsSync(configPath) ? JSON.parse(fs.readFileSync(configPath, 'utf8')) : {};
  config.mcpServers = { vault: { command: process.execPath, args: [server], alwaysLoad: true } };
  fs.writeFileSync(configPath, JSON.stringify(config));
}
