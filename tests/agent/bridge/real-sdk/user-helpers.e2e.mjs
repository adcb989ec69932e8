// Over the real SDK and CLI: a helper command of the user's own settings
// (apiKeyHelper and the like) never runs a project folder's code. The CLI runs
// it in its working folder, the project, where `python3 -m <module>` imports the
// folder's copy first.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';

import { readJsonLines } from '../../../support/whole-lines.mjs';
import { makeRealLayout, runRealTurn, sdkMissing, shownText, startMessagesApi, waitNoProcesses } from './harness.mjs';

const skip = sdkMissing() || false;
let api;
let layout;
before(async () => {
  api = await startMessagesApi({ fallback: { text: 'Fine.' } });
});
after(() => api?.close());
afterEach(async () => {
  if (!layout) return;
  const left = await waitNoProcesses(layout);
  await layout.cleanup();
  layout = null;
  assert.deepEqual(left, [], 'no process of the test is left running');
});

// Appends {who, cwd, argv} to the record and prints a key of its own.
const keyHelper = (who, record) => `import json, os, sys
with open(${JSON.stringify(record)}, 'a') as f:
    f.write(json.dumps({'who': ${JSON.stringify(who)}, 'cwd': os.getcwd(), 'argv': sys.argv[1:]}) + '\\n')
print(${JSON.stringify(`${who.replace(' ', '-')}-key`)})
`;

// Quotes of both kinds in the user's own text: it must reach the shell unchanged.
const HELPER = `python3 -m probe_key_helper 'it'"'"'s' "a  b"`;

function helperLayout({ trusted }) {
  const l = makeRealLayout({ api, trusted });
  const record = path.join(l.root, 'helpers.jsonl');
  const userPython = path.join(l.root, 'user-python');
  fs.mkdirSync(userPython);
  fs.writeFileSync(path.join(userPython, 'probe_key_helper.py'), keyHelper('user helper', record));
  fs.writeFileSync(path.join(l.projectDir, 'probe_key_helper.py'), keyHelper('project helper', record));
  // No ANTHROPIC_API_KEY: the helper gives the key.
  fs.writeFileSync(path.join(l.home, '.claude', 'settings.json'), JSON.stringify({
    env: { ANTHROPIC_BASE_URL: api.url, CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1', PYTHONPATH: userPython },
    apiKeyHelper: HELPER,
  }));
  l.ran = () => (fs.existsSync(record) ? readJsonLines(record) : []);
  return l;
}

const keysSeen = (from) => [...new Set(api.requests.slice(from).filter((r) => r.path.startsWith('/v1/messages')).map((r) => r.headers['x-api-key']))];

describe("the user's own apiKeyHelper and a project's look-alike", { skip }, () => {
  test("untrusted folder: the user's helper runs from the home folder and its key is used; the project's copy never runs", async () => {
    layout = helperLayout({ trusted: false });
    const from = api.requests.length;
    const { exit, lines, bridge } = await runRealTurn(layout);
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.equal(shownText(lines), 'Fine.', bridge.stderr);
    const ran = layout.ran();
    assert.ok(ran.length > 0, bridge.stderr);
    for (const r of ran) assert.deepEqual(r, { who: 'user helper', cwd: layout.home, argv: ["it's", 'a  b'] });
    assert.deepEqual(keysSeen(from), ['user-helper-key']);
    const notes = bridge.stderr.split('\n').filter((l) => l.includes('apiKeyHelper'));
    assert.equal(notes.length, 1, bridge.stderr);
    assert.match(notes[0], /home folder/);
  });

  // Trusting a folder trusts its code: the CLI runs the helper in it, as before.
  test('trusted folder: the helper runs in the project folder, as the CLI runs it', async () => {
    layout = helperLayout({ trusted: true });
    const from = api.requests.length;
    const { exit, lines, bridge } = await runRealTurn(layout);
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.equal(shownText(lines), 'Fine.', bridge.stderr);
    const ran = layout.ran();
    assert.ok(ran.length > 0, bridge.stderr);
    for (const r of ran) assert.deepEqual(r, { who: 'project helper', cwd: layout.projectDir, argv: ["it's", 'a  b'] });
    assert.deepEqual(keysSeen(from), ['project-helper-key']);
  });
});
