// Stopping a turn: the CLI must be gone before the runner's SIGKILL, nothing more
// reaches stdout, and the exit is clean (status 0, never death by SIGTERM).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { afterEach, describe, test } from 'node:test';

import { readJsonLines, readWholeLines } from '../../support/whole-lines.mjs';
import { START, isAlive, killQuietly, makeLayout, spawnBridge, waitGone } from './fixtures/harness.mjs';

const SESSION = 's-stop';
const initMsg = { msg: { type: 'system', subtype: 'init', session_id: SESSION } };
const lateText = { msg: { type: 'assistant', message: { id: 'late', content: [{ type: 'text', text: 'late text' }] }, parent_tool_use_id: null } };

let layout;
const toolPids = [];
afterEach(() => {
  for (const pid of toolPids.splice(0)) killQuietly(pid);
  layout?.cleanup();
});

const pendingPermission = {
  cli: { survivesClose: true },
  steps: [initMsg, { tool: { name: 'Bash', input: { command: 'sleep 30' }, id: 't1' } }, lateText, { hang: true }],
  onInterrupt: [lateText.msg],
};
const busy = {
  cli: { survivesClose: true },
  steps: [initMsg, { hang: true }],
  onInterrupt: [lateText.msg, { type: 'result', subtype: 'error_during_execution', is_error: true, errors: ['[ede_diagnostic] result_type=user'] }],
};

const triggers = {
  'stop line': (b) => b.send({ type: 'stop' }),
  'stop line, SIGTERM and closed stdin at once (the runner)': (b) => {
    b.send({ type: 'stop' });
    b.child.kill('SIGTERM');
    b.endInput();
  },
  'SIGTERM alone': (b) => b.child.kill('SIGTERM'),
  'SIGHUP': (b) => b.child.kill('SIGHUP'),
  'stdin closed': (b) => b.endInput(),
};

describe('stop', () => {
  const cases = [
    ...Object.keys(triggers).map((trigger) => ({ name: `${trigger} while a permission is pending`, trigger, scenario: pendingPermission, waitFor: 'permission_request' })),
    { name: 'stop line while the agent works', trigger: 'stop line', scenario: busy, waitFor: 'session_info' },
    { name: 'stop line when interrupt never answers', trigger: 'stop line', scenario: { ...busy, interrupt: 'hang' }, waitFor: 'session_info' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      layout = makeLayout();
      const bridge = spawnBridge(layout, { scenario: c.scenario });
      bridge.send(START(layout));
      await bridge.waitForLine(c.waitFor);
      const before = [...bridge.lines];
      const cliPid = layout.record().find((e) => e.ev === 'cli').pid;
      assert.ok(isAlive(cliPid));

      triggers[c.trigger](bridge);
      assert.deepEqual(await bridge.finished(), { code: 0, signal: null });

      assert.deepEqual(bridge.lines, before, 'nothing printed after the stop');
      assert.ok(await waitGone(cliPid), 'the CLI was killed');
      const record = layout.record();
      assert.ok(record.some((e) => e.ev === 'interrupt'), 'interrupted first');
      assert.ok(record.some((e) => e.ev === 'close'), 'then closed');
      assert.ok(record.some((e) => e.ev === 'inputEnd'), 'input released');
      const decision = record.find((e) => e.ev === 'permission');
      if (c.waitFor === 'permission_request') {
        assert.deepEqual(decision.result, { behavior: 'deny', message: 'The turn was stopped.', interrupt: true });
      }
    });
  }

  // The CLI ignores the stop and close(): the bridge must kill it, and the tool it
  // runs in a process group of its own must not go on under init.
  const hungCli = (extra) => ({ ...busy, interrupt: 'hang', cli: { survivesClose: true, toolRecord: layout.root + '/tool.jsonl', ...extra } });
  const cases2 = [
    { name: 'a hung CLI is killed with the tool it runs', cli: {} },
    { name: 'without a pid from the SDK the CLI is found among our children', cli: { hidePid: true } },
  ];
  for (const c of cases2) {
    test(c.name, async () => {
      layout = makeLayout();
      const bridge = spawnBridge(layout, { scenario: hungCli(c.cli) });
      bridge.send(START(layout));
      await bridge.waitForLine('session_info');
      const toolFile = layout.root + '/tool.jsonl';
      const toolPid = await bridge.waitUntil('the tool started', () => readJsonLines(toolFile)[0]?.pid);
      const cliPid = layout.record().find((e) => e.ev === 'cli').pid;
      toolPids.push(toolPid);

      bridge.send({ type: 'stop' });
      assert.deepEqual(await bridge.finished(), { code: 0, signal: null });
      assert.ok(await waitGone(cliPid), 'the CLI was killed');
      // The tool never ends on its own, so gone means killed.
      assert.ok(await waitGone(toolPid), 'the tool was killed');
    });
  }

  // The pid the SDK gave may belong to another program by the time of the stop
  // (the CLI exited and its pid was reused): that program and its tools' process
  // groups are not ours to kill.
  test('a pid that is no longer our CLI is left alone', async () => {
    layout = makeLayout();
    const childFile = layout.root + '/other-child.jsonl';
    const other = spawn(process.execPath, ['-e', `
      const c = require('child_process').spawn(process.execPath, ['-e', 'setInterval(() => {}, 1e6)'], { detached: true, stdio: 'ignore' });
      require('fs').writeFileSync(${JSON.stringify(childFile)}, String(c.pid) + '\\n');
      setInterval(() => {}, 1e6);`], { stdio: 'ignore' });
    toolPids.push(other.pid);
    const otherChild = await new Promise((resolve) => {
      const poll = setInterval(() => {
        const [pid] = readWholeLines(childFile);
        if (pid) {
          clearInterval(poll);
          resolve(Number(pid));
        }
      }, 20);
    });
    toolPids.push(otherChild);

    const bridge = spawnBridge(layout, { scenario: { ...busy, cli: undefined, init: { pid: other.pid } } });
    bridge.send(START(layout));
    await bridge.waitForLine('session_info');
    // initializationResult() is read right after the start; give it a moment.
    await new Promise((resolve) => setTimeout(resolve, 200));
    bridge.send({ type: 'stop' });
    assert.deepEqual(await bridge.finished(), { code: 0, signal: null });
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.ok(isAlive(other.pid), 'the other program lives');
    assert.ok(isAlive(otherChild), "the other program's child lives");
  });

  test('stop arriving with the start line never starts the agent', async () => {
    layout = makeLayout();
    const bridge = spawnBridge(layout, { scenario: pendingPermission });
    bridge.write(`${JSON.stringify(START(layout))}\n{"type":"stop"}\n`);
    assert.deepEqual(await bridge.finished(), { code: 0, signal: null });
    assert.equal(bridge.stdout, '');
    assert.deepEqual(layout.record(), []);
  });
});
