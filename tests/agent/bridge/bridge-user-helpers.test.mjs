// In a folder that is not trusted, whatever of the user's own settings runs a
// command either runs from the home folder, with a PATH that leads nowhere into
// the project, or is switched off; plugins are off; a settings file the bridge
// cannot read stops the turn. The CLI would run all of it in the project, where
// its copies win.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { afterEach, describe, test } from 'node:test';

import { EVERY_SESSION, everyTurn, makeLayout, runTurn, trustFolders } from './fixtures/harness.mjs';

let layout;
afterEach(() => layout?.cleanup());

function queryOptions() {
  return layout.record().find((e) => e.ev === 'query')?.options;
}

function settingsFile(l) {
  return path.join(l.home, '.claude', 'settings.json');
}

function writeUserSettings(l, settings) {
  fs.mkdirSync(path.join(l.home, '.claude'), { recursive: true });
  fs.writeFileSync(settingsFile(l), typeof settings === 'string' ? settings : JSON.stringify(settings));
}

// Runs a wrapped helper as the CLI would: a shell string, in the project folder.
function runHelper(l, command) {
  const r = spawnSync('/bin/sh', ['-c', command], { cwd: l.projectDir, env: { HOME: l.home, PATH: '/usr/bin:/bin' }, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout;
}

const said = (bridge, phrase) => bridge.stderr.split('\n').filter((line) => line.includes(phrase));

async function untrustedTurn(settings) {
  layout = makeLayout();
  if (settings !== undefined) writeUserSettings(layout, settings);
  const { exit, bridge, lines } = await runTurn(layout, { scenario: { steps: [{ input: 'end' }] } });
  assert.deepEqual(exit, { code: 0, signal: null });
  return { bridge, lines, o: queryOptions() };
}

// Prints where it runs and its arguments: quotes of both kinds, a double space, a $.
const ORIGINAL = `printf '%s|' "$PWD" 'it'\\''s' "a  b" '$HOME' "it's"`;
const FROM_HOME = () => `${layout.home}|it's|a  b|$HOME|it's|`;

describe("the user's command settings, untrusted folder", () => {
  const helpers = ['apiKeyHelper', 'awsAuthRefresh', 'awsCredentialExport', 'gcpAuthRefresh', 'otelHeadersHelper', 'proxyAuthHelper'];
  for (const key of helpers) {
    test(`${key}: runs from home, its text unchanged, and is named`, async () => {
      const { bridge, o } = await untrustedTurn({ [key]: ORIGINAL });
      assert.equal(o.settingsDelivery, 'initialize');
      assert.equal(runHelper(layout, o.settings[key]), FROM_HOME());
      const notes = said(bridge, 'run from your home folder, not from');
      assert.deepEqual(notes, [`[bridge] Your own ${key} run from your home folder, not from ${layout.projectDir}.`]);
    });
  }

  test('fileSuggestion: its command runs from home, the rest of it kept', async () => {
    const { bridge, o } = await untrustedTurn({ fileSuggestion: { type: 'command', command: ORIGINAL } });
    assert.equal(o.settings.fileSuggestion.type, 'command');
    assert.equal(runHelper(layout, o.settings.fileSuggestion.command), FROM_HOME());
    assert.equal(said(bridge, 'Your own fileSuggestion run from your home folder').length, 1, bridge.stderr);
  });

  test('sandbox.ripgrep: runs in the folder it searches, with a PATH outside it; the other sandbox settings kept', async () => {
    const projectBin = () => path.join(layout.projectDir, 'bin');
    layout = makeLayout();
    fs.mkdirSync(projectBin());
    writeUserSettings(layout, {
      env: { PATH: `${projectBin()}:/usr/bin:/bin` },
      sandbox: { enabled: true, ripgrep: { command: 'sh', args: ['-c', 'printf "%s|%s" "$PWD" "$PATH"'] } },
    });
    const { exit, bridge } = await runTurn(layout, { scenario: { steps: [{ input: 'end' }] } });
    assert.deepEqual(exit, { code: 0, signal: null });
    const { sandbox } = queryOptions().settings;
    assert.equal(sandbox.enabled, true);
    const r = spawnSync(sandbox.ripgrep.command, sandbox.ripgrep.args, { cwd: layout.projectDir, env: { PATH: `${projectBin()}:/usr/bin:/bin` }, encoding: 'utf8' });
    assert.equal(r.stdout, `${layout.projectDir}|/usr/bin:/bin`);
    assert.deepEqual(said(bridge, 'sandbox.ripgrep'), [`[bridge] Your own sandbox.ripgrep runs with a search path that leads nowhere into ${layout.projectDir}.`]);
  });

  test('hooks, statusLine, processWrapper: off, and named', async () => {
    const { bridge, o } = await untrustedTurn({
      hooks: { Stop: [{ hooks: [{ type: 'command', command: 'touch x' }] }] },
      statusLine: { type: 'command', command: 'npx status' },
      processWrapper: 'npx launcher',
    });
    assert.deepEqual(o.managedSettings, { disableAllHooks: true });
    assert.equal(o.settings.disableAllHooks, true);
    assert.equal(o.settings.processWrapper, '');
    assert.deepEqual(said(bridge, 'a folder you have not trusted.'), [
      `[bridge] Your own hooks, statusLine, processWrapper are off in ${layout.projectDir}, a folder you have not trusted.`,
    ]);
  });

  // The CLI runs it from ~/.claude, and takes no other value for it from flag settings than "" (off).
  test('customHeadersHelper: left to the CLI, and named', async () => {
    const { bridge, o } = await untrustedTurn({ customHeadersHelper: ORIGINAL });
    assert.equal(o.settings.customHeadersHelper, undefined);
    assert.deepEqual(said(bridge, 'as Claude Code runs them'), ['[bridge] Your own customHeadersHelper run from your home folder, as Claude Code runs them.']);
  });

  // In auto-allow the app answers every request yes: nothing is put to the owner.
  for (const [permissionMode, said] of [['interactive', true], ['autoAllow', false]]) {
    test(`${permissionMode}: the line that every shell command is put to the owner ${said ? 'is' : 'is not'} written`, async () => {
      layout = makeLayout();
      const { exit, bridge } = await runTurn(layout, { scenario: { steps: [{ input: 'end' }] }, start: { permissionMode } });
      assert.deepEqual(exit, { code: 0, signal: null });
      assert.match(bridge.stderr, /is not a trusted folder/);
      assert.equal(bridge.stderr.includes('Every shell command in'), said, bridge.stderr);
      // Asked of the app all the same: it is the app that answers yes.
      assert.deepEqual(queryOptions().settings.permissions.ask.slice(0, 1), ['Bash']);
    });
  }

  test('always: no Python program imports from the folder, inline shell of skills is off, the user env is kept', async () => {
    // Settings' env holds text; anything else of the user's is left to the CLI.
    const { o } = await untrustedTurn({ env: { ANTHROPIC_BASE_URL: 'http://127.0.0.1:9', PYTHONSAFEPATH: '', RETRIES: 3 } });
    assert.deepEqual(o.settings.env, { ANTHROPIC_BASE_URL: 'http://127.0.0.1:9', PYTHONSAFEPATH: '1', CLAUDE_CODE_TASK_LIST_ID: '' });
    assert.equal(o.env.PYTHONSAFEPATH, '1');
    assert.equal(o.settings.disableSkillShellExecution, true);
    // git reads the folder's own configuration: no shell command runs unasked.
    assert.deepEqual(o.settings.permissions, everyTurn({ permissions: { ask: ['Bash', ...EVERY_SESSION.permissions.ask] } }).permissions);
    assert.equal(o.settings.sandbox, undefined);
  });

  // A sandboxed command would be approved unasked under a rule for the whole tool.
  test("the user's autoAllowBashIfSandboxed: off there, the rest of the sandbox kept", async () => {
    const { o } = await untrustedTurn({ sandbox: { enabled: true, autoAllowBashIfSandboxed: true } });
    assert.deepEqual(o.settings.sandbox, { enabled: true, autoAllowBashIfSandboxed: false });
    assert.deepEqual(o.settings.permissions, everyTurn({ permissions: { ask: ['Bash', ...EVERY_SESSION.permissions.ask] } }).permissions);
  });

  // The CLI starts git by name at every start: with these, the folder's copy.
  test("PATH entries relative to or inside the folder: left out of the CLI's PATH and the settings' env, and named", async () => {
    layout = makeLayout();
    const inside = path.join(layout.projectDir, 'bin');
    writeUserSettings(layout, { env: { PATH: `node_modules/.bin:/usr/bin:${inside}:/bin` } });
    const { exit, bridge } = await runTurn(layout, { scenario: { steps: [{ input: 'end' }] }, env: { PATH: `.:${process.env.PATH}` } });
    assert.deepEqual(exit, { code: 0, signal: null });
    const o = queryOptions();
    assert.equal(o.settings.env.PATH, '/usr/bin:/bin');
    assert.equal(o.env.PATH, process.env.PATH);
    assert.deepEqual(said(bridge, 'Search path entries'), [
      `[bridge] Search path entries relative to or inside ${layout.projectDir} (., node_modules/.bin, ${inside}) were left out there, so no program is the folder's copy.`,
    ]);
  });

  const quiet = [
    { name: 'no settings file', settings: undefined },
    { name: 'an empty settings file', settings: '' },
    { name: 'none set', settings: {} },
    { name: 'an empty apiKeyHelper', settings: { apiKeyHelper: '' } },
    { name: 'an apiKeyHelper that is not text', settings: { apiKeyHelper: ['npx', 'helper'] } },
  ];
  for (const c of quiet) {
    test(`${c.name}: nothing wrapped, nothing named`, async () => {
      const { bridge, o } = await untrustedTurn(c.settings);
      assert.deepEqual(Object.keys(o.settings).sort(), ['autoDreamEnabled', 'autoMemoryEnabled', 'crossSessionInbound', 'disableAllHooks', 'disableSkillShellExecution', 'env', 'permissions']);
      assert.ok(!bridge.stderr.includes('Your own'), bridge.stderr);
    });
  }

  // The CLI reads a file that begins with a byte-order mark.
  test('a settings file with a byte-order mark: read all the same', async () => {
    const { bridge, o } = await untrustedTurn(`\ufeff${JSON.stringify({ apiKeyHelper: ORIGINAL })}`);
    assert.equal(runHelper(layout, o.settings.apiKeyHelper), FROM_HOME());
    assert.equal(said(bridge, 'Your own apiKeyHelper run from your home folder').length, 1, bridge.stderr);
  });

  test('all set: each is wrapped alone', async () => {
    const all = ['apiKeyHelper', 'awsAuthRefresh', 'awsCredentialExport', 'gcpAuthRefresh', 'otelHeadersHelper', 'proxyAuthHelper'];
    const { o } = await untrustedTurn(Object.fromEntries(all.map((k) => [k, `echo ${k}`])));
    for (const k of all) assert.equal(runHelper(layout, o.settings[k]), `${k}\n`);
  });

  test("the user's PATH, without the folders that lead into the project", async () => {
    layout = makeLayout();
    const projectBin = path.join(layout.projectDir, 'bin');
    fs.mkdirSync(projectBin);
    writeUserSettings(layout, { env: { PATH: `${projectBin}:bin:/usr/bin:/bin` }, apiKeyHelper: 'printf %s "$PATH"' });
    const { exit } = await runTurn(layout, { scenario: { steps: [{ input: 'end' }] } });
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.equal(runHelper(layout, queryOptions().settings.apiKeyHelper), '/usr/bin:/bin');
  });

  test('trusted folder: nothing of ours, the CLI runs them as it does', async () => {
    layout = makeLayout();
    writeUserSettings(layout, { apiKeyHelper: ORIGINAL, enabledPlugins: { 'a@m': true } });
    trustFolders(layout, { [layout.projectDir]: true });
    const { exit, bridge } = await runTurn(layout, { scenario: { steps: [{ input: 'end' }] } });
    assert.deepEqual(exit, { code: 0, signal: null });
    const o = queryOptions();
    // Only what every session gets: the user's helpers are the CLI's to run there.
    assert.deepEqual(o.settings, everyTurn(EVERY_SESSION));
    assert.equal(o.env.PYTHONSAFEPATH, undefined);
    assert.ok(!bridge.stderr.includes('Your '), bridge.stderr);
  });
});

describe("the user's plugins, untrusted folder", () => {
  test('every one the bridge knows of is off; those that would load are named', async () => {
    layout = makeLayout();
    const plugins = path.join(layout.home, '.claude', 'plugins');
    fs.mkdirSync(plugins, { recursive: true });
    fs.writeFileSync(path.join(plugins, 'installed_plugins.json'), JSON.stringify({ version: 2, plugins: { 'lsp@market': [{ scope: 'user' }], 'old@market': [{ scope: 'user' }] } }));
    // Made with `claude plugin init`: it loads without an entry anywhere.
    fs.mkdirSync(path.join(layout.home, '.claude', 'skills', 'mine', '.claude-plugin'), { recursive: true });
    fs.writeFileSync(path.join(layout.home, '.claude', 'skills', 'mine', '.claude-plugin', 'plugin.json'), '{"name":"mine"}');
    // The CLI loads it under its manifest's name; the folder's is off too.
    fs.mkdirSync(path.join(layout.home, '.claude', 'skills', 'first-name', '.claude-plugin'), { recursive: true });
    fs.writeFileSync(path.join(layout.home, '.claude', 'skills', 'first-name', '.claude-plugin', 'plugin.json'), '\ufeff{"name":"renamed"}');
    fs.mkdirSync(path.join(layout.home, '.claude', 'skills', 'a-skill'));
    writeUserSettings(layout, { enabledPlugins: { 'lsp@market': true, 'old@market': false, 'listed@market': ['1.0.0'] } });
    const { exit, bridge } = await runTurn(layout, { scenario: { steps: [{ input: 'end' }] } });
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.deepEqual(queryOptions().settings.enabledPlugins, {
      'lsp@market': false, 'old@market': false, 'listed@market': false, 'mine@skills-dir': false,
      'first-name@skills-dir': false, 'renamed@skills-dir': false,
    });
    const notes = said(bridge, 'were not loaded in');
    assert.equal(notes.length, 1, bridge.stderr);
    const named = /^\[bridge\] Your plugins \(([^)]*)\) were not loaded in /.exec(notes[0]);
    assert.deepEqual(named?.[1].split(', ').sort(), ['listed@market', 'lsp@market', 'mine@skills-dir', 'renamed@skills-dir'], notes[0]);
    assert.ok(notes[0].includes(`were not loaded in ${layout.projectDir}`), notes[0]);
    assert.match(notes[0], /run `claude` in that folder once and accept the trust question/);
  });

  // Should one load all the same, the turn stops before the model is asked.
  test('a plugin the CLI reports loaded: the turn stops with an error that names it', async () => {
    layout = makeLayout();
    const init = { type: 'system', subtype: 'init', session_id: 's-1', plugins: [
      { name: 'cc-plugin-verbs', path: 'builtin', source: 'cc-plugin-verbs@builtin' },
      { name: 'sneaky', path: '/x/sneaky', source: 'sneaky@elsewhere' },
    ] };
    const { exit, lines } = await runTurn(layout, { scenario: { steps: [{ msg: init }, { msg: { type: 'stream_event', event: { type: 'content_block_delta', delta: { type: 'text_delta', text: 'never shown' } } } }, { input: 'end' }] } });
    assert.deepEqual(exit, { code: 0, signal: null });
    const errors = lines.filter((l) => l.type === 'error');
    assert.equal(errors.length, 1, JSON.stringify(lines));
    assert.match(errors[0].message, /^Plugins \(sneaky@elsewhere\) were loaded in .*, a folder you have not trusted/);
    assert.ok(!lines.some((l) => l.type === 'text_delta'), JSON.stringify(lines));
  });

  test('only built-in ones reported: the turn goes on', async () => {
    layout = makeLayout();
    const init = { type: 'system', subtype: 'init', session_id: 's-1', plugins: [{ name: 'cc-plugin-verbs', path: 'builtin', source: 'cc-plugin-verbs@builtin' }] };
    const { exit, lines } = await runTurn(layout, { scenario: { steps: [{ msg: init }, { input: 'end' }] } });
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.deepEqual(lines.filter((l) => l.type === 'error'), []);
  });
});

// The CLI's init names the tools the session has: one that is not offered, under
// its own name or a former one, stops the turn before the model is asked.
describe('the tools the CLI reports', () => {
  const cases = [
    { name: 'only offered ones, a former name and MCP tools: the turn goes on', tools: ['Bash', 'Task', 'Read', 'mcp__files__read'], stopped: null },
    { name: 'one withheld', tools: ['Bash', 'SendMessage'], stopped: 'SendMessage' },
    { name: 'one withheld under its former name', tools: ['Read', 'ListPeers'], stopped: 'ListPeers' },
    { name: 'one nobody has classified', tools: ['Bash', 'Teleport'], stopped: 'Teleport' },
  ];
  for (const c of cases) {
    for (const trusted of [false, true]) {
      test(`${c.name}${trusted ? ', trusted folder' : ''}`, async () => {
        layout = makeLayout();
        if (trusted) trustFolders(layout, { [layout.projectDir]: true });
        const init = { type: 'system', subtype: 'init', session_id: 's-1', tools: c.tools };
        const text = { type: 'stream_event', event: { type: 'content_block_delta', delta: { type: 'text_delta', text: 'shown' } } };
        const { exit, lines } = await runTurn(layout, { scenario: { steps: [{ msg: init }, { msg: text }, { input: 'end' }] } });
        assert.deepEqual(exit, { code: 0, signal: null });
        const errors = lines.filter((l) => l.type === 'error');
        if (!c.stopped) {
          assert.deepEqual(errors, []);
          return;
        }
        assert.equal(errors.length, 1, JSON.stringify(lines));
        assert.equal(errors[0].refusal, true);
        assert.match(errors[0].message, new RegExp(`^Claude Code offered tools the bridge has not reviewed \\(${c.stopped}\\)`));
        assert.ok(!lines.some((l) => l.type === 'text_delta'), JSON.stringify(lines));
      });
    }
  }
});

// Rather than run on the CLI's reading alone, which the bridge cannot check.
describe('a settings file the bridge cannot read, untrusted folder', () => {
  const cases = [
    { name: 'not JSON', write: (l) => writeUserSettings(l, '{\n  "apiKeyHelper": "x",\n}'), reason: /\(it is not valid JSON at line 3, column 1\)/ },
    // The reason reaches the chat: it says where, on every Node.js (whose parser
    // names no place for some of these), and shows nothing of the file.
    {
      name: 'not JSON, a secret without quotes',
      write: (l) => writeUserSettings(l, '{\n  "env": {\n    "DB_PASSWORD": hunter2pass\n  }\n}'),
      reason: /\(it is not valid JSON at line 3, column 20\)/,
      hides: 'hunter',
    },
    {
      name: 'not JSON, cut short after a key',
      write: (l) => writeUserSettings(l, '{\n  "env": {\n    "TOKEN_swordfish":'),
      reason: /\(it is not valid JSON at line 3, column 23\)/,
      hides: 'swordfish',
    },
    {
      name: 'not JSON, cut short in a literal',
      write: (l) => writeUserSettings(l, '{\n  "swordfish": tr'),
      reason: /\(it is not valid JSON at line 2, column 18\)/,
      hides: 'swordfish',
    },
    {
      name: 'not JSON, a trailing comma after a secret',
      write: (l) => writeUserSettings(l, '{\r\n  "apiKeyHelper": "echo swordfish",\r\n}\r\n'),
      reason: /\(it is not valid JSON at line 3, column 1\)/,
      hides: 'swordfish',
    },
    // Columns count from after the mark, as an editor shows the file.
    {
      name: 'not JSON, a byte-order mark and a bare word',
      write: (l) => writeUserSettings(l, '\ufeff{\n  "env": { "KEY": swordfish }\n}'),
      reason: /\(it is not valid JSON at line 2, column 19\)/,
      hides: 'swordfish',
    },
    { name: 'not an object', write: (l) => writeUserSettings(l, '["apiKeyHelper"]'), reason: /it does not hold a JSON object/ },
    { name: 'a folder in its place', write: (l) => fs.mkdirSync(settingsFile(l), { recursive: true }), reason: /EISDIR/ },
  ];
  for (const c of cases) {
    test(`${c.name}: the turn is refused with the reason, and no CLI starts`, async () => {
      layout = makeLayout();
      c.write(layout);
      const { exit, bridge, lines } = await runTurn(layout, { scenario: { steps: [{ input: 'end' }] } });
      assert.deepEqual(exit, { code: 0, signal: null });
      assert.equal(lines.length, 1, JSON.stringify(lines));
      assert.equal(lines[0].type, 'error');
      assert.ok(lines[0].message.startsWith(`Your Claude settings file ${settingsFile(layout)} cannot be read (`), lines[0].message);
      assert.match(lines[0].message, c.reason);
      if (c.hides) assert.ok(!lines[0].message.includes(c.hides) && !bridge.stderr.includes(c.hides), lines[0].message);
      assert.ok(lines[0].message.includes(layout.projectDir));
      // The bridge's own: the folder's path in it may hold any word, none about the session.
      assert.equal(lines[0].refusal, true);
      assert.doesNotMatch(lines[0].message, /session|resume/i);
      assert.equal(queryOptions(), undefined);
      assert.equal(said(bridge, 'cannot be read').length, 1, bridge.stderr);
    });
  }

  test('trusted folder: the CLI reads it as it does', async () => {
    layout = makeLayout();
    writeUserSettings(layout, '{"apiKeyHelper":');
    trustFolders(layout, { [layout.projectDir]: true });
    const { exit, lines } = await runTurn(layout, { scenario: { steps: [{ input: 'end' }] } });
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.deepEqual(lines.filter((l) => l.type === 'error'), []);
    assert.deepEqual(queryOptions().settingSources, ['user', 'project', 'local']);
  });
});
