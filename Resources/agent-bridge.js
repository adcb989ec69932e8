#!/usr/bin/env node
// Tessivane agent bridge: drives @anthropic-ai/claude-agent-sdk for one chat turn.
//
// The app runs `node agent-bridge.js` and speaks one JSON object per line on
// stdin/stdout. The first line decides the mode:
//   start          one turn; later lines: permission_response, user_message,
//                  set_permission_mode, end_conversation, stop
//   sdk_check      one sdk_check_result line
//   health_check   one health_check_result (or error) line
// Every failure is reported as exactly one {"type":"error"} line followed by
// exit status 0: the app turns any other exit into a second error.
// Started with --mcp-launch by the CLI instead, it runs one of the user's MCP
// servers from the home folder (see launchMcpServer).
//
// Self-contained CommonJS on purpose: the SDK is ESM and installed with
// `npm install -g`, where `import` never looks, so it is resolved by hand and
// loaded lazily (a missing SDK is reported, not a crash).
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { createRequire } = require('node:module');
const { pathToFileURL } = require('node:url');
const { execFile, spawn } = require('node:child_process');

const SDK_PACKAGE = '@anthropic-ai/claude-agent-sdk';
const SDK_NOT_INSTALLED = 'Claude Agent SDK is not installed. Run: npm install -g @anthropic-ai/claude-agent-sdk';
const NOT_LOGGED_IN = 'Not logged in. Run claude auth login, or set ANTHROPIC_API_KEY.';
const DEFAULT_DENY = 'User denied this action';
const CUT_OFF_NOTICE = 'The text above was cut off by a service error.';

// An engine that never answers (e.g. it gave up on the run) must not pin the CLI forever.
const PERMISSION_TIMEOUT_MS = 15 * 60 * 1000;
// The runner sends SIGKILL 3 s after stop; these keep the whole stop well inside that.
const STOP_INTERRUPT_MS = 500;
const STOP_DRAIN_MS = 1700;
// The app gives a health check 30 s.
const HEALTH_INIT_MS = 25000;
const MCP_PENDING_POLL_MS = 300;
const MCP_PENDING_MAX_MS = 3000;
const TOOL_OUTPUT_LIMIT = 2000;
const STDERR_LIMIT = 2048;

const STOP_DENY = { behavior: 'deny', message: 'The turn was stopped.', interrupt: true };
const CANCELLED_DENY = { behavior: 'deny', message: 'The permission request was cancelled.' };
const TIMEOUT_DENY = { behavior: 'deny', message: 'No answer to the permission request in time.' };

// ---------------------------------------------------------------------------
// Output

const state = {
  quiet: false, // after a stop nothing more reaches stdout: the chat was already cleared
  errorReported: false,
  exiting: false,
};

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

// A lone surrogate would be written as a \ud8xx escape, which the app's JSON
// parser rejects, dropping the whole line.
const LONE_SURROGATE = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g;
function wellFormed(_key, value) {
  return typeof value === 'string' ? value.replace(LONE_SURROGATE, '\ufffd') : value;
}

function cap(text, limit) {
  if (text.length <= limit) return text;
  let end = limit;
  const last = text.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  return text.slice(0, end);
}

function emit(obj) {
  if (state.quiet) return;
  try {
    process.stdout.write(JSON.stringify(obj, wellFormed) + '\n');
  } catch {
    // stdout gone: the 'error' handler takes over
  }
}

function note(text) {
  try {
    process.stderr.write(`[bridge] ${text}\n`);
  } catch {
    // nowhere left to say it
  }
}

// mark: REFUSAL on an error the bridge composed itself. Its text may quote the
// folder's path, any word at all, and none of it is about the chat's session.
const REFUSAL = { refusal: true };
function reportError(message, mark = {}) {
  if (state.errorReported) {
    note(`further error not reported: ${message}`);
    return;
  }
  state.errorReported = true;
  emit({ type: 'error', message: message || 'Unknown error', ...mark });
}

// Exit 0 once stdout has drained; a stuck pipe must not hold us past the runner's SIGKILL.
function finish() {
  if (state.exiting) return;
  state.exiting = true;
  const done = () => process.exit(0);
  const guard = setTimeout(done, 500);
  try {
    process.stdout.write('', () => {
      clearTimeout(guard);
      done();
    });
  } catch {
    done();
  }
}

function fail(message, mark) {
  reportError(message, mark);
  finish();
}

// ---------------------------------------------------------------------------
// Locating and loading the SDK

class SdkNotFound extends Error {}

function resolveFrom(dir) {
  try {
    return createRequire(path.join(dir, 'x.js')).resolve(SDK_PACKAGE);
  } catch {
    return null;
  }
}

// Run from home with a PATH that leads nowhere into the project folder: there a
// `npm` of the folder's (through `.` or an entry inside it), or its .npmrc, would
// choose the SDK we import.
function npmGlobalRoot(projectDir) {
  const home = os.homedir();
  const cwd = path.isAbsolute(home) && isDirectory(home) ? home : '/';
  const searchPath = projectDir
    ? searchPathOutside(projectDir, process.env.PATH)
    : String(process.env.PATH || '').split(':').filter((dir) => path.isAbsolute(dir)).join(':');
  const env = { ...process.env, PATH: searchPath, PWD: cwd };
  return new Promise((resolve) => {
    execFile('npm', ['root', '-g'], { cwd, env, timeout: 5000, encoding: 'utf8', windowsHide: true }, (err, stdout) => {
      resolve(err ? null : String(stdout).trim() || null);
    });
  });
}

// Beside the script first (dev and test installs), then the global prefix of the
// node running us (the app's private runtime, or /usr for Debian's node), then
// whatever `npm root -g` says (honours a ~/.npmrc prefix; slowest, so last).
async function locateSdk(projectDir) {
  const nodePrefix = path.dirname(path.dirname(process.execPath));
  for (const dir of [__dirname, path.join(nodePrefix, 'lib', 'node_modules')]) {
    const entry = resolveFrom(dir);
    if (entry) return entry;
  }
  const globalRoot = await npmGlobalRoot(projectDir);
  const entry = globalRoot ? resolveFrom(globalRoot) : null;
  if (entry) return entry;
  throw new SdkNotFound(`${SDK_PACKAGE} was not found beside the bridge or in the global npm folders`);
}

// The SDK's package folder and its package.json, found from its entry upward.
function sdkPackage(entry) {
  let dir = path.dirname(entry);
  for (;;) {
    try {
      const pkg = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'));
      if (pkg && pkg.name === SDK_PACKAGE) return { dir, pkg };
    } catch {
      // no package.json here; keep walking up
    }
    const parent = path.dirname(dir);
    if (parent === dir) return null;
    dir = parent;
  }
}

function sdkVersion(entry) {
  const found = sdkPackage(entry);
  return found && typeof found.pkg.version === 'string' ? found.pkg.version : null;
}

async function loadSdk(projectDir) {
  const entry = await locateSdk(projectDir);
  const sdk = await import(pathToFileURL(entry).href);
  if (typeof sdk.query !== 'function') throw new Error(`${SDK_PACKAGE} at ${entry} has no query function`);
  return { sdk, entry, version: sdkVersion(entry) };
}

function loadFailureText(e) {
  if (e instanceof SdkNotFound) return SDK_NOT_INSTALLED;
  return `Failed to load the Claude Agent SDK: ${errorText(e)}`;
}

