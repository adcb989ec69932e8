// What a turn in a folder may load and run, and what every session the bridge
// starts is offered: the folder policy, as a function of what it is given (the
// user's and the administrator's settings, the folder, the environment) with no
// SDK and nothing done when it is loaded, so a test can hold it alone.
//
// In a folder the user trusted the CLI loads everything, as it always does.
// Elsewhere it is default deny: only the user's own settings, with every part of
// them that runs a command either run from the home folder or switched off, no
// plugin, no hook, and only the MCP servers the bridge starts from home.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const { isDirectory, isInside, isObject, someMember } = require('./common.js');
const { adminRefusal, sharedBetweenChats } = require('./admin-settings.js');
const { SETTINGS_KEYS, envRuns, holds } = require('./settings-keys.js');

// Every built-in tool of the pinned SDK (its BUILTIN_TOOL_NAMES), offered to a
// relayed turn or withheld, and why. Default deny: a tool a newer CLI brings is
// in neither list, so it is not offered until someone has read what it does
// (a test fails on any name of the SDK's list that is missing here). A relayed
// session answers one chat: nothing it does may reach another session, another
// machine or the user outside that chat, or outlive the turn.
const TOOLS = {
  offered: {
    Agent: "a subagent in the same folder, with the turn's tools under the same permission rules as the turn's own uses",
    Bash: "the shell; a use the CLI does not count as read-only, one that could reach the CLI's store of sessions, or in a folder the user has not trusted every use, is put to the owner",
    Edit: 'edits a file; put to the owner',
    Write: 'writes a file; put to the owner',
    NotebookEdit: 'edits a notebook; put to the owner',
    Read: 'reads a file; outside the folder it is put to the owner',
    Glob: 'finds files by name; outside the folder it is put to the owner',
    Grep: 'searches files; outside the folder it is put to the owner',
    WebFetch: 'fetches a page; a site not yet allowed is put to the owner',
    WebSearch: 'a search the model service runs; it reaches no file or program here',
    TodoWrite: "the turn's to-do list, kept in the session",
    TaskCreate: "the session's own to-do list",
    TaskGet: "the session's own to-do list",
    TaskList: "the session's own to-do list",
    TaskUpdate: "the session's own to-do list",
    Skill: "loads one of the user's skills into the turn; what it then runs goes through the same permission rules, the skill's own allowed tools among them",
    ToolSearch: 'loads the schema of a tool already offered, nothing else',
    ListMcpResourcesTool: 'lists what the MCP servers of this turn serve; put to the owner, as a call of a server\'s tool is',
    ReadMcpResourceTool: 'reads from an MCP server of this turn; put to the owner, as a call of a server\'s tool is',
    ReadMcpResourceDirTool: 'reads from an MCP server of this turn; put to the owner, as a call of a server\'s tool is',
    WaitForMcpServers: 'waits for the MCP servers of this turn to connect',
  },
  withheld: {
    ListAgents: "lists the user's other sessions, to message them",
    SendMessage: "writes into another session, which takes it as a request to act on",
    SendUserMessage: 'reaches the user outside the chat',
    SendUserFile: 'reaches the user outside the chat',
    PushNotification: "pushes a notification to the user's devices",
    ReadNotifications: "reads what other sessions and services sent the user",
    RemoteTrigger: 'starts work on another machine',
    Projects: "reads and writes the user's projects on the service",
    ScheduleWakeup: 'wakes the session after the turn',
    CronCreate: 'schedules prompts that run after the turn',
    CronDelete: 'schedules prompts that run after the turn',
    CronList: 'schedules prompts that run after the turn',
    Monitor: 'watches a command in the background, past the turn',
    Workflow: 'runs agents in the background, past the turn',
    TaskStop: 'stops background work, which a relayed turn does not have',
    SetGoal: 'keeps the session working toward a goal after the turn',
    SubagentHandback: "hands a background agent's work back to a session; a relayed turn has none",
    AskUserQuestion: 'a relay cannot answer it; the model asks in plain text instead',
    EnterPlanMode: 'changes the permission mode, which only the owner sets',
    ExitPlanMode: 'changes the permission mode, which only the owner sets',
    EnterWorktree: "moves the session out of its folder; git runs the repository's own hooks unasked",
    ExitWorktree: "moves the session between folders; git runs the repository's own hooks unasked",
    PowerShell: 'a second shell, which the ask rule for every shell command in an untrusted folder does not name',
    LSP: 'starts language servers without asking',
    Artifact: "publishes to the user's account on the service",
    ClaudeDesign: 'sends files to a design project on the service',
    SendFeedback: 'sends feedback to the service',
    ReportFindings: 'a form the chat cannot show; the model writes its findings as text instead',
    propose_skills: "writes skills into the user's own settings, for every later session",
    EndConversation: 'ends the session on its own; the chat decides when a turn ends',
    OfferChromeSetup: "sets up the user's browser",
    ShareOnboardingGuide: "the terminal's own onboarding",
    ShowOnboardingRolePicker: "the terminal's own onboarding",
  },
};
const OFFERED_TOOLS = Object.keys(TOOLS.offered);
const WITHHELD_TOOLS = Object.keys(TOOLS.withheld);

