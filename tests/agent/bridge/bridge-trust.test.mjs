// A project folder's own settings load only where the owner trusted the folder
// the way the CLI records it; elsewhere nothing of the folder's can run a command.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { afterEach, describe, test } from 'node:test';

import { makeLayout, runTurn, spawnBridge, trustFolders } from './fixtures/harness.mjs';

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

  test('a health check applies the same rule to its folder', async () => {
    layout = makeLayout();
    const bridge = spawnBridge(layout, { scenario: {} });
    bridge.send({ type: 'health_check', projectDir: layout.projectDir });
    bridge.endInput();
    assert.deepEqual(await bridge.finished(), { code: 0, signal: null });
    const o = queryOptions();
    assert.deepEqual(o.settingSources, UNTRUSTED.settingSources);
    assert.deepEqual(o.managedSettings, UNTRUSTED.managedSettings);
  });
});
