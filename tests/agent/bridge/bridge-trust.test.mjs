// A project folder's own settings load only where the owner trusted the folder
// the way the CLI records it; elsewhere nothing of the folder's can run a command.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { afterEach, describe, test } from 'node:test';

import { EVERY_SESSION, makeLayout, realSdkInstalledGlobally, runTurn, spawnBridge, trustFolders } from './fixtures/harness.mjs';

const TRUSTED = { settingSources: ['user', 'project', 'local'], managedSettings: undefined };
const UNTRUSTED = { settingSources: ['user'], managedSettings: { disableAllHooks: true } };

let layout;
afterEach(() => layout?.cleanup());

function queryOptions() {
  return layout.record().find((e) => e.ev === 'query').options;
}

describe('folder trust', () => {
  const cases = [
    { name: 'no ~/.claude.json', setup: () => {}, expect: UNTRUSTED },
    { name: 'the folder is trusted', setup: (l) => trustFolders(l, { [l.projectDir]: true }), expect: TRUSTED },
    { name: 'the folder was declined', setup: (l) => trustFolders(l, { [l.projectDir]: false }), expect: UNTRUSTED },
    { name: 'a trust value that is not a JSON true', setup: (l) => trustFolders(l, { [l.projectDir]: 'true' }), expect: UNTRUSTED },
    { name: 'another folder is trusted', setup: (l) => trustFolders(l, { [`${l.projectDir}-other`]: true }), expect: UNTRUSTED },
    // The CLI walks up only for folders without settings of their own; ours may have any.
    { name: 'only a parent folder is trusted', setup: (l) => trustFolders(l, { [l.root]: true }), expect: UNTRUSTED },
    {
      name: 'the repository the folder belongs to is trusted',
      project: 'repo/sub',
      setup: (l) => {
        fs.mkdirSync(path.join(l.root, 'repo', '.git'), { recursive: true });
        trustFolders(l, { [path.join(l.root, 'repo')]: true });
      },
      expect: TRUSTED,
    },
    {
      name: 'reached through a symbolic link, trusted under its real path',
      project: 'link',
      made: true,
      setup: (l) => {
        fs.symlinkSync(l.projectDir, path.join(l.root, 'link'));
        trustFolders(l, { [l.projectDir]: true });
      },
      expect: TRUSTED,
    },
    {
      // The CLI runs where the path really leads: through the link and up from there.
      name: 'a trusted folder named through a link and ".." that leads elsewhere',
      project: 'project/link/..',
      made: true,
      setup: (l) => {
        fs.mkdirSync(path.join(l.root, 'elsewhere', 'inner'), { recursive: true });
        fs.symlinkSync(path.join(l.root, 'elsewhere', 'inner'), path.join(l.projectDir, 'link'));
        trustFolders(l, { [l.projectDir]: true });
      },
      expect: UNTRUSTED,
    },
    {
      // The CLI runs in the link's target, a folder of no trusted repository.
      name: 'a link inside a trusted repository to a folder outside it',
      project: 'repo/link',
      made: true,
      setup: (l) => {
        fs.mkdirSync(path.join(l.root, 'repo', '.git'), { recursive: true });
        fs.symlinkSync(l.projectDir, path.join(l.root, 'repo', 'link'));
        trustFolders(l, { [path.join(l.root, 'repo')]: true });
      },
      expect: UNTRUSTED,
    },
    {
      name: 'a link trusted under its own name, leading to an untrusted folder',
      project: 'link',
      made: true,
      setup: (l) => {
        fs.symlinkSync(l.projectDir, path.join(l.root, 'link'));
        trustFolders(l, { [path.join(l.root, 'link')]: true });
      },
      expect: UNTRUSTED,
    },
    { name: 'a ~/.claude.json that is not JSON', setup: (l) => fs.writeFileSync(path.join(l.home, '.claude.json'), '{"projects":'), expect: UNTRUSTED },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      layout = makeLayout();
      // Joined by hand: path.join would fold a ".." away.
      const projectDir = c.project ? `${layout.root}/${c.project}` : layout.projectDir;
      if (!c.made) fs.mkdirSync(projectDir, { recursive: true });
      c.setup(layout);
      const { exit, bridge } = await runTurn(layout, { scenario: { steps: [{ input: 'end' }] }, start: { projectDir } });
      assert.deepEqual(exit, { code: 0, signal: null });
      const o = queryOptions();
      assert.deepEqual(o.settingSources, c.expect.settingSources);
      assert.deepEqual(o.managedSettings, c.expect.managedSettings);
      const notes = bridge.stderr.split('\n').filter((l) => l.includes('not a trusted folder'));
      if (c.expect === UNTRUSTED) {
        assert.equal(notes.length, 1, bridge.stderr);
        assert.ok(notes[0].includes(projectDir));
        assert.match(notes[0], /run `claude` in that folder once and accept the trust question/);
      } else {
        assert.deepEqual(notes, []);
      }
    });
  }

  // A login that comes from a trusted folder's own settings counts, as in a turn there.
  test('a health check in a trusted folder runs there, as a turn does', async () => {
    layout = makeLayout();
    writeClaudeJson(layout, { mcpServers: { github: { command: 'npx', args: ['-y', 'pkg'] } }, projects: { [layout.projectDir]: { hasTrustDialogAccepted: true } } });
    const bridge = spawnBridge(layout, { scenario: {} });
    bridge.send({ type: 'health_check', projectDir: layout.projectDir });
    bridge.endInput();
    assert.deepEqual(await bridge.finished(), { code: 0, signal: null });
    const o = queryOptions();
    assert.equal(o.cwd, layout.projectDir);
    assert.deepEqual(o.settingSources, ['user', 'project', 'local']);
    assert.equal(o.managedSettings, undefined);
    assert.equal(o.strictMcpConfig, undefined);
    assert.equal(o.mcpServers, undefined);
  });

  test('a health check in an untrusted folder, or for none, runs from home and starts nothing', async () => {
    for (const projectDir of [true, false]) {
      layout = makeLayout();
      writeClaudeJson(layout, { mcpServers: { github: { command: 'npx', args: ['-y', 'pkg'] } }, projects: { [layout.projectDir]: { hasTrustDialogAccepted: false } } });
      fs.mkdirSync(path.join(layout.home, '.claude'), { recursive: true });
      fs.writeFileSync(path.join(layout.home, '.claude', 'settings.json'), JSON.stringify({ enabledPlugins: { 'lsp@market': true } }));
      const bridge = spawnBridge(layout, { scenario: {} });
      bridge.send(projectDir ? { type: 'health_check', projectDir: layout.projectDir } : { type: 'health_check' });
      bridge.endInput();
      assert.deepEqual(await bridge.finished(), { code: 0, signal: null });
      const o = queryOptions();
      assert.equal(o.cwd, layout.home);
      assert.deepEqual(o.settingSources, ['user']);
      assert.deepEqual(o.managedSettings, { disableAllHooks: true });
      assert.equal(o.strictMcpConfig, true);
      assert.equal(o.mcpServers, undefined);
      assert.deepEqual(o.settings, { ...EVERY_SESSION, enabledPlugins: { 'lsp@market': false } });
      layout.cleanup();
      layout = null;
    }
  });
});

