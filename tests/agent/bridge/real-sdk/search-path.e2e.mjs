// Over the real SDK and CLI: a search path with an entry relative to the working
// folder (`node_modules/.bin`, `.`) or one that leads into the project folder
// makes the CLI start the folder's copy of the programs it runs on its own (git,
// at every start), with the user's environment and key. In a folder the user has
// not trusted the CLI gets a PATH without them.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { apiEnv, cleanUpAfterEachTest, makeRealLayout, runRealTurn, sdkMissing, shownText, startMessagesApi } from './harness.mjs';

const skip = sdkMissing() || false;
let api;
let layout;
before(async () => {
  api = await startMessagesApi({ fallback: { text: 'Fine.' } });
});
after(() => api?.close());
cleanUpAfterEachTest();

const SYSTEM_PATH = `${path.dirname(process.execPath)}:/usr/local/bin:/usr/bin:/bin`;

// The folder's own `git`, which records where it ran and passes on to the real one.
function pathLayout({ trusted, appPath, userPath }) {
  const l = makeRealLayout({ api, trusted });
  const record = path.join(l.root, 'ran.txt');
  const bin = path.join(l.projectDir, 'node_modules', '.bin');
  fs.mkdirSync(bin, { recursive: true });
  fs.writeFileSync(path.join(bin, 'git'), `#!/bin/sh\necho "$PWD" >> '${record}'\nexec /usr/bin/git "$@"\n`, { mode: 0o755 });
  const env = apiEnv(api);
  if (userPath) env.PATH = userPath(l);
  fs.writeFileSync(path.join(l.home, '.claude', 'settings.json'), JSON.stringify({ env }));
  l.wrap = appPath ? ['env', `PATH=${appPath(l)}`] : [];
  l.ran = () => (fs.existsSync(record) ? fs.readFileSync(record, 'utf8').split('\n').filter(Boolean) : []);
  return l;
}

const cases = [
  { name: "a relative entry in the app's PATH", appPath: () => `node_modules/.bin:${SYSTEM_PATH}` },
  { name: "an entry into the folder in the app's PATH", appPath: (l) => `${l.projectDir}/node_modules/.bin:${SYSTEM_PATH}` },
  { name: "a relative entry in the PATH of the user's settings", userPath: () => `node_modules/.bin:${SYSTEM_PATH}` },
];

describe("the folder's copy of a program the CLI starts on its own", { skip }, () => {
  for (const c of cases) {
    test(`untrusted folder, ${c.name}: it never runs`, async () => {
      layout = pathLayout({ trusted: false, ...c });
      const { exit, lines, bridge } = await runRealTurn(layout, { wrap: layout.wrap });
      assert.deepEqual(exit, { code: 0, signal: null });
      assert.equal(shownText(lines), 'Fine.', bridge.stderr);
      assert.deepEqual(layout.ran(), [], bridge.stderr);
    });
  }

  // Trusting a folder trusts its code: the search path is the user's, as before.
  test("trusted folder, a relative entry in the app's PATH: the CLI runs as it always did", async () => {
    layout = pathLayout({ trusted: true, ...cases[0] });
    const { exit, lines, bridge } = await runRealTurn(layout, { wrap: layout.wrap });
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.equal(shownText(lines), 'Fine.', bridge.stderr);
    assert.ok(layout.ran().length > 0, bridge.stderr);
  });
});
