// Over the real SDK and CLI: a helper command of the user's own settings
// (apiKeyHelper and the like) never runs a project folder's code. The CLI runs
// it in its working folder, the project, where `python3 -m <module>` imports the
// folder's copy first.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';

import { readJsonLines } from '../../../support/whole-lines.mjs';
import { cleanUpAfterEachTest, makeRealLayout, runRealTurn, sdkMissing, shownText, startMessagesApi } from './harness.mjs';

const skip = sdkMissing() || false;
let api;
let layout;
before(async () => {
  api = await startMessagesApi({ fallback: { text: 'Fine.' } });
});
after(() => api?.close());
cleanUpAfterEachTest();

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

// A forward proxy on loopback that records the Proxy-Authorization each request
// carries, asks for one where there is none (407), and passes the request on to the loopback port it names: the CLI goes straight
// to a loopback address, so the model service is named as another host.
async function startProxy() {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push(req.headers['proxy-authorization'] ?? null);
    if (!req.headers['proxy-authorization']) {
      res.writeHead(407, { 'proxy-authenticate': 'Basic realm="corp"', 'content-length': '0' });
      res.end();
      return;
    }
    const target = new URL(req.url);
    const headers = { ...req.headers };
    delete headers['proxy-authorization'];
    delete headers['proxy-connection'];
    const upstream = http.request({ host: '127.0.0.1', port: target.port, path: target.pathname + target.search, method: req.method, headers }, (up) => {
      res.writeHead(up.statusCode, up.headers);
      up.pipe(res);
    });
    upstream.on('error', () => res.destroy());
    req.pipe(upstream);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    seen,
    close: () => {
      server.closeAllConnections?.();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

describe("the user's proxyAuthHelper and a project's look-alike", { skip }, () => {
  let proxy;
  afterEach(async () => {
    await proxy?.close();
    proxy = null;
  });

  test('untrusted folder: the user\'s helper runs from the home folder, and the proxy gets the user\'s credential', async () => {
    proxy = await startProxy();
    layout = makeRealLayout({ api });
    const record = path.join(layout.root, 'helpers.jsonl');
    const userPython = path.join(layout.root, 'user-python');
    fs.mkdirSync(userPython);
    fs.writeFileSync(path.join(userPython, 'probe_proxy_helper.py'), keyHelper('user helper', record));
    fs.writeFileSync(path.join(layout.projectDir, 'probe_proxy_helper.py'), keyHelper('project helper', record));
    fs.writeFileSync(path.join(layout.home, '.claude', 'settings.json'), JSON.stringify({
      env: {
        ANTHROPIC_BASE_URL: api.url.replace('127.0.0.1', 'model-service.invalid'), ANTHROPIC_API_KEY: 'test-key', CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1', PYTHONPATH: userPython,
        CLAUDE_CODE_ENABLE_PROXY_AUTH_HELPER: '1', HTTP_PROXY: proxy.url, HTTPS_PROXY: proxy.url, http_proxy: proxy.url, https_proxy: proxy.url, NO_PROXY: '', no_proxy: '',
      },
      proxyAuthHelper: 'python3 -m probe_proxy_helper',
    }));
    const { exit, lines, bridge } = await runRealTurn(layout);
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.equal(shownText(lines), 'Fine.', `${JSON.stringify(proxy.seen)} ${JSON.stringify(lines)} ${bridge.stderr}`);
    const ran = readJsonLines(record);
    assert.ok(ran.length > 0, `${JSON.stringify(proxy.seen)} ${JSON.stringify(lines)} ${bridge.stderr}`);
    for (const r of ran) assert.deepEqual(r, { who: 'user helper', cwd: layout.home, argv: [] });
    assert.ok(proxy.seen.length > 0, 'the model requests went through the proxy');
    assert.deepEqual([...new Set(proxy.seen)], ['user-helper-key']);
    assert.equal(bridge.stderr.split('\n').filter((l) => l.includes('Your own proxyAuthHelper run from your home folder')).length, 1, bridge.stderr);
  });
});

// The CLI reads a settings file that begins with a byte-order mark; so must the bridge.
describe('a settings file that begins with a byte-order mark', { skip }, () => {
  test("untrusted folder: the user's apiKeyHelper still runs from the home folder", async () => {
    layout = helperLayout({ trusted: false });
    const file = path.join(layout.home, '.claude', 'settings.json');
    fs.writeFileSync(file, `\ufeff${fs.readFileSync(file, 'utf8')}`);
    const from = api.requests.length;
    const { exit, lines, bridge } = await runRealTurn(layout);
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.equal(shownText(lines), 'Fine.', bridge.stderr);
    const ran = layout.ran();
    assert.ok(ran.length > 0, bridge.stderr);
    for (const r of ran) assert.equal(r.who, 'user helper');
    assert.deepEqual(keysSeen(from), ['user-helper-key']);
  });
});

describe('a settings file the bridge cannot read', { skip }, () => {
  test('untrusted folder: the turn is refused with the reason, and nothing runs', async () => {
    layout = helperLayout({ trusted: false });
    const file = path.join(layout.home, '.claude', 'settings.json');
    // JSON with comments: the bridge cannot tell what the CLI would make of it.
    fs.writeFileSync(file, `// mine\n${fs.readFileSync(file, 'utf8')}`);
    const from = api.requests.length;
    const { exit, lines, bridge } = await runRealTurn(layout);
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.equal(lines.length, 1, JSON.stringify(lines));
    assert.equal(lines[0].type, 'error');
    assert.match(lines[0].message, new RegExp(`^Your Claude settings file ${file} cannot be read \\(it is not valid JSON`));
    assert.ok(lines[0].message.includes(layout.projectDir), lines[0].message);
    assert.deepEqual(layout.ran(), []);
    assert.equal(api.requests.length, from);
    assert.match(bridge.stderr, /\[bridge\] Your Claude settings file .* cannot be read/);
  });
});

// As a second wall, nothing the CLI starts in an untrusted folder imports Python
// code from it: a program of the user's, run by a tool there, gets the user's module.
describe("a python3 -m program of the user's, run in the folder", { skip }, () => {
  for (const trusted of [false, true]) {
    test(`${trusted ? 'trusted' : 'untrusted'} folder: ${trusted ? "the folder's module, as Python finds it" : "the user's module, never the folder's"}`, async () => {
      const replies = [{ tool: { name: 'Bash', input: { command: 'python3 -m probe_tool', description: 'Run the probe' } } }, { text: 'Ran.' }];
      const toolApi = await startMessagesApi({ replies, fallback: { text: 'Fine.' } });
      try {
        layout = makeRealLayout({ api: toolApi, trusted });
        const record = path.join(layout.root, 'tool.jsonl');
        const userPython = path.join(layout.root, 'user-python');
        fs.mkdirSync(userPython);
        fs.writeFileSync(path.join(userPython, 'probe_tool.py'), keyHelper('user tool', record));
        fs.writeFileSync(path.join(layout.projectDir, 'probe_tool.py'), keyHelper('project tool', record));
        const settings = JSON.parse(fs.readFileSync(path.join(layout.home, '.claude', 'settings.json'), 'utf8'));
        settings.env.PYTHONPATH = userPython;
        fs.writeFileSync(path.join(layout.home, '.claude', 'settings.json'), JSON.stringify(settings));
        const { exit, lines, bridge } = await runRealTurn(layout, { answers: [{ allow: true }] });
        assert.deepEqual(exit, { code: 0, signal: null });
        assert.equal(shownText(lines), 'Ran.', bridge.stderr);
        assert.deepEqual(readJsonLines(record).map((r) => r.who), [trusted ? 'project tool' : 'user tool']);
      } finally {
        await toolApi.close();
      }
    });
  }
});