// Where the CLI keeps the transcripts and memory of every session of every folder:
// other chats', other bots' and the user's own terminal sessions'.
const SESSION_STORE = ['~/.claude/projects/**', '~/.claude/agent-memory/**'];

// Flag settings of every session the bridge starts. A relayed session has no inbox
// its owner reads, so another session's message reaches no bot; and one chat's turn
// neither reads what other sessions said nor leaves them text to read (the CLI's
// memory of a folder, or a note in its store) without the owner's yes: the CLI would
// read and write there unasked. A skill's inline shell line runs with the chat's
// text in it (`$ARGUMENTS`) and is no tool use, so no guard sees it: off in every folder.
const EVERY_SESSION = {
  crossSessionInbound: 'refuse',
  autoMemoryEnabled: false,
  autoDreamEnabled: false,
  disableSkillShellExecution: true,
  permissions: { ask: ['Read', 'Write', 'Edit'].flatMap((tool) => SESSION_STORE.map((p) => `${tool}(${p})`)) },
};

// Flag settings of every turn, beside those of every session. The CLI runs the MCP
// resource tools unasked, where it asks for a call of the same server's tools; and
// with CLAUDE_CODE_TASK_LIST_ID (in the user's env, say) every session shares one
// task list, so one chat would read another's tasks. Empty, each session has its own.
const EVERY_TURN = {
  ask: ['ListMcpResourcesTool', 'ReadMcpResourceTool', 'ReadMcpResourceDirTool'],
  env: { CLAUDE_CODE_TASK_LIST_ID: '' },
};

// The user's sandbox.autoAllowBashIfSandboxed approves a sandboxed command unasked,
// and the sandbox lets it read the CLI's folder: false in every folder, the rest
// of the user's sandbox kept.
function withEveryTurn(settings, user) {
  const permissions = isObject(settings.permissions) ? settings.permissions : {};
  const out = {
    ...settings,
    env: { ...(isObject(settings.env) ? settings.env : {}), ...EVERY_TURN.env },
    permissions: { ...permissions, ask: [...(Array.isArray(permissions.ask) ? permissions.ask : []), ...EVERY_TURN.ask] },
  };
  const userSandbox = isObject(user) && isObject(user.sandbox) ? user.sandbox : {};
  if (userSandbox.autoAllowBashIfSandboxed !== undefined && userSandbox.autoAllowBashIfSandboxed !== false) {
    out.sandbox = { ...userSandbox, ...(isObject(settings.sandbox) ? settings.sandbox : {}), autoAllowBashIfSandboxed: false };
  }
  return out;
}

// ---------------------------------------------------------------------------
// Folder trust: the CLI's own rule, mirrored. A folder is trusted when its entry
// in ~/.claude.json, or the entry of the repository it belongs to, says
// hasTrustDialogAccepted. The CLI asks that question in a terminal before it
// reads anything in a folder; run headless it skips the question and would
// load the folder's settings anyway, hooks, helpers and MCP servers included.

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