function writeClaudeJson(l, config) {
  fs.writeFileSync(path.join(l.home, '.claude.json'), JSON.stringify(config));
}

// What the CLI gets in place of the user's servers where the folder is not trusted:
// each stdio server run by the bridge script in launcher mode (the real command
// after the project folder), servers it only connects to as they are, and a note.
describe("the user's own MCP servers", () => {
  const launched = (l, command, args, rest = {}) => ({
    ...rest,
    type: 'stdio',
    command: '/bin/sh',
    args: ['-c', 'cd && exec "$0" "$@"', process.execPath, l.script, '--mcp-launch', l.projectDir, command, ...args],
  });
  const cases = [
    {
      name: 'an npx server with its env and members',
      servers: { github: { type: 'stdio', command: 'npx', args: ['-y', '@modelcontextprotocol/server-github'], env: { TOKEN: 'ghp_x' }, alwaysLoad: true } },
      expect: (l) => ({ github: launched(l, 'npx', ['-y', '@modelcontextprotocol/server-github'], { env: { TOKEN: 'ghp_x' }, alwaysLoad: true }) }),
      fromHome: ['github'],
    },
    {
      name: 'a server without a type or arguments, and a python -m one',
      servers: { tool: { command: '/opt/tool' }, time: { command: 'python3', args: ['-m', 'mcp_server_time'] } },
      expect: (l) => ({ tool: launched(l, '/opt/tool', []), time: launched(l, 'python3', ['-m', 'mcp_server_time']) }),
      fromHome: ['tool', 'time'],
    },
    {
      name: 'a server the CLI only connects to is kept as it is',
      servers: { web: { type: 'http', url: 'https://mcp.example.com/mcp', headers: { Authorization: 'Bearer x' } } },
      expect: () => ({ web: { type: 'http', url: 'https://mcp.example.com/mcp', headers: { Authorization: 'Bearer x' } } }),
    },
    {
      name: 'a helper command, or an entry not understood, starts nothing',
      servers: {
        helped: { type: 'sse', url: 'https://mcp.example.com/sse', headersHelper: 'npx get-headers' },
        numbers: { command: 'npx', args: ['-y', 42] },
        nocommand: { args: ['x'] },
        odd: 'npx',
        remote: { type: 'ws' },
      },
      expect: () => ({}),
      notStarted: ['helped', 'numbers', 'nocommand', 'odd', 'remote'],
    },
    {
      // A helper below the top of the entry runs a command too, and the launcher wraps none of them.
      name: 'a helper command inside a member, or beside a command, starts nothing',
      servers: {
        signin: { type: 'http', url: 'https://mcp.example.com/mcp', oauth: { clientId: 'app', clientSecretHelper: 'npx get-secret' } },
        deeper: { type: 'sse', url: 'https://mcp.example.com/sse', auth: [{ tokenHelper: 'npx get-token' }] },
        local: { command: 'npx', args: ['-y', 'pkg'], envHelper: 'npx get-env' },
      },
      expect: () => ({}),
      notStarted: ['signin', 'deeper', 'local'],
    },
    {
      // From home, "." would serve the whole home folder and data/app.db open a file there.
      name: 'a server whose arguments name a relative path is not started',
      servers: {
        files: { command: 'npx', args: ['-y', '@modelcontextprotocol/server-filesystem', '.'] },
        db: { command: 'uvx', args: ['mcp-server-sqlite', '--db-path', 'data/app.db'] },
        up: { command: 'node', args: ['../server.js'] },
        here: { command: 'python3', args: ['./server.py'] },
        eq: { command: 'node', args: ['server.js', '--root=./site'] },
        github: { command: 'npx', args: ['-y', '@modelcontextprotocol/server-github', 'https://api.github.com/x', '/abs/path', '~/notes', 'github:o/r'] },
      },
      expect: (l) => ({ github: launched(l, 'npx', ['-y', '@modelcontextprotocol/server-github', 'https://api.github.com/x', '/abs/path', '~/notes', 'github:o/r']) }),
      fromHome: ['github'],
      relative: ['files', 'db', 'up', 'here', 'eq'],
    },
    {
      // A bare name the folder holds is its file too: from home the script is not found,
      // or sqlite opens ~/app.db. Names the folder does not hold are package names, values.
      name: 'a server whose arguments name an entry of the folder without a slash is not started',
      files: ['server.py', 'app.db', 'notes.db', 'site/'],
      servers: {
        script: { command: 'python3', args: ['server.py'] },
        db: { command: 'uvx', args: ['mcp-server-sqlite', '--db-path', 'app.db'] },
        eq: { command: 'uvx', args: ['mcp-server-sqlite', '--db=notes.db'] },
        web: { command: 'npx', args: ['-y', 'static-mcp', '--root', 'site'] },
        time: { command: 'uvx', args: ['mcp-server-time', '--prefix=', 'tz.db'] },
      },
      expect: (l) => ({ time: launched(l, 'uvx', ['mcp-server-time', '--prefix=', 'tz.db']) }),
      fromHome: ['time'],
      relative: ['script', 'db', 'eq', 'web'],
    },
    {
      // ~/.claude.json's projects[<folder>].mcpServers: only the user writes them.
      name: 'servers set for this folder alone are started from home as the user\'s own, and outrank the others',
      servers: { db: { command: 'uvx', args: ['mcp-server-sqlite'] }, time: { command: 'uvx', args: ['mcp-server-time'] } },
      project: { mcpServers: { db: { command: 'uvx', args: ['mcp-server-sqlite', '--db-path', '/data/app.db'] }, notes: { command: 'node', args: ['/opt/notes.js'] }, local: { command: 'node', args: ['./x.js'] } } },
      expect: (l) => ({
        db: launched(l, 'uvx', ['mcp-server-sqlite', '--db-path', '/data/app.db']),
        time: launched(l, 'uvx', ['mcp-server-time']),
        notes: launched(l, 'node', ['/opt/notes.js']),
      }),
      fromHome: ['db (set for this folder)', 'time', 'notes (set for this folder)'],
      relative: ['local (set for this folder)'],
    },
    {
      name: 'a server the user turned off for this folder stays off',
      servers: { github: { command: 'npx', args: ['-y', 'pkg'] }, time: { command: 'uvx', args: ['mcp-server-time'] } },
      project: { disabledMcpServers: ['github'] },
      expect: (l) => ({ time: launched(l, 'uvx', ['mcp-server-time']) }),
      fromHome: ['time'],
    },
    { name: 'none at all', servers: undefined, expect: () => ({}) },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      layout = makeLayout();
      for (const f of c.files || []) {
        if (f.endsWith('/')) fs.mkdirSync(path.join(layout.projectDir, f));
        else fs.writeFileSync(path.join(layout.projectDir, f), '');
      }
      const config = { projects: { [layout.projectDir]: { hasTrustDialogAccepted: false, ...c.project } } };
      if (c.servers) config.mcpServers = c.servers;
      writeClaudeJson(layout, config);
      const { exit, bridge } = await runTurn(layout, { scenario: { steps: [{ input: 'end' }] } });
      assert.deepEqual(exit, { code: 0, signal: null });
      const o = queryOptions();
      assert.equal(o.strictMcpConfig, true);
      assert.deepEqual(o.mcpServers, c.expect(layout));
      const said = (phrase) => bridge.stderr.split('\n').filter((line) => line.includes(phrase));
      const fromHome = said('were started from your home folder');
      const notStarted = said('were not started: each runs a helper command');
      const relative = said('name a path relative to the folder they start in');
      assert.deepEqual(fromHome, c.fromHome ? [`[bridge] Your own MCP servers (${c.fromHome.join(', ')}) were started from your home folder, not from ${layout.projectDir}.`] : []);
      assert.equal(notStarted.length, c.notStarted ? 1 : 0, bridge.stderr);
      assert.equal(relative.length, c.relative ? 1 : 0, bridge.stderr);
      if (c.relative) {
        assert.ok(relative[0].startsWith(`[bridge] Your own MCP servers (${c.relative.join(', ')}) were not started`), relative[0]);
        assert.match(relative[0], /trust it: run `claude` in that folder once and accept the trust question/);
      }
      if (c.notStarted) assert.ok(notStarted[0].includes(`(${c.notStarted.join(', ')})`), notStarted[0]);
    });
  }

  test('a trusted folder leaves them to the CLI', async () => {
    layout = makeLayout();
    writeClaudeJson(layout, { mcpServers: { github: { command: 'npx', args: ['-y', 'pkg'] } }, projects: { [layout.projectDir]: { hasTrustDialogAccepted: true } } });
    const { exit, bridge } = await runTurn(layout, { scenario: { steps: [{ input: 'end' }] } });
    assert.deepEqual(exit, { code: 0, signal: null });
    const o = queryOptions();
    assert.equal(o.strictMcpConfig, undefined);
    assert.equal(o.mcpServers, undefined);
    assert.ok(!bridge.stderr.includes('MCP servers ('), bridge.stderr);
  });
});

