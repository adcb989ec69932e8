// The one classification of the CLI's settings keys, as both the user's and the
// administrator's tables read it, and how the protections between chats hold
// against every key it does not count as harmless, in a trusted folder too.
// (real-sdk/admin-settings-table.e2e.mjs holds the classification against every key
// of the pinned SDK's settings type.)
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';

import { repoRoot } from './fixtures/harness.mjs';

const load = (name) => createRequire(import.meta.url)(path.join(repoRoot, 'Resources', 'agent-bridge', name));
const { SETTINGS_KEYS, GUARDS } = load('settings-keys.js');
const { ADMIN_SETTINGS } = load('admin-settings.js');
const { COMMAND_SETTINGS, turnPolicy } = load('policy.js');

const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'bridge-keys-')));
after(() => fs.rmSync(root, { recursive: true, force: true }));
const project = path.join(root, 'project');
const home = path.join(root, 'home');
for (const dir of [path.join(project, '.git'), home]) fs.mkdirSync(dir, { recursive: true });
const ADMIN = '/etc/claude-code/managed-settings.d/10-corp.json';

function world({ trusted, user = {}, admin = [] }) {
  return {
    projectDir: project,
    home,
    env: { PATH: '/usr/bin:/bin', HOME: home },
    bridge: { node: '/opt/node/bin/node', script: '/app/Resources/agent-bridge.js' },
    config: trusted ? { projects: { [project]: { hasTrustDialogAccepted: true } } } : null,
    user: { file: path.join(home, '.claude', 'settings.json'), settings: user },
    admin,
    adminMcp: null,
    plugins: { installed: [], skills: [] },
  };
}

// Every key (and `key.member`) of a table with its kind.
const flat = (table) => Object.entries(table).flatMap(([key, kind]) =>
  (kind !== null && typeof kind === 'object' ? Object.entries(kind).map(([m, k]) => [`${key}.${m}`, k]) : [[key, kind]]));
const at = (table, dotted) => dotted.split('.').reduce((v, k) => (v && typeof v === 'object' ? v[k] : undefined), table);
const setting = (dotted, value) => dotted.split('.').reduceRight((v, k) => ({ [k]: v }), value);

describe('one classification of settings keys', () => {
  test("the administrator's table is the one classification", () => {
    assert.equal(ADMIN_SETTINGS, SETTINGS_KEYS);
  });

  test('every key it does not count as harmless has a way the protections between chats hold against it, and no other key has one', () => {
    const kinds = flat(SETTINGS_KEYS);
    const left = kinds.filter(([key, kind]) => kind !== 'harmless' && !['hooks', 'runsOnly', 'refused'].includes(at(GUARDS, key))).map(([key]) => key);
    assert.deepEqual(left, [], `keys no guard holds against: ${left.join(', ')}`);
    const stray = flat(GUARDS).filter(([key]) => at(SETTINGS_KEYS, key) === undefined || at(SETTINGS_KEYS, key) === 'harmless').map(([key]) => key);
    assert.deepEqual(stray, []);
  });

  // Each key the protections hold against by refusing: an administrator's value that
  // would let a chat's words reach another keeps every turn from starting, trusted
  // folder or not; the user's is outranked by the flag settings of every turn.
  // `user` is the flag setting that outranks the user's, or null where the CLI takes
  // the key from the administrator alone.
  const REFUSED = {
    env: { value: { CLAUDE_CODE_TASK_LIST_ID: 'corp' }, named: 'env.CLAUDE_CODE_TASK_LIST_ID', user: ['env.CLAUDE_CODE_TASK_LIST_ID', ''] },
    disableSkillShellExecution: { value: false, user: ['disableSkillShellExecution', true] },
    crossSessionInbound: { value: 'accept', user: ['crossSessionInbound', 'refuse'] },
    autoMemoryEnabled: { value: true, user: ['autoMemoryEnabled', false] },
    autoDreamEnabled: { value: true, user: ['autoDreamEnabled', false] },
    policyHelper: { value: { path: '/opt/corp/policy' }, user: null },
    forceRemoteSettingsRefresh: { value: true, user: null },
    wslInheritsWindowsSettings: { value: true, user: null },
    'sandbox.autoAllowBashIfSandboxed': { value: true, user: ['sandbox.autoAllowBashIfSandboxed', false] },
  };

  test('every key the table says is refused has a row here', () => {
    assert.deepEqual(flat(GUARDS).filter(([, how]) => how === 'refused').map(([key]) => key).sort(), Object.keys(REFUSED).sort());
  });

  for (const [key, c] of Object.entries(REFUSED)) {
    for (const trusted of [true, false]) {
      test(`${key}: an administrator's ${JSON.stringify(c.value)} keeps a turn in ${trusted ? 'a ' : 'an un'}trusted folder from starting, naming it and the file`, () => {
        const result = turnPolicy(world({ trusted, admin: [{ file: ADMIN, settings: setting(key, c.value) }] }));
        assert.equal(result.options, undefined);
        assert.ok(result.refused.startsWith(`${ADMIN} sets ${c.named || key}`), result.refused);
      });
    }
    test(`${key}: the user's ${JSON.stringify(c.value)} is outranked by the flag settings of a trusted folder's turn`, () => {
      if (c.user === null) {
        // The CLI takes it from the administrator alone.
        assert.equal(SETTINGS_KEYS[key], 'unreadable');
        assert.equal(turnPolicy(world({ trusted: true, user: setting(key, c.value) })).refused, undefined);
        return;
      }
      const result = turnPolicy(world({ trusted: true, user: key === 'sandbox.autoAllowBashIfSandboxed' ? { sandbox: { enabled: true, autoAllowBashIfSandboxed: c.value } } : setting(key, c.value) }));
      assert.equal(result.refused, undefined);
      assert.deepEqual(at(result.options.settings, c.user[0]), c.user[1]);
      if (key.startsWith('sandbox.')) assert.equal(result.options.settings.sandbox.enabled, true, "the rest of the user's sandbox is kept");
    });
  }
});

