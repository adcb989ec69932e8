// In a folder that is not trusted, the helper commands of the user's own
// settings run from the home folder with a PATH that leads nowhere into the
// project: the CLI would run them in the project, where its copies win.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { afterEach, describe, test } from 'node:test';

import { makeLayout, runTurn, trustFolders } from './fixtures/harness.mjs';

let layout;
afterEach(() => layout?.cleanup());

function queryOptions() {
  return layout.record().find((e) => e.ev === 'query').options;
}

function writeUserSettings(l, settings) {
  fs.mkdirSync(path.join(l.home, '.claude'), { recursive: true });
  fs.writeFileSync(path.join(l.home, '.claude', 'settings.json'), JSON.stringify(settings));
}

// Runs a wrapped helper as the CLI would: a shell string, in the project folder.
function runHelper(l, command) {
  const r = spawnSync('/bin/sh', ['-c', command], { cwd: l.projectDir, env: { HOME: l.home, PATH: '/usr/bin:/bin' }, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout;
}

// Prints where it runs and its arguments: quotes of both kinds, a double space, a $.
const ORIGINAL = `printf '%s|' "$PWD" 'it'\\''s' "a  b" '$HOME' "it's"`;

describe("the user's helper commands", () => {
  const wrapped = ['apiKeyHelper', 'awsAuthRefresh', 'awsCredentialExport', 'gcpAuthRefresh', 'otelHeadersHelper'];
  for (const key of wrapped) {
    test(`${key}, untrusted folder: runs from home, its text unchanged`, async () => {
      layout = makeLayout();
      writeUserSettings(layout, { [key]: ORIGINAL });
      const { exit, bridge } = await runTurn(layout, { scenario: { steps: [{ input: 'end' }] } });
      assert.deepEqual(exit, { code: 0, signal: null });
      const o = queryOptions();
      assert.deepEqual(Object.keys(o.settings), [key]);
      assert.equal(o.settingsDelivery, 'initialize');
      assert.equal(runHelper(layout, o.settings[key]), `${layout.home}|it's|a  b|$HOME|it's|`);
      const notes = bridge.stderr.split('\n').filter((l) => l.includes('run from your home folder'));
      assert.equal(notes.length, 1, bridge.stderr);
      assert.ok(notes[0].includes(key) && notes[0].includes(layout.projectDir), notes[0]);
    });
  }

  const leftAlone = [
    { name: 'none set', settings: {} },
    { name: 'an empty apiKeyHelper', settings: { apiKeyHelper: '' } },
    { name: 'an apiKeyHelper that is not text', settings: { apiKeyHelper: ['npx', 'helper'] } },
    // The CLI runs it from ~/.claude already, and takes only "" for it from flag settings.
    { name: 'customHeadersHelper', settings: { customHeadersHelper: ORIGINAL } },
    { name: 'a settings file that is not JSON', raw: '{"apiKeyHelper":' },
  ];
  for (const c of leftAlone) {
    test(`${c.name}, untrusted folder: no settings of ours`, async () => {
      layout = makeLayout();
      if (c.raw) {
        fs.mkdirSync(path.join(layout.home, '.claude'), { recursive: true });
        fs.writeFileSync(path.join(layout.home, '.claude', 'settings.json'), c.raw);
      } else {
        writeUserSettings(layout, c.settings);
      }
      const { exit, bridge } = await runTurn(layout, { scenario: { steps: [{ input: 'end' }] } });
      assert.deepEqual(exit, { code: 0, signal: null });
      const o = queryOptions();
      assert.equal(o.settings, undefined);
      assert.equal(o.settingsDelivery, undefined);
      assert.ok(!bridge.stderr.includes('run from your home folder'), bridge.stderr);
    });
  }

  test('all set, untrusted folder: each is wrapped alone', async () => {
    layout = makeLayout();
    const settings = Object.fromEntries(wrapped.map((k) => [k, `echo ${k}`]));
    writeUserSettings(layout, settings);
    const { exit } = await runTurn(layout, { scenario: { steps: [{ input: 'end' }] } });
    assert.deepEqual(exit, { code: 0, signal: null });
    const o = queryOptions();
    assert.deepEqual(Object.keys(o.settings), wrapped);
    for (const k of wrapped) assert.equal(runHelper(layout, o.settings[k]), `${k}\n`);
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

  test('trusted folder: left to the CLI as it is', async () => {
    layout = makeLayout();
    writeUserSettings(layout, { apiKeyHelper: ORIGINAL });
    trustFolders(layout, { [layout.projectDir]: true });
    const { exit, bridge } = await runTurn(layout, { scenario: { steps: [{ input: 'end' }] } });
    assert.deepEqual(exit, { code: 0, signal: null });
    const o = queryOptions();
    assert.equal(o.settings, undefined);
    assert.ok(!bridge.stderr.includes('run from your home folder'), bridge.stderr);
  });
});