function errorText(e) {
  if (e && typeof e.message === 'string' && e.message) return e.message;
  return String(e || 'Unknown error');
}

// The size of each platform's CLI as the SDK's manifest.json gives it, or null.
function manifestSizes(entry) {
  const found = sdkPackage(entry);
  try {
    const manifest = JSON.parse(fs.readFileSync(path.join(found.dir, 'manifest.json'), 'utf8'));
    return isObject(manifest.platforms) ? manifest.platforms : null;
  } catch {
    return null;
  }
}

// The SDK looks for its native CLI in an optional per-platform package, resolved
// from its own folder. npm creates the file with its mode before it writes it, so
// one cut short is executable: only the size the SDK's manifest gives makes it whole.
function platformBinary(entry) {
  const req = createRequire(entry);
  const key = `${process.platform}-${process.arch}`;
  const names = process.platform === 'linux' ? [key, `${key}-musl`] : [key];
  const exe = process.platform === 'win32' ? 'claude.exe' : 'claude';
  let notExecutable = null;
  for (const name of names) {
    let file;
    try {
      file = req.resolve(`${SDK_PACKAGE}-${name}/${exe}`);
    } catch {
      continue;
    }
    try {
      fs.accessSync(file, fs.constants.X_OK);
    } catch {
      notExecutable = file;
      continue;
    }
    const sizes = manifestSizes(entry);
    const expected = sizes && isObject(sizes[name]) ? sizes[name].size : undefined;
    if (!Number.isSafeInteger(expected)) return { error: `The SDK's manifest.json gives no size for the Claude Code binary ${file}` };
    let actual = null;
    try {
      actual = fs.statSync(file).size;
    } catch {
      // gone since it resolved: not whole either
    }
    if (actual !== expected) return { error: `The Claude Code binary holds ${actual} of its ${expected} bytes: ${file}` };
    return { path: file };
  }
  if (notExecutable) return { error: `The Claude Code binary is not executable: ${notExecutable}` };
  return { error: `The Claude Code binary for ${key} is missing (${SDK_PACKAGE}-${key})` };
}

// ---------------------------------------------------------------------------
// Folder trust: the CLI's own rule, mirrored. A folder is trusted when its entry
// in ~/.claude.json, or the entry of the repository it belongs to, says
// hasTrustDialogAccepted. The CLI asks that question in a terminal before it
// reads anything in a folder; run headless it skips the question and would
// load the folder's settings anyway, hooks, helpers and MCP servers included.

function globalConfigPath() {
  return path.join(os.homedir(), '.claude.json');
}

// JSON text as the CLI takes it: a leading byte-order mark is allowed.
function parseJsonText(text) {
  return JSON.parse(text.charCodeAt(0) === 0xfeff ? text.slice(1) : text);
}

function readGlobalConfig() {
  try {
    const config = parseJsonText(fs.readFileSync(globalConfigPath(), 'utf8'));
    return isObject(config) ? config : null;
  } catch {
    return null;
  }
}

function repositoryRoot(dir) {
  for (let d = dir; ; ) {
    if (fs.existsSync(path.join(d, '.git'))) return d;
    const parent = path.dirname(d);
    if (parent === d) return null;
    d = parent;
  }
}

// `real` is the folder's real path: the CLI runs in the real folder, so only it
// counts; a link that sits in a trusted repository, or is itself named in the
// file, may lead anywhere.
function folderTrusted(config, real) {
  const projects = config && isObject(config.projects) ? config.projects : null;
  if (!projects || !real) return false;
  const candidates = [real];
  const root = repositoryRoot(real);
  if (root && root !== real) candidates.push(root);
  for (const dir of candidates) {
    const entry = projects[dir];
    if (isObject(entry) && entry.hasTrustDialogAccepted === true) return true;
  }
  return false;
}

function realPath(p) {
  try {
    // The native one: the JS one folds ".." before it follows links.
    return fs.realpathSync.native(p);
  } catch {
    return null;
  }
}

const TRUST_HOW = 'To trust it, run `claude` in that folder once and accept the trust question.';

// The options of a turn in projectDir: { options } or { refused: the reason }.
// In a trusted folder the CLI loads everything, as it always does. Elsewhere it
// is default deny: only the user's own settings, with every part of them that
// runs a command either run from the home folder or switched off, no plugin, no
// hook, and only the MCP servers the bridge starts from home.
function turnSettings(projectDir) {
  const config = readGlobalConfig();
  const real = realPath(projectDir);
  if (folderTrusted(config, real)) return { options: { settingSources: ['user', 'project', 'local'] } };
  const user = readUserSettings();
  if (user.error) {
    const reason =
      `Your Claude settings file ${userSettingsPath()} cannot be read (${user.error}), and ${projectDir} is a folder ` +
      'you have not trusted, where the bridge must know every command those settings run. Fix the file, or trust ' +
      'the folder: run `claude` in that folder once and accept the trust question.';
    note(reason);
    return { refused: reason };
  }
  note(`${projectDir} is not a trusted folder, so its own settings, hooks and MCP servers were not loaded. ${TRUST_HOW}`);
  note(
    `Every shell command in ${projectDir} is put to you first, also those Claude Code counts as read-only: ` +
      "git there reads this folder's own configuration, which can name commands for git to run.",
  );
  const plan = untrustedUserSettings(user.settings, projectDir);
  for (const line of plan.notes) note(line);
  const options = {
    settingSources: ['user'],
    managedSettings: { disableAllHooks: true },
    // Flag settings outrank the user's; managed ones would be dropped as not restrictive.
    settings: askEveryShellCommand(plan.settings, user.settings),
    settingsDelivery: 'initialize',
  };
  const { names, mcpServers, fromHome, notStarted, relative } = userMcpServers(config, projectDir, real);
  if (administeredMcp()) {
    if (names.length > 0) {
      note(`Your own MCP servers (${names.join(', ')}) were not started: ${ADMIN_MCP_CONFIG} decides which MCP servers run.`);
    }
    return { options };
  }
  if (fromHome.length > 0) {
    note(`Your own MCP servers (${fromHome.join(', ')}) were started from your home folder, not from ${projectDir}.`);
  }
  if (relative.length > 0) {
    note(
      `Your own MCP servers (${relative.join(', ')}) were not started: their arguments name a path relative to the ` +
        `folder they start in, which would be your home folder here, not ${projectDir}. To use them in this folder, ` +
        'trust it: run `claude` in that folder once and accept the trust question.',
    );
  }
  if (notStarted.length > 0) {
    note(`Your own MCP servers (${notStarted.join(', ')}) were not started: each runs a helper command or is an entry the bridge cannot read.`);
  }
  // Only these: the CLI would start the user's servers in the project folder.
  return { options: { ...options, strictMcpConfig: true, mcpServers } };
}

// The CLI runs what it counts as read-only (`git status`, `git diff`, `git log -p`,
// `git show`) without asking, and git obeys the folder's .git/config: core.fsmonitor,
// filter.<x>.clean/smudge and diff.<x>.textconv are commands. An ask rule for the
// whole tool asks for every command, whatever the user's allow rules say; only a
// sandboxed command would still be approved unasked, so that is off too.
function askEveryShellCommand(settings, user) {
  const out = { ...settings, permissions: { ask: ['Bash'] } };
  if (isObject(user.sandbox) && user.sandbox.autoAllowBashIfSandboxed === true) {
    out.sandbox = { ...user.sandbox, ...(isObject(settings.sandbox) ? settings.sandbox : {}), autoAllowBashIfSandboxed: false };
  }
  return out;
}

