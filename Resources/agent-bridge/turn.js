// One turn: the prompt and the follow-ups in, the SDK's query run under the
// folder's policy, permissions asked of the app in order, and a stop that leaves
// nothing running.
'use strict';

const { isDirectory, isObject, errorText, within, lineValue } = require('./common.js');
const { state, cap, emit, note, REFUSAL, reportError, finish, fail } = require('./output.js');
const { loadSdk, loadFailureText } = require('./sdk.js');
const { TRUST_HOW, turnPolicy, toolsNotOffered, userPluginsLoaded } = require('./policy.js');
const { policyInputs } = require('./policy-inputs.js');
const { storeGuardHooks } = require('./store-guard.js');
const { fileGuardHooks } = require('./file-guard.js');
const { Translator } = require('./translator.js');
const { isAlive, childrenOf, descendsFromUs, killTree } = require('./processes.js');

const DEFAULT_DENY = 'User denied this action';
// An engine that never answers (e.g. it gave up on the run) must not pin the CLI forever.
const PERMISSION_TIMEOUT_MS = 15 * 60 * 1000;
// The runner sends SIGKILL 3 s after stop; these keep the whole stop well inside that.
const STOP_INTERRUPT_MS = 500;
const STOP_DRAIN_MS = 1700;
const STDERR_LIMIT = 2048;

const STOP_DENY = { behavior: 'deny', message: 'The turn was stopped.', interrupt: true };
const CANCELLED_DENY = { behavior: 'deny', message: 'The permission request was cancelled.' };
const TIMEOUT_DENY = { behavior: 'deny', message: 'No answer to the permission request in time.' };

// Turn input: the prompt and any follow-ups, as the SDK's streaming input.
function userMessage(text) {
  return { type: 'user', message: { role: 'user', content: text }, parent_tool_use_id: null, session_id: '' };
}

class InputQueue {
  constructor() {
    this.items = [];
    this.closed = false;
    this.wake = null;
  }

  push(text) {
    if (this.closed) return false;
    this.items.push(userMessage(text));
    this.signal();
    return true;
  }

  close() {
    this.closed = true;
    this.signal();
  }

  signal() {
    const wake = this.wake;
    this.wake = null;
    if (wake) wake();
  }

  async *[Symbol.asyncIterator]() {
    for (;;) {
      if (this.items.length > 0) {
        yield this.items.shift();
      } else if (this.closed) {
        return;
      } else {
        await new Promise((resolve) => {
          this.wake = resolve;
        });
      }
    }
  }
}

function startTurn(start, io) {
  const prompt = start.prompt;
  const projectDir = start.projectDir;
  if (typeof prompt !== 'string' || prompt.trim() === '') return fail('The start message has no prompt.', REFUSAL);
  if (typeof projectDir !== 'string' || projectDir === '') return fail('The start message has no project folder.', REFUSAL);
  if (!isDirectory(projectDir)) return fail(`Project folder not found: ${projectDir}`, REFUSAL);
  const inputs = policyInputs(projectDir);
  const plan = turnPolicy({ ...inputs, permissionMode: start.permissionMode });
  for (const line of plan.notes) note(line);
  if (plan.refused) return fail(plan.refused, REFUSAL);

  const turn = {
    projectDir,
    home: inputs.home,
    options: plan.options,
    untrusted: !plan.trusted,
    input: new InputQueue(),
    slots: [], // pending permission requests, in the order their lines were written
    mode: start.permissionMode,
    query: null,
    iteration: null,
    cliPid: null,
    stopping: false,
    translator: new Translator({ resumed: typeof start.sessionId === 'string' && start.sessionId !== '' }),
  };
  // Queued before any await: end_conversation usually arrives in the same chunk,
  // and a queue closed first would give the SDK no input at all.
  turn.input.push(prompt);

  io.onLine = (line) => turnLine(turn, line);
  io.onEnd = () => stopTurn(turn);
  io.onSignal = () => stopTurn(turn);
  // After an internal fault the CLI must not be left running on its own.
  io.onFatal = () => stopTurn(turn);

  loadSdk(projectDir).then(
    ({ sdk }) => {
      if (turn.stopping) return;
      resumePoint(sdk, start).then((at) => {
        if (turn.stopping) return;
        try {
          runQuery(turn, sdk, start, at);
        } catch (e) {
          fail(errorText(e));
        }
      });
    },
    (e) => {
      if (!turn.stopping) fail(loadFailureText(e), REFUSAL);
    },
  );
  return undefined;
}