// What a policy is given (read by policy-inputs.js, or made by a test):
//   projectDir  the folder of the turn, as the start line names it (null: none)
//   home        the user's home folder
//   env         the bridge's environment (its PATH, and the base of the CLI's)
//   bridge      { node, script }: how the CLI starts the bridge as the MCP launcher
//   config      ~/.claude.json, or null
//   user        ~/.claude/settings.json: { file, settings } or { file, error }
//   admin       the administrator's settings, [{ file, settings }]
//   adminMcp    the administrator's MCP configuration file where it exists, else null
//   adminMcpContent  what that file holds (undefined where it cannot be read)
//   plugins     { installed: ids, skills: [{ dir, name }] } of ~/.claude/plugins and ~/.claude/skills
//   permissionMode  the turn's, as the start line gives it: "autoAllow" asks the owner nothing

// The options of a turn: { trusted, options, notes } or { refused: the reason, notes }.
// notes are the stderr lines that say what was changed, in order.
function turnPolicy(world) {
  const shared = sharedBetweenChats(world.admin, { trusted: folderTrusted(world.config, realPath(world.projectDir)) });
  if (shared) return { refused: shared, notes: [shared] };
  const plan = folderTurnPolicy(world);
  if (plan.refused) return plan;
  return { ...plan, options: { ...plan.options, settings: withEveryTurn(plan.options.settings, world.user.settings) } };
}

function folderTurnPolicy(world) {
  const { projectDir, config } = world;
  const real = realPath(projectDir);
  const tools = { tools: OFFERED_TOOLS, disallowedTools: WITHHELD_TOOLS };
  // A per-turn process must not leave background work behind.
  const env = { ...world.env, CLAUDE_CODE_DISABLE_BACKGROUND_TASKS: '1' };
  const inbound = peersLetIn(world.admin);
  if (inbound) return { refused: inbound, notes: [inbound] };
  if (folderTrusted(config, real)) {
    return {
      trusted: true,
      options: { settingSources: ['user', 'project', 'local'], settings: { ...EVERY_SESSION }, settingsDelivery: 'initialize', ...tools, env },
      notes: [],
    };
  }
  // What the administrator set runs as they set it: where it runs a command, or cancels an ask, no turn starts.
  const administered = adminRefusal({
    admin: world.admin,
    adminMcp: world.adminMcp ? { file: world.adminMcp, content: world.adminMcpContent } : null,
    projectDir,
    searchPathOutside: (pathText) => searchPathOutside(projectDir, pathText),
    trustHow: TRUST_HOW,
  });
  if (administered) return { refused: administered, notes: [administered] };
  const { user } = world;
  if (user.error) {
    const reason =
      `Your Claude settings file ${user.file} cannot be read (${user.error}), and ${projectDir} is a folder ` +
      'you have not trusted, where the bridge must know every command those settings run. Fix the file, or trust ' +
      'the folder: run `claude` in that folder once and accept the trust question.';
    return { refused: reason, notes: [reason] };
  }
  const notes = [`${projectDir} is not a trusted folder, so its own settings, hooks and MCP servers were not loaded. ${TRUST_HOW}`];
  // Where the bot lets every tool run, nothing is put to the owner.
  if (world.permissionMode !== 'autoAllow') {
    notes.push(
      `Every shell command in ${projectDir} is put to you first, also those Claude Code counts as read-only: ` +
        "git there reads this folder's own configuration, which can name commands for git to run.",
    );
  }
  const plan = untrustedUserSettings(user.settings, projectDir, world);
  if (plan.refused) return { refused: plan.refused, notes: [plan.refused] };
  notes.push(...plan.notes);
  // No Python program the CLI starts imports from the folder, and no program it
  // starts by name (git, at every start) is the folder's copy.
  env.PYTHONSAFEPATH = '1';
  env.PATH = searchPathOutside(projectDir, world.env.PATH);
  const options = {
    settingSources: ['user'],
    managedSettings: { disableAllHooks: true },
    // Flag settings outrank the user's; managed ones would be dropped as not restrictive.
    settings: askEveryShellCommand(plan.settings, user.settings),
    settingsDelivery: 'initialize',
  };
  const { names, mcpServers, fromHome, notStarted, relative } = userMcpServers(config, projectDir, real, world.bridge);
  if (world.adminMcp) {
    if (names.length > 0) {
      notes.push(`Your own MCP servers (${names.join(', ')}) were not started: ${world.adminMcp} decides which MCP servers run.`);
    }
    return { trusted: false, options: { ...options, ...tools, env }, notes };
  }
  if (fromHome.length > 0) {
    notes.push(`Your own MCP servers (${fromHome.join(', ')}) were started from your home folder, not from ${projectDir}.`);
  }
  if (relative.length > 0) {
    notes.push(
      `Your own MCP servers (${relative.join(', ')}) were not started: their arguments name a path relative to the ` +
        `folder they start in, which would be your home folder here, not ${projectDir}. To use them in this folder, ` +
        'trust it: run `claude` in that folder once and accept the trust question.',
    );
  }
  if (notStarted.length > 0) {
    notes.push(`Your own MCP servers (${notStarted.join(', ')}) were not started: each runs a helper command or is an entry the bridge cannot read.`);
  }
  // Only these: the CLI would start the user's servers in the project folder.
  return { trusted: false, options: { ...options, strictMcpConfig: true, mcpServers, ...tools, env }, notes };
}