function userSettingsPath() {
  return path.join(os.homedir(), '.claude', 'settings.json');
}

// { settings } ({} when there is no file), or { error } when the file is there
// and cannot be read as the CLI reads it.
function readUserSettings() {
  let text;
  try {
    text = fs.readFileSync(userSettingsPath(), 'utf8');
  } catch (e) {
    if (e && (e.code === 'ENOENT' || e.code === 'ENOTDIR')) return { settings: {} };
    return { error: errorText(e) };
  }
  if (text.replace(/^\ufeff/, '').trim() === '') return { settings: {} };
  let settings;
  try {
    settings = parseJsonText(text);
  } catch {
    return { error: `it is not valid JSON${jsonErrorPlace(text)}` };
  }
  return isObject(settings) ? { settings } : { error: 'it does not hold a JSON object' };
}

// Where the text stops being JSON, as " at line L, column C", or "". Never the
// parser's message: that quotes the file, and the reason goes to the chat (a key
// without quotes). Found here, as the message names no place on every Node.js.
function jsonErrorPlace(text) {
  const parsed = text.charCodeAt(0) === 0xfeff ? text.slice(1) : text;
  const at = jsonStopsAt(parsed);
  if (at < 0) return '';
  const before = parsed.slice(0, at).split('\n');
  return ` at line ${before.length}, column ${[...before[before.length - 1]].length + 1}`;
}

// The offset of the first character at which text stops being JSON (its length
// when it is cut short), or -1 when it is JSON. Walked without recursion, so no
// nesting can exhaust the stack.
function jsonStopsAt(text) {
  const n = text.length;
  let i = 0;
  const closers = [];
  const skipSpace = () => {
    while (i < n && ' \t\n\r'.includes(text[i])) i++;
  };
  // Each leaves i after what it read, or at the character where reading stopped.
  const string = () => {
    for (i++; i < n; i++) {
      const c = text.charCodeAt(i);
      if (c === 0x22) {
        i++;
        return true;
      }
      if (c < 0x20) return false;
      if (c !== 0x5c) continue;
      i++;
      if (i < n && '"\\/bfnrt'.includes(text[i])) continue;
      if (text[i] !== 'u') return false;
      for (let k = 0; k < 4; k++) if (!/[0-9a-fA-F]/.test(text[++i] ?? '')) return false;
    }
    return false;
  };
  const word = (w) => {
    for (const c of w) {
      if (text[i] !== c) return false;
      i++;
    }
    return true;
  };
  const digits = () => {
    const from = i;
    while (i < n && text[i] >= '0' && text[i] <= '9') i++;
    return i > from;
  };
  const number = () => {
    if (text[i] === '-') i++;
    if (text[i] === '0') i++;
    else if (!digits()) return false;
    if (text[i] === '.' && (i++, !digits())) return false;
    if (text[i] === 'e' || text[i] === 'E') {
      i++;
      if (text[i] === '+' || text[i] === '-') i++;
      if (!digits()) return false;
    }
    return true;
  };
  let want = 'value';
  for (;;) {
    skipSpace();
    if (want === 'key') {
      if (text[i] !== '"' || !string()) return i;
      skipSpace();
      if (text[i] !== ':') return i;
      i++;
      want = 'value';
    } else if (want === 'value') {
      const c = text[i];
      want = 'after';
      if (c === '{' || c === '[') {
        i++;
        skipSpace();
        if (text[i] === (c === '{' ? '}' : ']')) i++;
        else {
          closers.push(c === '{' ? '}' : ']');
          want = c === '{' ? 'key' : 'value';
        }
      } else if (c === '"') {
        if (!string()) return i;
      } else if (c === 't' || c === 'f' || c === 'n') {
        if (!word(c === 't' ? 'true' : c === 'f' ? 'false' : 'null')) return i;
      } else if (!number()) {
        return i;
      }
    } else if (closers.length === 0) {
      return i < n ? i : -1;
    } else if (text[i] === ',') {
      i++;
      want = closers[closers.length - 1] === '}' ? 'key' : 'value';
    } else if (text[i] === closers[closers.length - 1]) {
      i++;
      closers.pop();
    } else {
      return i;
    }
  }
}

// Every key of the user's settings that makes the CLI run a command, and how it
// is kept from a folder the user has not trusted:
//   fromHome  run from the home folder, with a PATH that leads nowhere into the folder
//   pathOnly  run in the folder it works on, with that PATH (sandbox.ripgrep searches it)
//   off       switched off
//   cliHome   the CLI itself runs it from the home folder (~/.claude), never the folder's
//   notUser   the CLI never takes it from the user's settings, or never runs it at all
// A test holds this against the settings type of the pinned SDK.
const COMMAND_SETTINGS = {
  apiKeyHelper: 'fromHome',
  awsAuthRefresh: 'fromHome',
  awsCredentialExport: 'fromHome',
  gcpAuthRefresh: 'fromHome',
  otelHeadersHelper: 'fromHome',
  proxyAuthHelper: 'fromHome',
  fileSuggestion: 'fromHome',
  sandbox: 'pathOnly',
  hooks: 'off',
  statusLine: 'off',
  subagentStatusLine: 'off',
  enabledPlugins: 'off',
  processWrapper: 'off',
  customHeadersHelper: 'cliHome',
  extraKnownMarketplaces: 'cliHome',
  additionalMarketplaces: 'cliHome',
  policyHelper: 'notUser',
  strictKnownMarketplaces: 'notUser',
  allowedMarketplaces: 'notUser',
  blockedMarketplaces: 'notUser',
  sshHostCommands: 'notUser',
};

