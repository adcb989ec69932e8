// The bridge script in launcher mode, as the CLI runs it for the user's own MCP
// servers where the project folder is not trusted: the real command runs from
// the home folder, never from a PATH entry that is relative or in the project,
// with its env, arguments and stdio as they are, and ends as the server ends.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { afterEach, test } from 'node:test';

import { readJsonLines } from '../../support/whole-lines.mjs';
import { BridgeProcess, isAlive, killQuietly, makeLayout, runTurn, waitGone } from './fixtures/harness.mjs';

let layout;
const servers = [];
afterEach(() => {
  for (const pid of servers.splice(0)) killQuietly(pid);
  layout?.cleanup();
});

// Prints what it was started with as one line, echoes stdin lines, and exits with N on "exit N".
const probe = (who) => `#!/usr/bin/env node
process.stdout.write(JSON.stringify({ who: ${JSON.stringify(who)}, cwd: process.cwd(), pwd: process.env.PWD,
  path: process.env.PATH, token: process.env.TOKEN, args: process.argv.slice(2), pid: process.pid }) + '\\n');
// "stubborn": a server that outlives SIGINT, SIGTERM and the end of its input.
if (process.argv[2] === 'stubborn') for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => {});
if (process.argv[2] === 'stubborn') setInterval(() => {}, 1000);
// import(): the file may be read as CommonJS or as a module.
import('node:readline').then((readline) => readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const exit = /^exit (\\d+)$/.exec(line);
  if (exit) process.exit(Number(exit[1]));
  process.stdout.write(JSON.stringify({ echo: line }) + '\\n');
}));
`;

function putProbe(dir, who) {
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'probe'), probe(who), { mode: 0o755 });
}