// Where a health check runs and what it loads: { cwd, options }, or { refused }. In a trusted
// folder it runs as a turn there does: a login that comes from the folder's own
// settings counts. Elsewhere it runs from the home folder and starts nothing: no
// MCP server, no hook, no plugin, nothing of the folder.
function healthPolicy(world) {
  const { projectDir, home } = world;
  const inbound = peersLetIn(world.admin);
  if (inbound) return { refused: inbound };
  if (projectDir !== null && folderTrusted(world.config, realPath(projectDir))) {
    return {
      cwd: projectDir,
      options: { settingSources: ['user', 'project', 'local'], settings: { ...EVERY_SESSION }, settingsDelivery: 'initialize' },
    };
  }
  const options = {
    settingSources: ['user'],
    managedSettings: { disableAllHooks: true },
    strictMcpConfig: world.adminMcp ? undefined : true,
    settings: { ...EVERY_SESSION },
    settingsDelivery: 'initialize',
  };
  // Unreadable, the CLI's own reading of them runs from home all the same.
  if (world.user.settings) {
    const plugins = userPlugins(world.user.settings, world.plugins);
    if (plugins.all.length > 0) {
      options.settings.enabledPlugins = Object.fromEntries(plugins.all.map((id) => [id, false]));
    }
  }
  return { cwd: path.isAbsolute(home) && isDirectory(home) ? home : '/', options };
}