function shellQuote(text) {
  return `'${String(text).replaceAll("'", `'\\''`)}'`;
}

const nonEmptyText = (v) => typeof v === 'string' && v.trim() !== '';

// The flag settings that keep the user's own settings from running anything of
// the folder's, and the notes that name what they changed.
function untrustedUserSettings(settings, projectDir) {
  const env = isObject(settings.env) ? settings.env : {};
  const pathText = typeof env.PATH === 'string' ? env.PATH : process.env.PATH;
  const outside = searchPathOutside(projectDir, pathText);
  // The user's own text still runs as a shell command, unchanged.
  const fromHome = (command) => `cd && PATH=${shellQuote(outside)} exec sh -c ${shellQuote(command)}`;
  // No Python program imports from the folder it runs in; the user's env is kept, this outranks it.
  const textEnv = Object.fromEntries(Object.entries(env).filter(([, v]) => typeof v === 'string'));
  // Nor does a program the CLI starts by name come from the folder.
  if (typeof env.PATH === 'string') textEnv.PATH = outside;
  const out = { env: { ...textEnv, PYTHONSAFEPATH: '1' } };
  const wrapped = [];
  const off = [];
  const cliHome = [];
  const pathOnly = [];
  for (const [key, how] of Object.entries(COMMAND_SETTINGS)) {
    const value = settings[key];
    if (how === 'fromHome' && nonEmptyText(value)) {
      out[key] = fromHome(value);
      wrapped.push(key);
    } else if (how === 'fromHome' && isObject(value) && nonEmptyText(value.command)) {
      out[key] = { ...value, command: fromHome(value.command) };
      wrapped.push(key);
    } else if (key === 'sandbox' && isObject(value) && isObject(value.ripgrep) && nonEmptyText(value.ripgrep.command)) {
      const rg = value.ripgrep;
      const args = stringList(rg.args) ? rg.args : [];
      out.sandbox = { ...value, ripgrep: { ...rg, command: '/bin/sh', args: ['-c', `PATH=${shellQuote(outside)} exec "$0" "$@"`, rg.command, ...args] } };
      pathOnly.push('sandbox.ripgrep');
    } else if (key === 'processWrapper' && nonEmptyText(value)) {
      out.processWrapper = '';
      off.push(key);
    } else if (how === 'off' && key !== 'enabledPlugins' && value !== undefined && value !== null) {
      off.push(key); // managedSettings.disableAllHooks
    } else if (how === 'cliHome' && (nonEmptyText(value) || (isObject(value) && Object.keys(value).length > 0))) {
      cliHome.push(key);
    }
  }
  // Inline shell commands in the user's skills and commands would run in the folder.
  out.disableSkillShellExecution = true;
  // Hooks and status lines run in the folder. The policy tier (managedSettings) is
  // dropped where the administrator has managed settings of their own: say it here too.
  out.disableAllHooks = true;
  const plugins = userPlugins(settings);
  if (plugins.all.length > 0) out.enabledPlugins = Object.fromEntries(plugins.all.map((id) => [id, false]));

  const notes = [];
  const left = [...new Set([process.env.PATH, env.PATH].flatMap((p) => leftOutOfPath(projectDir, p)))];
  if (left.length > 0) {
    notes.push(`Search path entries relative to or inside ${projectDir} (${left.join(', ')}) were left out there, so no program is the folder's copy.`);
  }
  if (wrapped.length > 0) notes.push(`Your own ${wrapped.join(', ')} run from your home folder, not from ${projectDir}.`);
  if (pathOnly.length > 0) notes.push(`Your own ${pathOnly.join(', ')} runs with a search path that leads nowhere into ${projectDir}.`);
  if (plugins.enabled.length > 0) {
    notes.push(`Your plugins (${plugins.enabled.join(', ')}) were not loaded in ${projectDir}, a folder you have not trusted: nothing they bring runs there. ${TRUST_HOW}`);
  }
  if (off.length > 0) notes.push(`Your own ${off.join(', ')} ${off.length > 1 ? 'are' : 'is'} off in ${projectDir}, a folder you have not trusted.`);
  if (cliHome.length > 0) notes.push(`Your own ${cliHome.join(', ')} run from your home folder, as Claude Code runs them.`);
  return { settings: out, notes };
}

// The user's plugins: every id the bridge knows of (all switched off where the
// folder is not trusted), and those that would load (named).
function userPlugins(settings) {
  const all = new Set();
  const enabled = new Set();
  if (isObject(settings.enabledPlugins)) {
    for (const [id, value] of Object.entries(settings.enabledPlugins)) {
      all.add(id);
      if (value !== false) enabled.add(id);
    }
  }
  const pluginsDir = path.join(os.homedir(), '.claude', 'plugins');
  try {
    const installed = parseJsonText(fs.readFileSync(path.join(pluginsDir, 'installed_plugins.json'), 'utf8'));
    if (isObject(installed) && isObject(installed.plugins)) for (const id of Object.keys(installed.plugins)) all.add(id);
  } catch {
    // none installed
  }
  // Plugins made with `claude plugin init` load from ~/.claude/skills without an entry
  // anywhere, under the name their manifest gives; both that and the folder's name are off.
  const skillsDir = path.join(os.homedir(), '.claude', 'skills');
  let entries = [];
  try {
    entries = fs.readdirSync(skillsDir, { withFileTypes: true });
  } catch {
    // none
  }
  for (const e of entries) {
    const manifest = path.join(skillsDir, e.name, '.claude-plugin', 'plugin.json');
    if (!fs.existsSync(manifest)) continue;
    const folderId = `${e.name}@skills-dir`;
    const name = manifestName(manifest);
    const id = name ? `${name}@skills-dir` : folderId;
    all.add(folderId);
    all.add(id);
    if (!(isObject(settings.enabledPlugins) && settings.enabledPlugins[id] === false)) enabled.add(id);
  }
  return { all: [...all], enabled: [...enabled] };
}

// The plugin's name as the CLI takes it from its manifest, or null where the CLI
// would not load it under one (no manifest it can read, or a name it refuses).
function manifestName(file) {
  try {
    const manifest = parseJsonText(fs.readFileSync(file, 'utf8'));
    const name = isObject(manifest) ? manifest.name : undefined;
    return typeof name === 'string' && name !== '' && !/[@:\/\\\s\p{Cc}\p{Cf}]/u.test(name) ? name : null;
  } catch {
    return null;
  }
}

// The administrator's MCP configuration. Where it is, the CLI starts its servers
// alone (never the user's) and refuses strictMcpConfig and servers of ours.
const ADMIN_MCP_CONFIG = '/etc/claude-code/managed-mcp.json';

function administeredMcp() {
  return fs.existsSync(ADMIN_MCP_CONFIG);
}

// ---------------------------------------------------------------------------
// The user's own MCP servers in a folder that is not trusted. The CLI starts the
// stdio servers of ~/.claude.json in its working folder, the project: there
// `npx -y <package>` prefers the folder's node_modules, and `python3 -m <module>`
// imports from the folder first. So each is started through this script in
// launcher mode instead, from the home folder, and with a PATH that leads
// nowhere into the project. Servers the CLI only connects to are kept as they
// are. A server whose entry holds a helper command anywhere is not started.

const MCP_LAUNCH = '--mcp-launch';
// `sh -c` with node as $0 and the rest as "$@".
const LAUNCH_FROM_HOME = 'cd && exec "$0" "$@"';

function stringList(v) {
  return Array.isArray(v) && v.every((x) => typeof x === 'string');
}

function stringMap(v) {
  return isObject(v) && Object.values(v).every((x) => typeof x === 'string');
}

function userMcpServers(config, projectDir, real) {
  const out = { names: [], mcpServers: {}, fromHome: [], notStarted: [], relative: [] };
  const servers = { ...(config && isObject(config.mcpServers) ? config.mcpServers : {}) };
  // Those the user turned off for this folder stay off, as the CLI keeps them.
  const off = [];
  // Servers the user configured for this folder alone (the CLI's local scope, which
  // only the user writes) are the user's own too, and outrank the top-level ones.
  const local = new Set();
  for (const dir of new Set([projectDir, real || projectDir])) {
    const entry = config && isObject(config.projects) ? config.projects[dir] : undefined;
    if (!isObject(entry)) continue;
    if (stringList(entry.disabledMcpServers)) off.push(...entry.disabledMcpServers);
    if (isObject(entry.mcpServers)) {
      for (const [name, server] of Object.entries(entry.mcpServers)) {
        servers[name] = server;
        local.add(name);
      }
    }
  }
  const launchIn = real || projectDir;
  for (const [name, server] of Object.entries(servers)) {
    if (off.includes(name)) continue;
    const shown = local.has(name) ? `${name} (set for this folder)` : name;
    out.names.push(shown);
    if (!isObject(server) || namesHelper(server)) {
      out.notStarted.push(shown);
    } else if (server.type === undefined || server.type === 'stdio') {
      const valid = typeof server.command === 'string' && server.command !== '' &&
        (server.args === undefined || stringList(server.args)) && (server.env === undefined || stringMap(server.env));
      if (!valid) {
        out.notStarted.push(shown);
      } else if ((server.args || []).some((arg) => namesRelativePath(arg, launchIn))) {
        // From home it would open the wrong file, or serve the whole home folder.
        out.relative.push(shown);
      } else {
        out.mcpServers[name] = {
          ...server,
          type: 'stdio',
          // The launcher too starts from home: node finds a module named in the
          // env's NODE_OPTIONS (`--require <name>`) from its working folder.
          command: '/bin/sh',
          args: ['-c', LAUNCH_FROM_HOME, process.execPath, __filename, MCP_LAUNCH, launchIn, server.command, ...(server.args || [])],
        };
        out.fromHome.push(shown);
      }
    } else if (typeof server.url === 'string') {
      out.mcpServers[name] = server;
    } else {
      out.notStarted.push(shown);
    }
  }
  return out;
}