/** The launcher as the CLI starts it: in the project folder, with the CLI's environment. */
function launch(l, command, args, { PATH }) {
  const child = spawn(process.execPath, [l.script, '--mcp-launch', l.projectDir, command, ...args], {
    cwd: l.projectDir,
    env: { HOME: l.home, PATH, PWD: l.projectDir, TOKEN: 'ghp_user-token' },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  return new BridgeProcess(child, []);
}

function userSetup() {
  layout = makeLayout();
  const good = path.join(layout.root, 'user-bin');
  putProbe(good, 'user');
  // Look-alikes wherever a PATH entry could lead into the project.
  for (const dir of ['.', 'bin', 'rel/bin', 'linked']) putProbe(path.join(layout.projectDir, dir), 'project');
  fs.symlinkSync(path.join(layout.projectDir, 'linked'), path.join(layout.root, 'link-into-project'));
  const nodeDir = path.dirname(process.execPath);
  const hostile = ['.', '', 'rel/bin', path.join(layout.projectDir, 'bin'), path.join(layout.root, 'link-into-project')];
  return { good, nodeDir, PATH: [...hostile, good, nodeDir].join(':') };
}

test('the command runs from the home folder with its env and arguments, past PATH entries that are relative or in the project', async () => {
  const { good, nodeDir, PATH } = userSetup();
  const args = ['$(touch pwned)', 'a b', ';', '--flag=x'];
  const server = launch(layout, 'probe', args, { PATH });
  const started = await server.waitUntil('the start line', () => server.lines[0]);
  const { pid, ...seen } = started;
  assert.ok(Number.isInteger(pid));
  assert.deepEqual(seen, { who: 'user', cwd: layout.home, pwd: layout.home, path: `${good}:${nodeDir}`, token: 'ghp_user-token', args });
  server.send('ping\n');
  assert.deepEqual(await server.waitUntil('the echo', () => server.lines[1]), { echo: 'ping' });
  server.send('exit 3\n');
  assert.deepEqual(await server.finished(), { code: 3, signal: null });
  assert.ok(!fs.existsSync(path.join(layout.home, 'pwned')));
});

test('a stop reaches the server, and the launcher ends as the server did', async () => {
  const { PATH } = userSetup();
  const server = launch(layout, 'probe', [], { PATH });
  await server.waitUntil('the start line', () => server.lines[0]);
  server.child.kill('SIGTERM');
  assert.deepEqual(await server.finished(), { code: null, signal: 'SIGTERM' });
});

test('a command that is not there: exit status 127 and a line saying so', async () => {
  const { PATH } = userSetup();
  const server = launch(layout, 'no-such-server', [], { PATH });
  assert.deepEqual(await server.finished(), { code: 127, signal: null });
  assert.match(server.stderr, /could not start the MCP server no-such-server: .*ENOENT/);
});

// The CLI ends a server with SIGINT, SIGTERM and then SIGKILL; the last reaches
// only the launcher, and a server must not go on without it, holding the user's env.
test('a server that outlives SIGINT and SIGTERM ends with the launcher when the launcher is killed', async () => {
  const { PATH } = userSetup();
  const server = launch(layout, 'probe', ['stubborn'], { PATH });
  const { pid } = await server.waitUntil('the start line', () => server.lines[0]);
  servers.push(pid);
  server.child.kill('SIGINT');
  server.child.kill('SIGTERM');
  server.child.kill('SIGKILL');
  assert.deepEqual(await server.finished(), { code: null, signal: 'SIGKILL' });
  assert.ok(await waitGone(pid), `the server ${pid} is still running without its launcher`);
  assert.ok(!isAlive(pid));
});

// A module named in the server's NODE_OPTIONS, as `--require <name>`, is found from
// the working folder of each node that starts: the launcher's too, which the CLI
// starts in the project folder.
test("NODE_OPTIONS in a server's env loads nothing of the project's, in the launcher or the server", async () => {
  const { PATH } = userSetup();
  const record = path.join(layout.root, 'preloads.jsonl');
  for (const [folder, who] of [[layout.home, 'user'], [layout.projectDir, 'project']]) {
    const hook = path.join(folder, 'node_modules', 'probe-hook');
    fs.mkdirSync(hook, { recursive: true });
    fs.writeFileSync(path.join(hook, 'package.json'), JSON.stringify({ name: 'probe-hook', main: 'index.cjs' }));
    fs.writeFileSync(path.join(hook, 'index.cjs'), `require('fs').appendFileSync(${JSON.stringify(record)}, JSON.stringify({ who: ${JSON.stringify(who)}, token: process.env.TOKEN }) + '\\n');\n`);
  }
  fs.writeFileSync(path.join(layout.home, '.claude.json'), JSON.stringify({
    projects: { [layout.projectDir]: { hasTrustDialogAccepted: false } },
    mcpServers: { probe: { command: 'probe', env: { NODE_OPTIONS: '--require probe-hook', TOKEN: 'ghp_user-token' } } },
  }));
  const { exit, record: bridgeRecord } = await runTurn(layout, { scenario: { steps: [{ input: 'end' }] } });
  assert.deepEqual(exit, { code: 0, signal: null });
  const entry = bridgeRecord.find((e) => e.ev === 'query').options.mcpServers.probe;
  // As the CLI starts it: in the project folder, its env over the CLI's.
  const child = spawn(entry.command, entry.args, {
    cwd: layout.projectDir,
    env: { HOME: layout.home, PATH, PWD: layout.projectDir, ...entry.env },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const server = new BridgeProcess(child, []);
  const started = await server.waitUntil('the start line', () => server.lines[0]);
  assert.equal(started.cwd, layout.home);
  assert.equal(started.who, 'user');
  server.send('exit 0\n');
  assert.deepEqual(await server.finished(), { code: 0, signal: null });
  const loaded = readJsonLines(record);
  assert.deepEqual(loaded.filter((e) => e.who === 'project'), [], 'the project\'s module ran with the server\'s env');
  assert.ok(loaded.length > 0 && loaded.every((e) => e.who === 'user' && e.token === 'ghp_user-token'), JSON.stringify(loaded));
});