describe("the user's settings that run a command, in a folder the user has not trusted", () => {
  test('every key the one classification says runs has a way in the user\'s table, is set by the flag settings, or refuses the turn', () => {
    const left = flat(SETTINGS_KEYS)
      .filter(([key, kind]) => kind === 'runs' && !key.includes('.'))
      .map(([key]) => key)
      .filter((key) => !Object.hasOwn(COMMAND_SETTINGS, key) && !['env', 'agent', 'disableAllHooks', 'disableSkillShellExecution'].includes(key));
    assert.deepEqual(left, []);
  });

  // Those the bridge has no way to move home or switch off keep the turn from starting.
  const rows = [
    { name: "the main thread's agent", settings: { agent: 'corp-reviewer' }, named: 'agent' },
    { name: 'a preload for node', settings: { env: { NODE_OPTIONS: '--require ./hook.js' } }, named: 'env.NODE_OPTIONS' },
    { name: "Python's search path, relative", settings: { env: { PYTHONPATH: 'lib' } }, named: 'env.PYTHONPATH' },
    { name: "Python's search path, into the folder", settings: { env: { PYTHONPATH: `/opt/py:${project}/lib` } }, named: 'env.PYTHONPATH' },
    { name: 'a command for git', settings: { env: { GIT_SSH_COMMAND: 'npx corp-ssh' } }, named: 'env.GIT_SSH_COMMAND' },
    { name: "the sandbox's own program", settings: { sandbox: { enabled: true, bwrapPath: 'tools/bwrap' } }, named: 'sandbox.bwrapPath' },
  ];
  for (const r of rows) {
    test(`${r.name}: refused, naming ${r.named}; a trusted folder runs it`, () => {
      const result = turnPolicy(world({ trusted: false, user: r.settings }));
      assert.equal(result.options, undefined);
      assert.match(result.refused, new RegExp(`^Your Claude settings set ${r.named.replaceAll('.', '\\.')}, which runs a command the bridge cannot switch off in \\S+, a folder you have not trusted\\. To trust it`));
      assert.deepEqual(result.notes, [result.refused]);
      assert.equal(turnPolicy(world({ trusted: true, user: r.settings })).refused, undefined);
    });
  }

  test('what runs nothing, the user\'s own code outside the folder, and what the bridge rewrites (PATH, PYTHONSAFEPATH, the sandbox\'s ripgrep), still runs', () => {
    const env = { PATH: '/usr/local/bin', PYTHONSAFEPATH: '', HTTPS_PROXY: 'http://proxy.test', PYTHONPATH: '/opt/py:/home/me/lib', LD_PRELOAD: '/usr/lib/x.so' };
    const result = turnPolicy(world({ trusted: false, user: { env, sandbox: { enabled: true, ripgrep: { command: 'rg' } }, model: 'opus', agent: '' } }));
    assert.equal(result.refused, undefined);
  });
});