// Does an argument (or the value of `--name=value`) name a path relative to the
// working folder: ".", "..", "./x", "../x", "data/app.db", or a bare name the
// folder holds ("server.py", "app.db")? Package names ("@scope/name"), addresses
// ("https://…", "github:x/y"), absolute paths, "~/x", options and bare names the
// folder does not hold do not.
function namesRelativePath(arg, folder) {
  const value = /^--?[^=\s]+=/.test(arg) ? arg.slice(arg.indexOf('=') + 1) : arg;
  if (value === '.' || value === '..' || value.startsWith('./') || value.startsWith('../')) return true;
  if (!value.includes('/')) return value !== '' && !value.startsWith('-') && !value.startsWith('~') && fs.existsSync(path.join(folder, value));
  if (value.startsWith('/') || value.startsWith('~') || value.startsWith('@')) return false;
  if (/^[A-Za-z][A-Za-z0-9+.-]*:/.test(value)) return false;
  return !/\s/.test(value);
}

// Whether a member of `value` at any depth is named like a helper command
// ("headersHelper", "oauth.clientSecretHelper"): the CLI would run it in the
// project folder, and the launcher wraps none. Walked without recursion, so no
// nesting can exhaust the stack.
function namesHelper(value) {
  const pending = [value];
  while (pending.length > 0) {
    const v = pending.pop();
    if (v === null || typeof v !== 'object') continue;
    for (const [key, inner] of Object.entries(v)) {
      if (!Array.isArray(v) && /helper$/i.test(key)) return true;
      pending.push(inner);
    }
  }
  return false;
}

// Is p the folder dir or inside it?
function isInside(dir, p) {
  const rel = path.relative(dir, p);
  return rel === '' || (!rel.startsWith('..') && !path.isAbsolute(rel));
}

// PATH without entries that are relative (the working folder's, whatever it is)
// or lead into the project folder.
function searchPathOutside(projectDir, pathText) {
  const project = realPath(projectDir) || path.resolve(projectDir);
  return String(pathText || '')
    .split(':')
    .filter((dir) => {
      if (!path.isAbsolute(dir)) return false;
      const real = realPath(dir);
      return !isInside(project, path.resolve(dir)) && !(real && isInside(project, real));
    })
    .join(':');
}

function leftOutOfPath(projectDir, pathText) {
  if (typeof pathText !== 'string') return [];
  const kept = new Set(searchPathOutside(projectDir, pathText).split(':'));
  return pathText.split(':').filter((dir) => !kept.has(dir));
}

const SETPRIV = '/usr/bin/setpriv';

function executableFile(file) {
  try {
    fs.accessSync(file, fs.constants.X_OK);
    return fs.statSync(file).isFile();
  } catch {
    return false;
  }
}

function onSearchPath(command, pathText) {
  return String(pathText || '')
    .split(':')
    .some((dir) => dir !== '' && executableFile(path.join(dir, command)));
}

// `node agent-bridge.js --mcp-launch <project folder> <command> [args...]`, run
// by the CLI: runs the command from the home folder with the CLI's environment
// (the server's own env included) and stdio, and ends as it ends.
function launchMcpServer([projectDir, command, ...args]) {
  const home = os.homedir();
  if (typeof projectDir !== 'string' || !command || !path.isAbsolute(home) || !isDirectory(home)) {
    process.stderr.write('[bridge] an MCP server cannot be started without a command and a home folder\n');
    process.exit(1);
  }
  const env = { ...process.env, PATH: searchPathOutside(projectDir, process.env.PATH), PWD: home };
  // The CLI's last word is a SIGKILL, which reaches only this launcher: through
  // setpriv the server is killed with it instead of going on under init. Its own
  // exec failure would not name the command, so a missing one is reported here.
  const setpriv = executableFile(SETPRIV) ? SETPRIV : null;
  if (setpriv && !command.includes('/') && !onSearchPath(command, env.PATH)) {
    process.stderr.write(`[bridge] could not start the MCP server ${command}: spawn ${command} ENOENT\n`);
    process.exit(127);
  }
  // No shell: the command and its arguments reach the program as they are.
  const child = setpriv
    ? spawn(setpriv, ['--pdeathsig', 'KILL', '--', command, ...args], { cwd: home, env, stdio: 'inherit' })
    : spawn(command, args, { cwd: home, env, stdio: 'inherit' });
  const forwarded = ['SIGTERM', 'SIGINT', 'SIGHUP'];
  for (const sig of forwarded) process.on(sig, () => child.kill(sig));
  child.on('error', (e) => {
    process.stderr.write(`[bridge] could not start the MCP server ${command}: ${errorText(e)}\n`);
    process.exit(127);
  });
  child.on('exit', (code, sig) => {
    if (sig) {
      // End the way the server did.
      for (const s of forwarded) process.removeAllListeners(s);
      process.kill(process.pid, sig);
      setTimeout(() => process.exit(1), 1000);
      return;
    }
    process.exit(code ?? 1);
  });
}

// ---------------------------------------------------------------------------
// Small async helpers

function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Settles with the promise, or with `fallback` after ms; never rejects.
function within(promiseOrFn, ms, fallback) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(fallback), ms);
    let p;
    try {
      p = Promise.resolve(typeof promiseOrFn === 'function' ? promiseOrFn() : promiseOrFn);
    } catch {
      p = Promise.resolve(fallback);
    }
    p.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      () => {
        clearTimeout(timer);
        resolve(fallback);
      },
    );
  });
}

function isDirectory(dir) {
  try {
    return fs.statSync(dir).isDirectory();
  } catch {
    return false;
  }
}

function isAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code === 'EPERM';
  }
}

// ---------------------------------------------------------------------------
// Processes, from /proc

// [pid, ppid, pgrp] of every process, zombies left out.
function processTable() {
  const table = [];
  let names;
  try {
    names = fs.readdirSync('/proc');
  } catch {
    return table;
  }
  for (const name of names) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
    } catch {
      continue; // gone meanwhile
    }
    // The command name may hold spaces and parentheses; the fields start after the last ')'.
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (fields[0] === 'Z') continue;
    table.push({ pid: Number(name), ppid: Number(fields[1]), pgrp: Number(fields[2]) });
  }
  return table;
}

function childrenOf(pid) {
  return processTable()
    .filter((p) => p.ppid === pid)
    .map((p) => p.pid);
}

