#!/usr/bin/env node
// Fake agent bridge for the C++ tests: run exactly like Resources/agent-bridge.js
// (`node fake-agent-bridge.js`, one JSON line per message both ways), but it plays a
// scenario instead of talking to Claude and records everything it receives.
//
// Where it looks: the first of <projectDir of the first line>, <cwd>, $HOME that
// holds a `.fake-bridge/` folder. The app passes only an allow-listed environment
// (HOME yes, custom variables no), so tests steer it through files: usually
// `$HOME/.fake-bridge/` in the per-test HOME, or `<project>/.fake-bridge/`.
// No such folder: built-in defaults, nothing recorded.
//
// .fake-bridge/scenario.json (optional; defaults below):
//   {
//     "start": [steps], "sdk_check": [steps], "health_check": [steps],  // by first-line type
//     "exitAfter": "end_conversation" | "steps",   // start mode; default end_conversation
//     "exitCode": 0,                               // status of the normal exit
//     "onStop": "exit0" | "ignore",                // stop line, and stdin EOF in start mode
//     "onSigterm": "exit0" | "die" | "ignore",     // die = death by signal 15
//     "runs": [ {partial scenario}, ... ]          // launch n (0-based, per folder) uses
//   }                                              // runs[n] over the rest; the last repeats
// Steps:
//   {"line": {...}}            write the object as one JSON line
//   {"raw": "text"}            write text as is, no "\n" added
//   {"rawHex": "e2 82"}        write bytes (e.g. half a UTF-8 character)
//   {"stderr": "text"}         write to stderr
//   {"sleep": ms}              pause; put one between writes that must reach the reader
//                              as separate chunks
//   {"awaitFile": "name"}      wait until .fake-bridge/name exists: the test opens the gate
//                              once it has seen what the steps before must have caused
//   {"await": "permission_response", "allow": [steps], "deny": [steps],
//    "timeoutMs": n, "timeout": [steps]}
//                              wait for the next (unconsumed) answer; play allow when its
//                              "allow" is JSON true, else deny; without timeoutMs it waits forever
//   {"await": "user_message"} / {"await": "end_conversation"}   wait for that line
//   {"echoPrompt": true}       text_delta "echo: " + the start prompt, recorded as
//                              {"kind":"echo","text":...}; with "last": n only the
//                              prompt's last n characters
//   {"exit": n}                exit with status n (after stdout drains)
//   {"signal": "SIGKILL"}      die of that signal (our own handlers removed first)
//   {"hang": true}             stop playing and never exit by itself
//   {"spawn": ["cmd", "arg"]}  start a child (a tool) that is left to run on its own; records
//                              {"kind":"spawn","pid":n,"parent":<our pid>}
// Defaults: start = session_info "fake-session-1", echoPrompt, token_usage 10/5, then exit
// on end_conversation; sdk_check = installed true; health_check = a result for
// test@example.com. A first line of another type gets {"type":"error","message":
// "Invalid first message"} and exit 0, as the real bridge does.
//
// .fake-bridge/record.jsonl, one JSON object per line, in arrival order:
//   {"t":ms,"kind":"launch","run":n,"env":{...},"cwd":"...","argv":[...]}
//   {"t":ms,"kind":"stdin","line":"<line exactly as received, without its \n>","bytes":n}
//                              (bytes counts the "\n"; an unterminated last line has
//                              "unterminated":true)
//   {"t":ms,"kind":"sigterm"}, {"t":ms,"kind":"stdinClosed"}, {"t":ms,"kind":"timeout","await":type}
// A broken scenario.json is reported on stderr and as an error line, with exit status 3.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');

const DEFAULT_STEPS = {
  start: [
    { line: { type: 'session_info', sessionId: 'fake-session-1' } },
    { echoPrompt: true },
    { line: { type: 'token_usage', inputTokens: 10, outputTokens: 5 } },
  ],
  sdk_check: [{ line: { type: 'sdk_check_result', installed: true, version: '0.0.0-fake', cliPath: '/fake/claude' } }],
  health_check: [{
    line: {
      type: 'health_check_result',
      account: { email: 'test@example.com', organization: 'Test Org' },
      sdkVersion: '0.0.0-fake',
      mcpServers: [],
    },
  }],
};

let folder = null; // .fake-bridge folder once known
const pendingRecord = [];
let mode = null;
let scenario = {};
let startMessage = null;
let exiting = false;
const queues = { permission_response: [], user_message: [] };
let endConversation = false;
const waiters = [];

