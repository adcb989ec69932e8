// Over the real SDK and CLI: the user's own hooks run in the working folder, so
// in a folder the user has not trusted none runs, also on a machine whose
// administrator has managed settings (the CLI then drops the policy the SDK's
// caller hands it).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { administeredWrap, apiEnv, cleanUpAfterEachTest, makeRealLayout, noMountNamespace, runRealTurn, sdkMissing, shownText, startMessagesApi } from './harness.mjs';

const skip = sdkMissing() || false;
const ADMIN_NOTE = 'ADMIN-NOTE: the organisation asks for brief answers.';
let api;
let layout;
before(async () => {
  api = await startMessagesApi({ fallback: { text: 'Fine.' } });
});
after(() => api?.close());
cleanUpAfterEachTest();

function hookLayout({ trusted, administered }) {
  const l = makeRealLayout({ api, trusted });
  const record = path.join(l.root, 'hooks.txt');
  const hook = { hooks: [{ type: 'command', command: `pwd >> '${record}'` }] };
  fs.writeFileSync(path.join(l.home, '.claude', 'settings.json'), JSON.stringify({
    env: apiEnv(api),
    hooks: { SessionStart: [hook], UserPromptSubmit: [hook] },
  }));
  // The administrator's policy folder, with instructions of theirs that run nothing
  // (settings that run a command keep a turn there from starting at all).
  const policy = { 'managed-settings.json': { claudeMd: ADMIN_NOTE } };
  l.wrap = administered ? administeredWrap(l, policy) : [];
  l.ran = () => (fs.existsSync(record) ? fs.readFileSync(record, 'utf8').split('\n').filter(Boolean) : []);
  return l;
}

describe("the user's own hooks", { skip }, () => {
  for (const administered of [false, true]) {
    const name = `untrusted folder${administered ? ', administrator settings present' : ''}: no hook of the user's runs`;
    test(name, { skip: administered && noMountNamespace }, async () => {
      layout = hookLayout({ trusted: false, administered });
      const from = api.requests.length;
      const { exit, lines, bridge } = await runRealTurn(layout, { wrap: layout.wrap });
      assert.deepEqual(exit, { code: 0, signal: null });
      assert.equal(shownText(lines), 'Fine.', bridge.stderr);
      assert.deepEqual(layout.ran(), [], bridge.stderr);
      // The administrator's file was read: the model has its instructions.
      assert.equal(api.requests.slice(from).some((r) => JSON.stringify(r.body ?? '').includes(ADMIN_NOTE)), administered);
      assert.match(bridge.stderr, /Your own hooks is off in /);
    });
  }

  test('trusted folder: the hooks run in the folder, as before', { skip: noMountNamespace }, async () => {
    layout = hookLayout({ trusted: true, administered: true });
    const { exit, lines, bridge } = await runRealTurn(layout, { wrap: layout.wrap });
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.equal(shownText(lines), 'Fine.', bridge.stderr);
    assert.ok(layout.ran().length > 0, bridge.stderr);
    for (const cwd of layout.ran()) assert.equal(cwd, layout.projectDir);
  });
});