// Is pid a live descendant of ours? A pid we were told about may have been
// reused by another program once the process behind it exited.
function descendsFromUs(pid) {
  const parents = new Map(processTable().map((p) => [p.pid, p.ppid]));
  for (let p = pid, hops = 0; parents.has(p) && hops < 64; hops += 1) {
    p = parents.get(p);
    if (p === process.pid) return true;
  }
  return false;
}

function signal(pid, sig) {
  try {
    process.kill(pid, sig);
  } catch {
    // gone meanwhile
  }
}

// SIGKILLs pid, its descendants and their process groups (never our own group).
function killTree(pid) {
  const table = processTable();
  const ownGroup = table.find((p) => p.pid === process.pid)?.pgrp;
  const tree = [];
  const queue = [pid];
  while (queue.length > 0) {
    const parent = queue.shift();
    for (const p of table) {
      if (p.ppid === parent && !tree.includes(p)) {
        tree.push(p);
        queue.push(p.pid);
      }
    }
  }
  // Stop the CLI first so it starts nothing new, then its children's groups.
  signal(pid, 'SIGSTOP');
  const groups = new Set(tree.map((p) => p.pgrp).filter((g) => g > 1 && g !== ownGroup));
  for (const g of groups) signal(-g, 'SIGKILL');
  for (const p of tree) signal(p.pid, 'SIGKILL');
  signal(pid, 'SIGKILL');
}

// ---------------------------------------------------------------------------
// Turn input: the prompt and any follow-ups, as the SDK's streaming input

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

// ---------------------------------------------------------------------------
// SDK messages -> protocol lines. Raw SDK messages are never forwarded: the app
// would turn their tool_use blocks into extra permission requests.

function nonNegativeInt(v) {
  return Number.isSafeInteger(v) && v > 0 ? v : 0;
}

function toolOutput(content) {
  if (typeof content === 'string') return content;
  if (Array.isArray(content)) {
    return content
      .filter((part) => isObject(part) && part.type === 'text' && typeof part.text === 'string')
      .map((part) => part.text)
      .join('\n');
  }
  return '';
}

function usageTokens(u) {
  if (!isObject(u)) return { input: 0, output: 0 };
  return {
    // Under prompt caching input_tokens alone is a handful; the cache tokens are the real input.
    input: nonNegativeInt(u.input_tokens) + nonNegativeInt(u.cache_creation_input_tokens) + nonNegativeInt(u.cache_read_input_tokens),
    output: nonNegativeInt(u.output_tokens),
  };
}

// Sum of a result's modelUsage (every model call of the query: main loop,
// subagents, compaction), or null when it has none.
function modelUsageTotals(modelUsage) {
  if (!isObject(modelUsage)) return null;
  const models = Object.values(modelUsage).filter(isObject);
  if (models.length === 0) return null;
  const total = { input: 0, output: 0 };
  for (const u of models) {
    total.input += nonNegativeInt(u.inputTokens) + nonNegativeInt(u.cacheCreationInputTokens) + nonNegativeInt(u.cacheReadInputTokens);
    total.output += nonNegativeInt(u.outputTokens);
  }
  return total;
}

// What of a cut message's streamed text the CLI did not keep, or null when nothing was lost.
function lostPart(text, kept) {
  const lost = text.startsWith(kept) ? text.slice(kept.length) : text;
  return lost !== '' ? lost : null;
}

class Translator {
  constructor({ resumed = false } = {}) {
    this.lastSessionId = null;
    this.textEmitted = false;
    this.sep = '';
    this.streamedMessageIds = new Set();
    this.startedTools = new Set();
    // After max_tokens the model goes on mid-sentence in the next block.
    this.continuesBlock = false;
    // The main thread's last reply ended in a refusal; its notice has not come yet.
    this.refused = false;
    // Running totals of the last result's per-model usage (they add up over the query).
    this.usageSeen = null;
    // A resumed session's first totals include every earlier turn: that turn is
    // counted from its own streamed API calls instead.
    this.resumed = resumed;
    this.streamedUsage = { input: 0, output: 0 };
    // The main thread's message being streamed: the text shown of it, the part of it
    // the CLI kept (blocks it finished), its stop reason, and, for a retry of a cut
    // one, the text held back while it repeats what is shown.
    this.current = null;
    // The text of a main-thread stream a service error cut off (no stop reason) that
    // the CLI did not keep: it asks again, and only what the answer adds may be shown.
    this.cut = null;
    // Tools shown as started in such a stream that never ran: the reply after the cut
    // starts them again, and that start is no second tool.
    this.unrunTools = [];
    // The last main-thread stream was cut; the next message is the one asked again.
    this.justCut = false;
  }

  handle(m) {
    if (!isObject(m)) return;
    switch (m.type) {
      case 'system':
        return this.system(m);
      case 'stream_event':
        return this.streamEvent(m);
      case 'assistant':
        return this.assistant(m);
      case 'user':
        return this.user(m);
      case 'result':
        return this.result(m);
      case 'tool_progress':
        return this.toolProgress(m);
      default:
        return undefined;
    }
  }

  session(id) {
    if (typeof id !== 'string' || id === '' || id === this.lastSessionId) return;
    this.lastSessionId = id;
    emit({ type: 'session_info', sessionId: id });
  }

  text(text) {
    emit({ type: 'text_delta', text: this.sep + text });
    this.sep = '';
    this.textEmitted = true;
  }

  // Without a separator consecutive blocks run together ("…a command.Done").
  newTextBlock() {
    if (this.textEmitted && !this.continuesBlock) this.sep = '\n\n';
    this.continuesBlock = false;
  }

  toolStart(id, name, mainThread = false) {
    if (typeof name !== 'string') return;
    if (typeof id === 'string' && id) {
      if (this.startedTools.has(id)) return;
      this.startedTools.add(id);
    }
    const unrun = mainThread ? this.unrunTools.indexOf(name) : -1;
    if (unrun >= 0) {
      this.unrunTools.splice(unrun, 1);
      return;
    }
    emit({ type: 'tool_start', toolName: name });
  }

  system(m) {
    if (m.subtype === 'init' && m.parent_tool_use_id == null) {
      this.session(m.session_id);
    } else if (m.subtype === 'api_retry') {
      // Shows on the console and keeps the app's silence watchdog quiet during long retries.
      note(`API retry ${m.attempt}/${m.max_retries} (${m.error || 'unknown'})`);
    } else if (m.subtype === 'informational') {
      if (this.refused) {
        // The note that safeguards stopped the reply before it goes on.
        this.refusalNotice(m.content, true);
      } else if ((m.level === 'warning' || m.prevent_continuation === true) && typeof m.content === 'string' && m.content.trim()) {
        // E.g. a hook that blocked the prompt: the turn then ends with no reply at all.
        emit({ type: 'error', message: m.content.trim() });
      }
    } else if (m.subtype === 'model_refusal_fallback' || m.subtype === 'model_refusal_no_fallback') {
      this.refusalNotice(m.content, m.scope !== 'local');
    }
  }

  // The refused reply was already shown and cannot be taken back; say so on a line of its own.
  refusalNotice(content, mainThread) {
    this.refused = false;
    let line = typeof content === 'string' ? content.trim() : '';
    if (this.textEmitted && mainThread) {
      if (line && !/[.!?]$/.test(line)) line += '.';
      line = line ? `${line} The text above was withdrawn.` : 'The text above was withdrawn.';
    }
    if (!line) return;
    this.continuesBlock = false;
    this.newTextBlock();
    this.text(line);
  }