// The last message of a resumed session before this turn: a turn taken back after
// the CLI stored its prompt runs again from there, so the model never reads that
// prompt twice. A turn that resumes at a point was given it and reports it as is.
// Read before the CLI starts, so the turn's own prompt is not in it yet.
async function resumePoint(sdk, start) {
  const resume = typeof start.sessionId === 'string' && start.sessionId ? start.sessionId : undefined;
  if (!resume) return undefined;
  if (typeof start.resumeAt === 'string' && start.resumeAt) return start.resumeAt;
  if (typeof sdk.getSessionMessages !== 'function') return undefined;
  try {
    const messages = await sdk.getSessionMessages(resume, { dir: start.projectDir, includeSystemMessages: true });
    const last = Array.isArray(messages) && messages.length > 0 ? messages[messages.length - 1] : null;
    return isObject(last) && typeof last.uuid === 'string' && last.uuid ? last.uuid : undefined;
  } catch (e) {
    note(`the session's last message could not be read: ${cap(errorText(e), STDERR_LIMIT)}`);
    return undefined;
  }
}

function runQuery(turn, sdk, start, at) {
  const model = typeof start.model === 'string' && start.model ? start.model : undefined;
  const resume = typeof start.sessionId === 'string' && start.sessionId ? start.sessionId : undefined;
  if (resume && at) {
    turn.translator.lastSessionId = resume;
    emit({ type: 'session_info', sessionId: resume, resumeAt: at });
  }
  // Given by the app only to run a taken-back turn again: what follows is that turn's.
  const resumeSessionAt = resume && typeof start.resumeAt === 'string' && start.resumeAt ? start.resumeAt : undefined;
  const { tools, disallowedTools, env, ...folder } = turn.options;
  const q = sdk.query({
    prompt: turn.input,
    options: {
      cwd: start.projectDir,
      model,
      resume,
      resumeSessionAt,
      // Without it the CLI may start in 'auto', where a classifier decides instead of the owner.
      permissionMode: 'default',
      canUseTool: (toolName, input, opts) => requestPermission(turn, toolName, input, opts || {}),
      includePartialMessages: true,
      systemPrompt: { type: 'preset', preset: 'claude_code' },
      ...folder,
      // Only the tools of the table; those withheld are named as well, which also
      // stops the CLI's own direct calls of them.
      tools,
      disallowedTools,
      // Chat text is not a command line: no @path expansion (it bypasses permissions), no slash commands.
      verbatimPrompts: true,
      // A shell command or a file tool that could reach the CLI's store of sessions,
      // and a read of an MCP server's resources, are put to the owner.
      hooks: guardHooks({ projectDir: start.projectDir, home: turn.home, env, note }),
      // No background work; where the folder is not trusted, no program started by
      // name and no Python import comes from it.
      env,
      stderr: (chunk) => {
        const text = String(chunk).trim();
        if (text) note(`cli: ${cap(text, STDERR_LIMIT)}`);
      },
    },
  });
  turn.query = q;

  // The CLI's pid lets a stop make sure it is gone.
  Promise.resolve()
    .then(() => q.initializationResult())
    .then(
      (init) => {
        if (isObject(init) && Number.isInteger(init.pid) && init.pid > 0) turn.cliPid = init.pid;
      },
      () => {},
    );

  turn.iteration = (async () => {
    for await (const message of q) {
      if (!turn.stopping && toolOfferedUnasked(turn, message, sdk)) return;
      if (turn.untrusted && !turn.stopping && pluginLoadedUnasked(turn, message)) return;
      if (!turn.stopping) turn.translator.handle(message);
    }
  })().then(
    () => {
      if (!turn.stopping) finish();
    },
    (e) => {
      if (turn.stopping) return;
      // The SDK throws once more for an error result it already sent us.
      if (!(state.errorReported && e && e.errorClass === 'error_result')) reportError(errorText(e));
      finish();
    },
  );
}

function guardHooks(where) {
  return { PreToolUse: [...storeGuardHooks(where).PreToolUse, ...fileGuardHooks(where).PreToolUse] };
}

// A second wall for the tool table: should the CLI's `init` list a built-in tool
// that is not offered (one the CLI adds whatever `tools` says), the turn stops
// before the model is asked anything. MCP tools are the servers' own.
function toolOfferedUnasked(turn, m, sdk) {
  if (!isObject(m) || m.type !== 'system' || m.subtype !== 'init' || !Array.isArray(m.tools)) return false;
  const extra = toolsNotOffered(m.tools, sdk.LEGACY_TOOL_NAME_ALIASES);
  if (extra.length === 0) return false;
  reportError(
    `Claude Code offered tools the bridge has not reviewed (${extra.join(', ')}), so the turn was stopped before ` +
      'anything ran. Use the Claude Agent SDK version this app pins.',
    REFUSAL,
  );
  stopTurn(turn);
  return true;
}