// The CLI runs what it counts as read-only (`git status`, `git diff`, `git log -p`,
// `git show`) without asking, and git obeys the folder's .git/config: core.fsmonitor,
// filter.<x>.clean/smudge and diff.<x>.textconv are commands. An ask rule for the
// whole tool asks for every command, whatever the user's allow rules say; only a
// sandboxed command would still be approved unasked, so that is off too.
function askEveryShellCommand(settings, user) {
  const out = { ...settings, ...EVERY_SESSION, permissions: { ask: ['Bash', ...EVERY_SESSION.permissions.ask] } };
  if (isObject(user.sandbox) && user.sandbox.autoAllowBashIfSandboxed === true) {
    out.sandbox = { ...user.sandbox, ...(isObject(settings.sandbox) ? settings.sandbox : {}), autoAllowBashIfSandboxed: false };
  }
  return out;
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

// How each key COMMAND_SETTINGS marks `off` is switched off: the flag settings that
// do it, which outrank the user's. Hooks and status lines are what disableAllHooks
// stops; plugins are switched off one by one (userPlugins). A key marked `off`
// without a way here refuses the turn where the user set it.
const SWITCHED_OFF = {
  hooks: () => ({ disableAllHooks: true }),
  statusLine: () => ({ disableAllHooks: true }),
  subagentStatusLine: () => ({ disableAllHooks: true }),
  processWrapper: () => ({ processWrapper: '' }),
  enabledPlugins: (settings, world) => {
    const plugins = userPlugins(settings, world.plugins);
    return plugins.all.length > 0 ? { enabledPlugins: Object.fromEntries(plugins.all.map((id) => [id, false])) } : {};
  },
};

function shellQuote(text) {
  return `'${String(text).replaceAll("'", `'\\''`)}'`;
}

const nonEmptyText = (v) => typeof v === 'string' && v.trim() !== '';

// The switches of SETTINGS_KEYS that the flag settings of a folder the user has not
// trusted set to true themselves, outranking the user's.
const SET_BY_FLAGS = new Set(['disableAllHooks', 'disableSkillShellExecution']);

// The first key (or `key.member`, or `env.<variable>`) of the user's settings that
// the one classification says runs a command, and that nothing here moves to the
// home folder or switches off, or null: such a key keeps a turn in a folder the
// user has not trusted from starting. The PATH and PYTHONSAFEPATH of the user's env
// are the bridge's to rewrite, and a variable that only names absolute paths outside
// the folder is the user's own code; the keys the classification calls unreadable
// the CLI takes from the administrator alone.
function userKeyNotHandled(settings, projectDir) {
  for (const [key, value] of Object.entries(settings)) {
    const kind = Object.hasOwn(SETTINGS_KEYS, key) ? SETTINGS_KEYS[key] : 'harmless';
    if (key === 'env') {
      // A variable that names the user's own files outside the folder, by absolute
      // paths, loads the user's code wherever the CLI runs.
      const own = (text) => typeof text === 'string' && searchPathOutside(projectDir, text) === text;
      const rest = isObject(value)
        ? Object.fromEntries(Object.entries(value).filter(([name, text]) => name !== 'PATH' && name !== 'PYTHONSAFEPATH' && !own(text)))
        : value;
      const variable = envRuns(rest, (text) => text);
      if (variable) return `env.${variable}`;
    } else if (isObject(kind)) {
      if (!isObject(value)) continue;
      const handled = COMMAND_SETTINGS[key] === 'pathOnly' ? ['ripgrep'] : [];
      const member = Object.keys(value).find((m) => kind[m] === 'runs' && !handled.includes(m) && holds(value[m]));
      if (member) return `${key}.${member}`;
    } else if (kind === 'runs' && !Object.hasOwn(COMMAND_SETTINGS, key) && !SET_BY_FLAGS.has(key) && holds(value)) {
      return key;
    }
  }
  return null;
}

// The flag settings that keep the user's own settings from running anything of
// the folder's, and the notes that name what they changed.
function untrustedUserSettings(settings, projectDir, world) {
  const unhandled = userKeyNotHandled(settings, projectDir);
  if (unhandled) {
    const refused =
      `Your Claude settings set ${unhandled}, which runs a command the bridge cannot switch off in ${projectDir}, a folder ` +
      `you have not trusted. ${TRUST_HOW}`;
    return { refused, settings: {}, notes: [] };
  }
  const env = isObject(settings.env) ? settings.env : {};
  const pathText = typeof env.PATH === 'string' ? env.PATH : world.env.PATH;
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
    } else if (how === 'off' && key === 'enabledPlugins') {
      // Plugins load without an entry of the user's too: always off, named below.
      Object.assign(out, SWITCHED_OFF.enabledPlugins(settings, world));
    } else if (how === 'off' && value !== undefined && value !== null) {
      if (!Object.hasOwn(SWITCHED_OFF, key)) {
        const refused =
          `Your Claude settings set ${key}, which runs a command the bridge cannot switch off in ${projectDir}, a folder ` +
          `you have not trusted. ${TRUST_HOW}`;
        return { refused, settings: out, notes: [] };
      }
      Object.assign(out, SWITCHED_OFF[key](settings, world));
      off.push(key);
    } else if (how === 'cliHome' && (nonEmptyText(value) || (isObject(value) && Object.keys(value).length > 0))) {
      cliHome.push(key);
    }
  }
  // Inline shell commands in the user's skills and commands would run in the folder.
  out.disableSkillShellExecution = true;
  // Hooks and status lines run in the folder, also those a plugin or a source the
  // bridge does not read brings. The policy tier (managedSettings) is dropped where
  // the administrator has managed settings of their own: say it here too.
  out.disableAllHooks = true;
  const plugins = userPlugins(settings, world.plugins);

  const notes = [];
  const left = [...new Set([world.env.PATH, env.PATH].flatMap((p) => leftOutOfPath(projectDir, p)))];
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
// folder is not trusted), and those that would load (named). Both the name a
// plugin of ~/.claude/skills has in its manifest and its folder's name are off.
function userPlugins(settings, installed) {
  const all = new Set();
  const enabled = new Set();
  if (isObject(settings.enabledPlugins)) {
    for (const [id, value] of Object.entries(settings.enabledPlugins)) {
      all.add(id);
      if (value !== false) enabled.add(id);
    }
  }
  for (const id of installed.installed) all.add(id);
  for (const { dir, name } of installed.skills) {
    const folderId = `${dir}@skills-dir`;
    const id = name ? `${name}@skills-dir` : folderId;
    all.add(folderId);
    all.add(id);
    if (!(isObject(settings.enabledPlugins) && settings.enabledPlugins[id] === false)) enabled.add(id);
  }
  return { all: [...all], enabled: [...enabled] };
}

// An administrator's crossSessionInbound outranks the bridge's 'refuse': where it
// lets other sessions' messages in, no session is started. Returns the reason, or null.
function peersLetIn(admin) {
  const found = admin.find(({ settings }) => settings.crossSessionInbound === 'accept');
  if (!found) return null;
  return (
    `${found.file} sets crossSessionInbound to "accept", so any other Claude session of yours could send this bot's ` +
    'session a request to act on. No session was started. Ask your administrator to remove that setting.'
  );
}