  streamEvent(m) {
    const ev = m.event;
    if (!isObject(ev)) return;
    this.countStreamed(ev);
    if (m.parent_tool_use_id != null) return;
    if (ev.type === 'message_start') {
      if (isObject(ev.message) && typeof ev.message.id === 'string') this.streamedMessageIds.add(ev.message.id);
      // A refusal's notice comes before the next reply or not at all.
      this.refused = false;
      const id = isObject(ev.message) && typeof ev.message.id === 'string' ? ev.message.id : null;
      this.current = { id, text: '', kept: '', tools: new Map(), stopReason: null, retry: this.cut ? '' : null };
      // Only the message asked again after a cut may start the cut tools again.
      if (!this.justCut) this.unrunTools = [];
      this.justCut = false;
    } else if (ev.type === 'message_delta') {
      if (isObject(ev.delta) && ev.delta.stop_reason === 'max_tokens') this.continuesBlock = true;
      if (isObject(ev.delta) && ev.delta.stop_reason === 'refusal') this.refused = true;
      if (this.current && isObject(ev.delta) && typeof ev.delta.stop_reason === 'string') this.current.stopReason = ev.delta.stop_reason;
    } else if (ev.type === 'message_stop') {
      this.streamEnded();
    } else if (ev.type === 'content_block_start') {
      const block = ev.content_block;
      if (!isObject(block)) return;
      if (block.type === 'text') this.newTextBlock();
      else if (block.type === 'tool_use') {
        if (this.current && typeof block.id === 'string') this.current.tools.set(block.id, block.name);
        this.toolStart(block.id, block.name, true);
      }
    } else if (ev.type === 'content_block_delta') {
      const d = ev.delta;
      if (isObject(d) && d.type === 'text_delta' && typeof d.text === 'string' && d.text !== '') this.streamedText(d.text);
    }
  }

  streamedText(text) {
    const current = this.current;
    if (current && current.retry !== null && this.cut) {
      // A streamed retry of a cut message: held back while it repeats what is shown.
      current.retry += text;
      if (this.cut.startsWith(current.retry)) return;
      current.text = current.retry;
      current.retry = null;
      this.afterCut(current.text);
      return;
    }
    if (current) current.text += text;
    this.text(text);
  }

  // A main-thread message ended; without a stop reason a service error cut it off.
  streamEnded() {
    const current = this.current;
    this.current = null;
    if (!current) return;
    // Tools whose blocks the CLI did not keep never run.
    if (current.stopReason === null) {
      for (const name of current.tools.values()) if (typeof name === 'string') this.unrunTools.push(name);
      this.justCut = true;
    } else {
      this.unrunTools = [];
    }
    if (current.retry !== null) {
      // A retry that only repeated what is shown; cut again, the next one is compared
      // still, with what it repeated and the CLI kept taken off.
      if (current.stopReason !== null) this.cut = null;
      else this.cut = lostPart(this.cut, current.kept);
      return;
    }
    // The CLI keeps the blocks it finished and has the model resume after them.
    this.cut = current.stopReason === null ? lostPart(current.text, current.kept) : null;
  }

  // The first text after a cut stream: what goes beyond the shown part continues it;
  // anything else is a new answer, after a line saying why the text above stops short.
  afterCut(text) {
    const shown = this.cut;
    this.cut = null;
    if (text.startsWith(shown)) {
      const rest = text.slice(shown.length);
      if (rest !== '') {
        this.sep = '';
        this.text(rest);
      }
      return;
    }
    this.continuesBlock = false;
    this.newTextBlock();
    this.text(CUT_OFF_NOTICE);
    this.newTextBlock();
    this.text(text);
  }

  // Every API call of the turn, subagents' too, as streamed.
  countStreamed(ev) {
    if (ev.type === 'message_start' && isObject(ev.message)) {
      const u = usageTokens(ev.message.usage);
      this.streamedUsage.input += u.input;
    } else if (ev.type === 'message_delta') {
      this.streamedUsage.output += usageTokens(ev.usage).output;
    }
  }

  // A long tool sends heartbeats; passing them on keeps the app's silence watchdog quiet.
  toolProgress(m) {
    const name = typeof m.tool_name === 'string' ? m.tool_name : 'tool';
    const seconds = typeof m.elapsed_time_seconds === 'number' ? ` (${Math.round(m.elapsed_time_seconds)} s)` : '';
    note(`${name} still running${seconds}`);
  }

  assistant(m) {
    const msg = m.message;
    if (!isObject(msg)) return;
    // Synthetic and error messages repeat what the result reports.
    if (m.error || msg.model === '<synthetic>') return;
    if (!Array.isArray(msg.content)) return;
    const mainThread = m.parent_tool_use_id == null;
    const streamed = typeof msg.id === 'string' && this.streamedMessageIds.has(msg.id);
    if (mainThread && streamed && this.current && this.current.id === msg.id) {
      // A finished block of the message being streamed: the CLI keeps it even if the stream breaks.
      for (const block of msg.content) {
        if (isObject(block) && block.type === 'text' && typeof block.text === 'string') this.current.kept += block.text;
        if (isObject(block) && block.type === 'tool_use') this.current.tools.delete(block.id);
      }
    }
    for (const block of msg.content) {
      if (!isObject(block)) continue;
      if (block.type === 'tool_use') {
        this.toolStart(block.id, block.name, mainThread);
      } else if (block.type === 'text' && mainThread && !streamed && typeof block.text === 'string' && block.text !== '') {
        if (this.cut) {
          this.afterCut(block.text);
          continue;
        }
        this.newTextBlock();
        this.text(block.text);
      }
    }
    // The message that came after a cut one had no text of its own.
    if (mainThread && !streamed) {
      this.cut = null;
      this.justCut = false;
    }
  }

  user(m) {
    if (m.parent_tool_use_id != null) return;
    const msg = m.message;
    if (!isObject(msg) || !Array.isArray(msg.content)) return;
    for (const block of msg.content) {
      if (!isObject(block) || block.type !== 'tool_result') continue;
      emit({
        type: 'tool_result',
        id: typeof block.tool_use_id === 'string' ? block.tool_use_id : '',
        output: cap(toolOutput(block.content), TOOL_OUTPUT_LIMIT),
      });
    }
  }

  result(m) {
    this.cut = null;
    this.current = null;
    this.unrunTools = [];
    this.justCut = false;
    const failed = m.is_error === true || (typeof m.subtype === 'string' && m.subtype !== 'success');
    if (!failed) {
      this.session(m.session_id);
    } else {
      let message = null;
      if (m.subtype === 'success' && typeof m.result === 'string' && m.result) message = m.result;
      else if (Array.isArray(m.errors) && typeof m.errors[0] === 'string' && m.errors[0]) message = m.errors[0];
      reportError(message || `Agent error (${m.subtype || 'unknown'})`);
    }
    const u = this.turnUsage(m);
    if (u.input > 0 || u.output > 0) emit({ type: 'token_usage', inputTokens: u.input, outputTokens: u.output });
  }