// A second wall where the folder is not trusted: should a plugin of the user's
// load after all (a source the bridge does not know of), the turn stops before
// the model is asked anything. Claude Code's own built-in plugins are no user's.
function pluginLoadedUnasked(turn, m) {
  if (!isObject(m) || m.type !== 'system' || m.subtype !== 'init' || !Array.isArray(m.plugins)) return false;
  const loaded = userPluginsLoaded(m.plugins);
  if (loaded.length === 0) return false;
  reportError(
    `Plugins (${loaded.join(', ')}) were loaded in ${turn.projectDir}, a folder you have not trusted, so the turn was ` +
      `stopped before anything ran. ${TRUST_HOW}`,
    REFUSAL,
  );
  stopTurn(turn);
  return true;
}

function requestPermission(turn, toolName, input, opts) {
  return new Promise((resolve) => {
    if (turn.stopping) {
      resolve(STOP_DENY);
      return;
    }
    const slot = {
      input,
      settled: false,
      timer: null,
      settle(decision) {
        if (slot.settled) return;
        slot.settled = true;
        clearTimeout(slot.timer);
        resolve(decision);
      },
    };
    // Queued before the line is written, so concurrent requests stay paired with their answers.
    turn.slots.push(slot);
    let inputText;
    try {
      inputText = JSON.stringify(input === undefined || input === null ? {} : input);
    } catch {
      inputText = undefined;
    }
    emit({
      type: 'permission_request',
      toolName: typeof toolName === 'string' ? toolName : String(toolName ?? ''),
      input: typeof inputText === 'string' ? inputText : '{}',
      toolUseId: typeof opts.toolUseID === 'string' ? opts.toolUseID : undefined,
    });
    // A cancelled or timed-out request is denied but keeps its place in the queue:
    // the app will still answer it, and that answer must not approve the next tool.
    const signal = opts.signal;
    if (signal) {
      if (signal.aborted) slot.settle(CANCELLED_DENY);
      else signal.addEventListener('abort', () => slot.settle(CANCELLED_DENY), { once: true });
    }
    slot.timer = setTimeout(() => {
      if (!slot.settled) note('no answer to a permission request in 15 minutes; denied');
      slot.settle(TIMEOUT_DENY);
    }, PERMISSION_TIMEOUT_MS);
    slot.timer.unref();
  });
}

function answerPermission(turn, msg) {
  const slot = turn.slots.shift();
  if (!slot) {
    note('permission_response without a pending request; ignored');
    return;
  }
  if (slot.settled) note('late permission_response consumed by its cancelled request');
  if (msg.allow === true) {
    slot.settle({ behavior: 'allow', updatedInput: isObject(slot.input) ? slot.input : {} });
  } else {
    // Anything but a JSON true denies.
    const message = typeof msg.message === 'string' && msg.message ? msg.message : DEFAULT_DENY;
    slot.settle({ behavior: 'deny', message });
  }
}

function turnLine(turn, line) {
  const msg = lineValue(line);
  if (msg === undefined) return;
  if (!isObject(msg) || typeof msg.type !== 'string') {
    note('ignored a stdin line that is not a message');
    return;
  }
  switch (msg.type) {
    case 'permission_response':
      answerPermission(turn, msg);
      break;
    case 'user_message':
      if (typeof msg.message !== 'string' || msg.message === '') note('ignored an empty user_message');
      else if (!turn.input.push(msg.message)) note('ignored a user_message after end_conversation');
      break;
    case 'set_permission_mode':
      // The app decides every request itself; the mode is only noted.
      turn.mode = msg.mode;
      note(`permission mode is now ${typeof msg.mode === 'string' ? msg.mode : '(invalid)'}`);
      break;
    case 'end_conversation':
      turn.input.close();
      break;
    case 'stop':
      stopTurn(turn);
      break;
    default:
      note(`ignored a ${JSON.stringify(msg.type)} message`);
  }
}

// Stop line, SIGTERM and stdin EOF all end up here. The CLI and its running tool
// must be gone before the runner's SIGKILL 3 s later: an orphaned CLI keeps working.
async function stopTurn(turn) {
  if (turn.stopping) return;
  turn.stopping = true;
  state.quiet = true;
  for (const slot of turn.slots) slot.settle(STOP_DENY);
  turn.input.close();
  const q = turn.query;
  if (q) {
    // interrupt() kills the running tool; close() then ends the CLI.
    await within(() => q.interrupt(), STOP_INTERRUPT_MS, null);
    try {
      q.close();
    } catch {
      // already closed
    }
    if (turn.iteration) await within(turn.iteration, STOP_DRAIN_MS, null);
  }
  // The CLI did not go: kill it, and first the tools it runs in process groups of
  // their own, which would otherwise go on under init. Without its pid (the SDK
  // does not promise it), the CLI is our own child.
  const clis = turn.cliPid ? [turn.cliPid] : childrenOf(process.pid);
  for (const pid of clis) if (isAlive(pid) && descendsFromUs(pid)) killTree(pid);
  finish();
}

module.exports = { startTurn };
