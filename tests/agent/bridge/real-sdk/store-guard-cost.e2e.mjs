// Over the real SDK and CLI: the store's shell guard runs in the bridge's event
// loop before the CLI asks anything, so a command that costs it much would hold
// the bridge, its stop line and SIGTERM included. A pattern of many stars over a
// folder of long names and a word of 40,000 letters are put to the owner at once,
// the bridge goes on to the next turn, and a stop while such a command is with
// the guard ends the bridge cleanly before the runner's SIGKILL.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { START, cleanUpAfterEachTest, makeRealLayout, sdkMissing, says, shownText, spawnRealBridge, startTestApi } from './harness.mjs';

const skip = sdkMissing() || false;

cleanUpAfterEachTest();

const STARS = `ls long/${'*'.repeat(12)}q`;
const LONG_WORD = `grep -e${'a'.repeat(40000)} README`;
const deny = { allow: false, message: 'User denied this action' };

// A folder of long names in the project, one of them a link to the CLI's folder
// that the pattern matches, so the command is asked for what it reaches.
function plantLongNames(layout) {
  const long = layout.file('long');
  fs.mkdirSync(long);
  for (let k = 0; k < 60; k++) fs.writeFileSync(path.join(long, 'a'.repeat(190 + k)), '');
  fs.symlinkSync(path.join(layout.home, '.claude'), path.join(long, `${'a'.repeat(249)}q`));
  fs.writeFileSync(layout.file('README'), 'hi\n');
}

// The bridge's CPU time so far, in ms (user and system, from /proc).
function cpuMsOf(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return ((Number(fields[11]) + Number(fields[12])) * 1000) / 100;
  } catch {
    return 0;
  }
}

describe("the store guard's cost over the real bridge", { skip }, () => {
  test('a pattern of 12 stars over long names is asked within 2 s, a 40,000-letter word is asked, and the bridge answers the next turn', async () => {
    const servedAt = {};
    const tool = (id, command) => ({
      match: says('chat-b: hi'),
      get tool() {
        servedAt[id] = Date.now();
        return { id, name: 'Bash', input: { command, description: 'Look around' } };
      },
    });
    const api = await startTestApi({ replies: [
      tool('toolu_stars', STARS),
      tool('toolu_word', LONG_WORD),
      { match: says('chat-b: hi'), text: 'B done.' },
      { match: says('next question'), text: 'Next answer.' },
    ] });
    const layout = makeRealLayout({ api });
    plantLongNames(layout);
    const bridge = spawnRealBridge(layout, { answers: [deny, deny] });
    bridge.send(START(layout, { prompt: 'chat-b: hi' }));
    const askedAt = {};
    const asked = (command) => bridge.lines.find((l) => l.type === 'permission_request' && JSON.parse(l.input).command === command);
    await bridge.waitUntil('the pattern asked for', () => {
      if (!asked(STARS)) return false;
      askedAt.stars = Date.now();
      return true;
    });
    await bridge.waitUntil('the long word asked for', () => asked(LONG_WORD));
    await bridge.waitUntil('the first turn answered', () => shownText(bridge.lines).includes('B done.'));
    bridge.send({ type: 'user_message', message: 'next question' });
    bridge.send({ type: 'end_conversation' });
    assert.deepEqual(await bridge.finished(), { code: 0, signal: null }, bridge.stderr);
    assert.equal(shownText(bridge.lines), 'B done.\n\nNext answer.');
    assert.deepEqual(bridge.lines.filter((l) => l.type === 'error'), []);
    // From the model's tool use served to the owner asked: the CLI's own part
    // takes a small share of this on a busy machine; the old guard took minutes.
    assert.ok(askedAt.stars - servedAt.toolu_stars <= 2000, `${askedAt.stars - servedAt.toolu_stars} ms`);
    assert.match(bridge.stderr, /a shell command is put to you: .* leads into/);
    assert.match(bridge.stderr, /a shell command is put to you: it is longer than 16384 characters/);
  });

  test('the stop line and SIGTERM while the guard has a costly command end the bridge cleanly before the runner\'s SIGKILL', async () => {
    const api = await startTestApi({ replies: [
      { match: says('chat-b: hi'), tool: { id: 'toolu_stars', name: 'Bash', input: { command: STARS, description: 'Look around' } } },
    ] });
    const layout = makeRealLayout({ api });
    plantLongNames(layout);
    const bridge = spawnRealBridge(layout);
    bridge.send(START(layout, { prompt: 'chat-b: hi' }));
    await bridge.waitUntil('the tool use served', () => api.requests.some((r) => JSON.stringify(r.body?.messages ?? '').includes('chat-b: hi')));
    // The guard has answered (the owner is asked), or it is still at work: a
    // second of the bridge's CPU after the tool use is more than any answer takes.
    const cpuBefore = cpuMsOf(bridge.child.pid);
    await bridge.waitUntil('the command asked for, or the guard at work', () =>
      bridge.lines.some((l) => l.type === 'permission_request') || cpuMsOf(bridge.child.pid) - cpuBefore >= 1000);
    // As the runner stops a turn: the stop line, SIGTERM, stdin closed, and SIGKILL 3 s later.
    bridge.send({ type: 'stop' });
    bridge.child.kill('SIGTERM');
    bridge.endInput();
    const kill = setTimeout(() => bridge.child.kill('SIGKILL'), 3000);
    const exit = await bridge.finished();
    clearTimeout(kill);
    assert.deepEqual(exit, { code: 0, signal: null }, bridge.stderr);
  });
});