  // result.usage covers the main loop only; modelUsage covers every call but
  // adds up over the query (and, resumed, starts from the session's earlier turns).
  turnUsage(m) {
    const main = usageTokens(m.usage);
    const streamed = this.streamedUsage;
    this.streamedUsage = { input: 0, output: 0 };
    const totals = modelUsageTotals(m.modelUsage);
    if (!totals) return main;
    const seen = this.usageSeen;
    let turn;
    if (seen) {
      // Lower totals mean they started over (a cleared conversation).
      turn = totals.input >= seen.input && totals.output >= seen.output
        ? { input: totals.input - seen.input, output: totals.output - seen.output }
        : totals;
    } else if (this.resumed) {
      turn = { input: Math.max(main.input, streamed.input), output: Math.max(main.output, streamed.output) };
    } else {
      turn = totals;
    }
    // A crashed start may report zeros; they are no new baseline.
    if (totals.input > 0 || totals.output > 0) this.usageSeen = totals;
    return turn;
  }
}

// ---------------------------------------------------------------------------
// Turn mode

function startTurn(start, io) {
  const prompt = start.prompt;
  const projectDir = start.projectDir;
  if (typeof prompt !== 'string' || prompt.trim() === '') return fail('The start message has no prompt.', REFUSAL);
  if (typeof projectDir !== 'string' || projectDir === '') return fail('The start message has no project folder.', REFUSAL);
  if (!isDirectory(projectDir)) return fail(`Project folder not found: ${projectDir}`, REFUSAL);
  const plan = turnSettings(projectDir);
  if (plan.refused) return fail(plan.refused, REFUSAL);

  const turn = {
    projectDir,
    options: plan.options,
    untrusted: plan.options.settings !== undefined,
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
      ...turn.options,
      // A relay cannot answer it; the model asks in plain text instead.
      disallowedTools: ['AskUserQuestion'],
      // Chat text is not a command line: no @path expansion (it bypasses permissions), no slash commands.
      verbatimPrompts: true,
      // A per-turn process must not leave background work behind.
      // Where the folder is not trusted, no Python program the CLI starts imports from it,
      // and no program it starts by name (git, at every start) is the folder's copy.
      env: {
        ...process.env,
        CLAUDE_CODE_DISABLE_BACKGROUND_TASKS: '1',
        ...(turn.untrusted ? { PYTHONSAFEPATH: '1', PATH: searchPathOutside(turn.projectDir, process.env.PATH) } : {}),
      },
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

// A second wall where the folder is not trusted: should a plugin of the user's
// load after all (a source the bridge does not know of), the turn stops before
// the model is asked anything. Claude Code's own built-in plugins are no user's.
function pluginLoadedUnasked(turn, m) {
  if (!isObject(m) || m.type !== 'system' || m.subtype !== 'init' || !Array.isArray(m.plugins)) return false;
  const administered = adminPlugins();
  const loaded = m.plugins
    .filter((p) => isObject(p) && !(p.path === 'builtin' && typeof p.source === 'string' && p.source.endsWith('@builtin')))
    .map((p) => (typeof p.source === 'string' ? p.source : String(p.name)))
    .filter((id) => !administered.includes(id));
  if (loaded.length === 0) return false;
  reportError(
    `Plugins (${loaded.join(', ')}) were loaded in ${turn.projectDir}, a folder you have not trusted, so the turn was ` +
      `stopped before anything ran. ${TRUST_HOW}`,
    REFUSAL,
  );
  stopTurn(turn);
  return true;
}

// The plugins the administrator's settings turn on: theirs, not the user's.
const ADMIN_SETTINGS = '/etc/claude-code/managed-settings.json';
function adminPlugins() {
  try {
    const settings = parseJsonText(fs.readFileSync(ADMIN_SETTINGS, 'utf8'));
    if (!isObject(settings) || !isObject(settings.enabledPlugins)) return [];
    return Object.entries(settings.enabledPlugins).filter(([, on]) => on === true).map(([id]) => id);
  } catch {
    return [];
  }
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
  const text = line.trim();
  if (text === '') return;
  let msg;
  try {
    msg = JSON.parse(text);
  } catch {
    msg = undefined;
  }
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

// ---------------------------------------------------------------------------
// One-shot commands

async function sdkCheck() {
  let loaded;
  try {
    loaded = await loadSdk();
  } catch (e) {
    emit({ type: 'sdk_check_result', installed: false, error: loadFailureText(e) });
    return finish();
  }
  const binary = platformBinary(loaded.entry);
  const result = { type: 'sdk_check_result', installed: !binary.error };
  if (loaded.version) result.version = loaded.version;
  if (binary.path) result.cliPath = binary.path;
  if (binary.error) result.error = binary.error;
  emit(result);
  return finish();
}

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
  // In a trusted folder the check runs as a turn there does: a login that comes
  // from the folder's own settings counts. Elsewhere it runs from the home folder
  // and starts nothing: no MCP server, no hook, no plugin, nothing of the folder.
  const projectDir = typeof cmd.projectDir === 'string' && cmd.projectDir !== '' ? cmd.projectDir : null;
  const trusted = projectDir !== null && folderTrusted(readGlobalConfig(), realPath(projectDir));
  const home = os.homedir();
  let cwd = path.isAbsolute(home) && isDirectory(home) ? home : '/';
  let where = {
    settingSources: ['user'],
    managedSettings: { disableAllHooks: true },
    strictMcpConfig: administeredMcp() ? undefined : true,
  };
  if (trusted) {
    cwd = projectDir;
    where = { settingSources: ['user', 'project', 'local'] };
  } else {
    const user = readUserSettings();
    // Unreadable, the CLI's own reading of them runs from home all the same.
    if (user.settings) {
      const plugins = userPlugins(user.settings);
      if (plugins.all.length > 0) {
        where.settings = { enabledPlugins: Object.fromEntries(plugins.all.map((id) => [id, false])) };
        where.settingsDelivery = 'initialize';
      }
    }
  }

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

// ---------------------------------------------------------------------------
// Dispatch

function main() {
  const io = {
    onLine: null,
    onEnd: () => finish(),
    onSignal: () => finish(),
    onFatal: () => finish(),
  };

  io.onLine = (line) => {
    const text = line.trim();
    if (text === '') return;
    let msg;
    try {
      msg = JSON.parse(text);
    } catch {
      msg = undefined;
    }
    // Only the first line dispatches; a started turn installs its own handlers.
    // One-shot commands get stdin closed at once, and later lines mean nothing.
    io.onLine = () => {};
    io.onEnd = () => {};
    if (isObject(msg) && msg.type === 'start') startTurn(msg, io);
    else if (isObject(msg) && msg.type === 'sdk_check') sdkCheck();
    else if (isObject(msg) && msg.type === 'health_check') healthCheck(msg, io);
    else fail('Invalid first message', REFUSAL);
  };

  // A SIGTERM from the runner's stop is a clean end: exit 0, never 143.
  for (const sig of ['SIGTERM', 'SIGINT', 'SIGHUP']) process.on(sig, () => io.onSignal());

  // The app went away: nobody reads us any more.
  process.stdout.on('error', () => {
    state.quiet = true;
    io.onSignal();
  });
  process.stderr.on('error', () => {});

  const onFatal = (e) => {
    reportError(`Bridge internal error: ${errorText(e)}`, REFUSAL);
    io.onFatal();
  };
  process.on('uncaughtException', onFatal);
  process.on('unhandledRejection', onFatal);

  const rl = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  rl.on('line', (line) => io.onLine(line));
  rl.on('close', () => io.onEnd());
}

// Loaded as a module (a test reading the table of command settings), it runs nothing.
if (require.main !== module) module.exports = { COMMAND_SETTINGS };
else if (process.argv[2] === MCP_LAUNCH) launchMcpServer(process.argv.slice(3));
else main();