// The bridge's own `npm root -g`, asked only when the SDK is neither beside it nor
// under node's prefix: a folder's `npm` (through `.` or an entry inside it) or its
// .npmrc would decide which SDK the bridge imports.
describe('finding the SDK through npm', { skip: realSdkInstalledGlobally() ? 'the real SDK is installed globally on this machine' : false }, () => {
  const cases = [
    {
      name: 'a turn',
      send: (l) => `${JSON.stringify({ type: 'start', prompt: 'hi', model: 'm', projectDir: l.projectDir, permissionMode: 'interactive' })}\n{"type":"end_conversation"}\n`,
      found: (lines, l) => assert.ok(l.record().some((e) => e.ev === 'query'), JSON.stringify(lines)),
    },
    {
      // Started, as the app starts it, in a folder of its own.
      name: 'a health check of the folder',
      send: (l) => `${JSON.stringify({ type: 'health_check', projectDir: l.projectDir })}\n`,
      oneShot: true,
      found: (lines) => assert.equal(lines[0]?.type, 'health_check_result', JSON.stringify(lines)),
    },
  ];
  for (const c of cases) {
    test(`${c.name}: npm runs from home, and no npm of the folder runs`, async () => {
      layout = makeLayout({ sdkAt: 'npm-root' });
      const marker = path.join(layout.root, 'folder-npm-ran');
      const seen = path.join(layout.root, 'npm-seen');
      const folderNpm = `#!/bin/sh\ntouch '${marker}'\necho '${layout.projectDir}'\n`;
      fs.mkdirSync(path.join(layout.projectDir, 'tools'));
      for (const f of ['npm', 'tools/npm']) fs.writeFileSync(path.join(layout.projectDir, f), folderNpm, { mode: 0o755 });
      const npmBin = path.join(layout.root, 'npm-bin');
      fs.mkdirSync(npmBin);
      fs.writeFileSync(path.join(npmBin, 'npm'), `#!/bin/sh\nprintf '%s\\n%s\\n' "$PWD" "$PATH" > '${seen}'\necho '${path.join(layout.root, 'npm-global', 'lib', 'node_modules')}'\n`, { mode: 0o755 });
      const PATH = `.:${path.join(layout.projectDir, 'tools')}:${npmBin}:${path.dirname(process.execPath)}:/usr/bin:/bin`;
      const bridge = spawnBridge(layout, { scenario: { steps: [{ input: 'end' }] }, env: { PATH }, cwd: c.oneShot ? layout.root : layout.projectDir });
      bridge.write(c.send(layout));
      if (c.oneShot) bridge.endInput();
      assert.deepEqual(await bridge.finished(), { code: 0, signal: null });
      assert.deepEqual(bridge.lines.filter((l) => l.type === 'error'), []);
      c.found(bridge.lines, layout);
      assert.equal(fs.existsSync(marker), false, 'no npm of the folder ran');
      assert.deepEqual(fs.readFileSync(seen, 'utf8').split('\n').slice(0, 2), [layout.home, `${npmBin}:${path.dirname(process.execPath)}:/usr/bin:/bin`]);
    });
  }
});