function record(entry) {
  const line = JSON.stringify({ t: Date.now(), ...entry }) + '\n';
  if (folder) fs.appendFileSync(path.join(folder, 'record.jsonl'), line);
  else if (folder === null) pendingRecord.push(line);
}

function wake() {
  for (const w of waiters.splice(0)) if (!w()) waiters.push(w);
}

// Resolves true once test() holds, or false after timeoutMs (if given).
function until(test, timeoutMs) {
  return new Promise((resolve) => {
    let timer = null;
    const check = () => {
      if (!test()) return false;
      clearTimeout(timer);
      resolve(true);
      return true;
    };
    if (check()) return;
    waiters.push(check);
    if (timeoutMs) {
      timer = setTimeout(() => {
        const i = waiters.indexOf(check);
        if (i >= 0) waiters.splice(i, 1);
        resolve(false);
      }, timeoutMs);
    }
  });
}

function exitWith(code) {
  if (exiting) return;
  exiting = true;
  process.stdout.write('', () => process.exit(code));
}

function dieOf(signal) {
  for (const sig of ['SIGTERM', 'SIGINT', 'SIGHUP']) process.removeAllListeners(sig);
  process.stdout.write('', () => process.kill(process.pid, signal));
}

function findFolder(projectDir) {
  for (const base of [projectDir, process.cwd(), process.env.HOME]) {
    if (typeof base !== 'string' || base === '') continue;
    const dir = path.join(base, '.fake-bridge');
    try {
      if (fs.statSync(dir).isDirectory()) return dir;
    } catch {
      // not here
    }
  }
  return undefined;
}

// Launch index per folder, safe when several fakes start at once.
function claimRun(dir) {
  for (let n = 0; ; n += 1) {
    try {
      fs.closeSync(fs.openSync(path.join(dir, `run-${n}`), 'wx'));
      return n;
    } catch (e) {
      if (e.code !== 'EEXIST') return 0;
    }
  }
}

function loadScenario(dir) {
  const file = dir && path.join(dir, 'scenario.json');
  if (!file || !fs.existsSync(file)) return { scenario: {}, run: 0 };
  const base = JSON.parse(fs.readFileSync(file, 'utf8'));
  if (base === null || typeof base !== 'object' || Array.isArray(base)) throw new Error('scenario.json must hold an object');
  const run = claimRun(dir);
  const { runs, ...rest } = base;
  if (Array.isArray(runs) && runs.length > 0) return { scenario: { ...rest, ...runs[Math.min(run, runs.length - 1)] }, run };
  return { scenario: rest, run };
}

