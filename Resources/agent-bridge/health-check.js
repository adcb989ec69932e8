// The health_check command: who is signed in, which versions answer, and how the
// MCP servers fare, without a model call (that would cost tokens on every
// readiness run, and offline take minutes).
'use strict';

const { isObject, errorText, delay, within, isDirectory } = require('./common.js');
const { state, emit, finish } = require('./output.js');
const { SdkNotFound, loadSdk } = require('./sdk.js');
const { healthPolicy } = require('./policy.js');
const { policyInputs } = require('./policy-inputs.js');

const NOT_LOGGED_IN = 'Not logged in. Run claude auth login, or set ANTHROPIC_API_KEY.';
// The app gives a health check 30 s.
const HEALTH_INIT_MS = 25000;
const MCP_PENDING_POLL_MS = 300;
const MCP_PENDING_MAX_MS = 3000;

function pickAccount(account) {
  const out = {};
  if (!isObject(account)) return out;
  for (const key of ['email', 'organization', 'apiKeySource', 'tokenSource', 'subscriptionType']) {
    if (typeof account[key] === 'string') out[key] = account[key];
  }
  return out;
}

function pickServers(list) {
  if (!Array.isArray(list)) return [];
  return list.filter(isObject).map((s) => {
    const server = {
      name: typeof s.name === 'string' ? s.name : 'unknown',
      status: typeof s.status === 'string' ? s.status : 'unknown',
    };
    if (typeof s.error === 'string') server.error = s.error;
    return server;
  });
}

function hasPending(servers) {
  return servers.some((s) => s.status === 'pending');
}

async function healthCheck(cmd, io) {
  let loaded;
  try {
    loaded = await loadSdk(typeof cmd.projectDir === 'string' && cmd.projectDir !== '' ? cmd.projectDir : null);
  } catch (e) {
    const reason = e instanceof SdkNotFound ? e.message : errorText(e);
    emit({ type: 'error', message: `Claude Agent SDK is not installed: ${reason}` });
    return finish();
  }
  if (typeof cmd.projectDir === 'string' && cmd.projectDir !== '' && !isDirectory(cmd.projectDir)) {
    emit({ type: 'error', message: `Project folder not found: ${cmd.projectDir}` });
    return finish();
  }
  const projectDir = typeof cmd.projectDir === 'string' && cmd.projectDir !== '' ? cmd.projectDir : null;
  const policy = healthPolicy(policyInputs(projectDir));
  if (policy.refused) {
    emit({ type: 'error', message: policy.refused });
    return finish();
  }
  const { cwd, options: where } = policy;

  let stderrTail = '';
  let release;
  const held = new Promise((resolve) => {
    release = resolve;
  });
  // A prompt that never yields: the CLI starts and answers control requests, but no model call is made.
  async function* idle() {
    await held;
  }

  let q;
  try {
    q = loaded.sdk.query({
      prompt: idle(),
      options: {
        cwd,
        model: typeof cmd.model === 'string' && cmd.model ? cmd.model : undefined,
        permissionMode: 'default',
        ...where,
        canUseTool: async () => ({ behavior: 'deny', message: 'Health check only.' }),
        stderr: (chunk) => {
          stderrTail = (stderrTail + String(chunk)).slice(-1000);
        },
      },
    });
  } catch (e) {
    emit({ type: 'error', message: errorText(e) });
    return finish();
  }
  io.onSignal = () => {
    state.quiet = true; // the app gave up on us
    try {
      q.close();
    } catch {
      // already closed
    }
    finish();
  };
  io.onFatal = io.onSignal;

  // Should the CLI die before it is ready, say why instead of waiting out the time limit.
  let drainOutcome;
  const drained = new Promise((resolve) => {
    (async () => {
      for await (const _message of q) {
        // only drained
      }
    })().then(
      () => resolve({ error: new Error('Claude Code exited before it was ready') }),
      (e) => resolve({ error: e }),
    );
  }).then((outcome) => {
    drainOutcome = outcome;
    return outcome;
  });

  try {
    const init = await Promise.race([
      Promise.resolve().then(() => q.initializationResult()),
      drained.then((o) => Promise.reject(o.error)),
      delay(HEALTH_INIT_MS).then(() => Promise.reject(new Error('Timed out waiting for Claude Code to start'))),
    ]);
    let servers = pickServers(await q.mcpServerStatus());
    const pollUntil = Date.now() + MCP_PENDING_MAX_MS;
    while (hasPending(servers) && Date.now() < pollUntil) {
      await delay(MCP_PENDING_POLL_MS);
      servers = pickServers(await q.mcpServerStatus());
    }
    const account = pickAccount(isObject(init) ? init.account : undefined);
    const result = { type: 'health_check_result', account };
    if (loaded.version) result.sdkVersion = loaded.version;
    if (isObject(init) && typeof init.claude_code_version === 'string') result.claudeCodeVersion = init.claude_code_version;
    result.mcpServers = servers;
    const noSource = (v) => v === undefined || v === 'none';
    if (account.email === undefined && noSource(account.apiKeySource) && noSource(account.tokenSource)) {
      result.error = NOT_LOGGED_IN;
    }
    emit(result);
  } catch (e) {
    const tail = stderrTail.trim();
    emit({ type: 'error', message: tail ? `${errorText(e)} — ${tail}` : errorText(e) });
  } finally {
    release();
    try {
      q.close();
    } catch {
      // already closed
    }
    if (!drainOutcome) await within(drained, 3000, null);
    finish();
  }
  return undefined;
}

module.exports = { healthCheck };