// A second wall for the tool table: the built-in tools the CLI's `init` lists that
// are not offered (under their name or a former one), which the CLI may add
// whatever `tools` says. MCP tools are the servers' own.
function toolsNotOffered(initTools, aliases) {
  const former = isObject(aliases) ? aliases : {};
  return initTools
    .filter((name) => typeof name === 'string' && !name.startsWith('mcp__'))
    .filter((name) => !OFFERED_TOOLS.includes(Object.hasOwn(former, name) ? former[name] : name));
}

// A second wall where the folder is not trusted: the plugins the CLI's `init`
// lists that are the user's after all (a source the bridge does not know of).
// Claude Code's own built-in plugins are no user's; a turn where the administrator's
// settings turn one on does not start there.
function userPluginsLoaded(initPlugins) {
  return initPlugins
    .filter((p) => isObject(p) && !(p.path === 'builtin' && typeof p.source === 'string' && p.source.endsWith('@builtin')))
    .map((p) => (typeof p.source === 'string' ? p.source : String(p.name)));
}

// ---------------------------------------------------------------------------
// The user's own MCP servers in a folder that is not trusted. The CLI starts the
// stdio servers of ~/.claude.json in its working folder, the project: there
// `npx -y <package>` prefers the folder's node_modules, and `python3 -m <module>`
// imports from the folder first. So each is started through the bridge in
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

function userMcpServers(config, projectDir, real, bridge) {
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
          args: ['-c', LAUNCH_FROM_HOME, bridge.node, bridge.script, MCP_LAUNCH, launchIn, server.command, ...(server.args || [])],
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
// project folder, and the launcher wraps none.
const namesHelper = (value) => someMember(value, (key) => /helper$/i.test(key));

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

module.exports = {
  TOOLS,
  COMMAND_SETTINGS,
  MCP_LAUNCH,
  TRUST_HOW,
  turnPolicy,
  healthPolicy,
  toolsNotOffered,
  userPluginsLoaded,
  searchPathOutside,
};