function writeLine(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

async function play(steps) {
  for (const step of steps || []) {
    if (exiting) return 'exit';
    if (step.line !== undefined) {
      writeLine(step.line);
    } else if (step.raw !== undefined) {
      process.stdout.write(step.raw);
    } else if (step.rawHex !== undefined) {
      process.stdout.write(Buffer.from(step.rawHex.replace(/\s+/g, ''), 'hex'));
    } else if (step.stderr !== undefined) {
      process.stderr.write(step.stderr);
    } else if (step.sleep !== undefined) {
      await new Promise((resolve) => setTimeout(resolve, step.sleep));
    } else if (step.awaitFile !== undefined) {
      const gate = path.join(folder || '.', String(step.awaitFile));
      while (!exiting && !fs.existsSync(gate)) await new Promise((resolve) => setTimeout(resolve, 20));
    } else if (step.echoPrompt) {
      const prompt = startMessage && typeof startMessage.prompt === 'string' ? startMessage.prompt : '';
      const shown = Number.isInteger(step.last) ? prompt.slice(-step.last) : prompt;
      writeLine({ type: 'text_delta', text: `echo: ${shown}` });
      record({ kind: 'echo', text: shown });
    } else if (step.await !== undefined) {
      if (!['permission_response', 'user_message', 'end_conversation'].includes(step.await)) {
        process.stderr.write(`fake bridge: cannot await ${JSON.stringify(step.await)}\n`);
        continue;
      }
      const outcome = await awaitLine(step);
      if (outcome === 'timeout') {
        record({ kind: 'timeout', await: step.await });
        if ((await play(step.timeout)) !== undefined) return 'stopped';
      } else if (step.await === 'permission_response') {
        if ((await play(outcome.allow === true ? step.allow : step.deny)) !== undefined) return 'stopped';
      }
    } else if (step.exit !== undefined) {
      exitWith(step.exit);
      return 'exit';
    } else if (step.signal !== undefined) {
      dieOf(step.signal);
      return 'exit';
    } else if (step.hang) {
      return 'hang';
    } else if (step.spawn !== undefined) {
      const [command, ...args] = step.spawn;
      const child = spawn(command, args, { stdio: 'ignore' });
      child.on('error', () => {});
      child.unref();
      record({ kind: 'spawn', pid: child.pid, parent: process.pid });
    } else {
      process.stderr.write(`fake bridge: unknown step ${JSON.stringify(step)}\n`);
    }
  }
  return undefined;
}

async function awaitLine(step) {
  const type = step.await;
  const ready = () => (type === 'end_conversation' ? endConversation : queues[type].length > 0);
  if (!(await until(ready, step.timeoutMs))) return 'timeout';
  return type === 'end_conversation' ? {} : queues[type].shift();
}

async function run() {
  const steps = Object.prototype.hasOwnProperty.call(scenario, mode) ? scenario[mode] : DEFAULT_STEPS[mode];
  const outcome = await play(steps);
  if (outcome !== undefined) {
    if (outcome === 'hang') setInterval(() => {}, 1 << 30);
    return;
  }
  if (mode === 'start' && (scenario.exitAfter || 'end_conversation') === 'end_conversation') {
    await until(() => endConversation);
  }
  exitWith(scenario.exitCode || 0);
}

function onStop() {
  if ((scenario.onStop || 'exit0') === 'exit0') exitWith(0);
}

function firstLine(msg) {
  folder = findFolder(msg && typeof msg.projectDir === 'string' ? msg.projectDir : undefined);
  let loaded;
  let problem = null;
  try {
    loaded = loadScenario(folder);
  } catch (e) {
    problem = e.message;
    loaded = { scenario: {}, run: 0 };
  }
  scenario = loaded.scenario;
  const pending = pendingRecord.splice(0);
  folder = folder || false;
  record({ kind: 'launch', run: loaded.run, env: process.env, cwd: process.cwd(), argv: process.argv });
  if (folder) for (const line of pending) fs.appendFileSync(path.join(folder, 'record.jsonl'), line);

  if (problem) {
    process.stderr.write(`fake bridge: bad scenario.json: ${problem}\n`);
    writeLine({ type: 'error', message: `Fake bridge scenario error: ${problem}` });
    exitWith(3);
    return;
  }
  const type = msg && typeof msg.type === 'string' ? msg.type : null;
  if (type !== 'start' && type !== 'sdk_check' && type !== 'health_check') {
    mode = 'invalid';
    writeLine({ type: 'error', message: 'Invalid first message' });
    exitWith(0);
    return;
  }
  mode = type;
  if (type === 'start') startMessage = msg;
  run();
}

function onLine(bytes, terminated) {
  const line = bytes.toString('utf8');
  const entry = { kind: 'stdin', line, bytes: bytes.length + (terminated ? 1 : 0) };
  if (!terminated) entry.unterminated = true;
  let msg;
  try {
    msg = JSON.parse(line.trim());
  } catch {
    msg = undefined;
  }
  if (mode === null) {
    record(entry);
    if (line.trim() === '') return;
    firstLine(msg);
    return;
  }
  record(entry);
  if (mode !== 'start' || msg === null || typeof msg !== 'object') return;
  if (msg.type === 'permission_response' || msg.type === 'user_message') queues[msg.type].push(msg);
  else if (msg.type === 'end_conversation') endConversation = true;
  else if (msg.type === 'stop') onStop();
  wake();
}

let buffered = Buffer.alloc(0);
process.stdin.on('data', (chunk) => {
  buffered = Buffer.concat([buffered, chunk]);
  let nl;
  while ((nl = buffered.indexOf(0x0a)) >= 0) {
    const line = buffered.subarray(0, nl);
    buffered = buffered.subarray(nl + 1);
    onLine(line, true);
  }
});
process.stdin.on('end', () => {
  if (buffered.length > 0) onLine(buffered, false);
  buffered = Buffer.alloc(0);
  record({ kind: 'stdinClosed' });
  wake();
  if (mode === null) exitWith(0);
  else if (mode === 'start') onStop();
});
process.stdin.on('error', () => {});
process.stdout.on('error', () => {});
process.stderr.on('error', () => {});

process.on('SIGTERM', () => {
  record({ kind: 'sigterm' });
  const action = scenario.onSigterm || 'exit0';
  if (action === 'exit0') exitWith(0);
  else if (action === 'die') dieOf('SIGTERM');
});
for (const sig of ['SIGINT', 'SIGHUP']) process.on(sig, () => exitWith(0));
