// The administrator's settings in a folder the user has not trusted: default deny,
// as for the user's settings and the tools. Managed settings outrank everything the
// bridge passes, and the CLI drops the policy the bridge hands it where the
// administrator has a file of their own, so what they run cannot be moved to the
// home folder or switched off: a turn there is refused instead, with one line that
// names the setting and the file. A folder the user trusted runs them as the CLI does.
'use strict';

const { isObject, someMember } = require('./common.js');

// Every key of the pinned SDK's `Settings` type, as the administrator may set it,
// and what it does in a folder the user has not trusted:
//   harmless    runs nothing there and leaves every ask standing
//   runs        makes the CLI run a command there, with the user's key in its
//               environment (a command there can be the folder's own: `npx` prefers
//               its node_modules, git obeys its .git/config)
//   unreadable  hands the CLI settings the bridge cannot read, so what they run is unknown
//   cancelsAsk  lets a shell command there run without the owner's yes
// A key whose members differ is an object of its members. A key or member that is
// not here is one nobody has reviewed, and refused as well (default deny); a test
// fails on any key of the SDK's type that is missing.
const ADMIN_SETTINGS = {
  // Helper commands, run in the working folder.
  apiKeyHelper: 'runs',
  customHeadersHelper: 'runs',
  proxyAuthHelper: 'runs',
  awsCredentialExport: 'runs',
  awsAuthRefresh: 'runs',
  gcpAuthRefresh: 'runs',
  otelHeadersHelper: 'runs',
  fileSuggestion: 'runs',
  processWrapper: 'runs',
  // Hooks and status lines run commands; a plugin brings hooks, MCP and LSP servers;
  // the main thread's agent may start MCP servers and hooks of its own.
  hooks: 'runs',
  statusLine: 'runs',
  subagentStatusLine: 'runs',
  enabledPlugins: 'runs',
  agent: 'runs',
  // A marketplace may name a command that builds a plugin, or a header helper.
  extraKnownMarketplaces: 'runs',
  additionalMarketplaces: 'runs',
  // Settings from a source the bridge cannot read: a program's output, the service
  // (server-managed settings), Windows' policy chain under WSL.
  policyHelper: 'unreadable',
  forceRemoteSettingsRefresh: 'unreadable',
  wslInheritsWindowsSettings: 'unreadable',
  // Every ask of the bridge is dropped: only managed permission rules count.
  allowManagedPermissionRulesOnly: 'cancelsAsk',
  sandbox: {
    autoAllowBashIfSandboxed: 'cancelsAsk',
    ripgrep: 'runs',
    // The sandbox's own programs, started for every sandboxed command.
    bwrapPath: 'runs',
    socatPath: 'runs',
    // What the sandbox allows and denies: it only confines a command that is asked anyway.
    enabled: 'harmless',
    failIfUnavailable: 'harmless',
    allowUnsandboxedCommands: 'harmless',
    network: 'harmless',
    filesystem: 'harmless',
    credentials: 'harmless',
    ignoreViolations: 'harmless',
    enableWeakerNestedSandbox: 'harmless',
    allowNestedUserNamespaces: 'harmless',
    allowNewRepositories: 'harmless',
    enableWeakerNetworkIsolation: 'harmless',
    allowAppleEvents: 'harmless',
    excludedCommands: 'harmless',
    allowManagedExcludedCommandsOnly: 'harmless',
  },
  // The environment of the CLI and of all it starts: see envRuns.
  env: 'runs',

  // Rules: an ask rule outranks an allow rule, and the mode the bridge passes
  // ('default') outranks defaultMode (checked on the pinned CLI).
  permissions: 'harmless',
  // Switches the bridge's flag settings turn on there (the user's hooks and status
  // lines, the inline shell of their skills): managed settings outrank them, so
  // anything but true runs those again (see SWITCHES).
  disableAllHooks: 'runs',
  disableSkillShellExecution: 'runs',
  // Rules that only narrow what runs, or switch something off.
  allowManagedHooksOnly: 'harmless',
  allowedHttpHookUrls: 'harmless',
  httpHookAllowedEnvVars: 'harmless',
  disableCommandPluginSources: 'harmless',
  disableSideloadFlags: 'harmless',
  strictPluginOnlyCustomization: 'harmless',
  strictKnownMarketplaces: 'harmless', // match lists: nothing in them runs
  allowedMarketplaces: 'harmless',
  blockedMarketplaces: 'harmless',
  pluginSuggestionMarketplaces: 'harmless',
  prependPlugins: 'harmless', // the order of plugins enabledPlugins turns on
  appendPlugins: 'harmless',
  pluginConfigs: 'harmless', // options of plugins, which enabledPlugins turns on
  pluginTrustMessage: 'harmless',
  disableAutoMode: 'harmless',
  skipDangerousModePermissionPrompt: 'harmless', // the mode the bridge passes decides
  skipAutoPermissionPrompt: 'harmless',
  useAutoModeDuringPlan: 'harmless',
  autoMode: 'harmless',
  disableWindowsBashCommandSplit: 'harmless',
  // MCP: strictMcpConfig, or managed-mcp.json (read on its own), decides what starts;
  // these only allow, deny or connect to servers over the network.
  enableAllProjectMcpServers: 'harmless',
  enabledMcpjsonServers: 'harmless',
  disabledMcpjsonServers: 'harmless',
  disableClaudeAiConnectors: 'harmless',
  managedMcpServers: 'harmless', // "http" and "sse" only
  allowedMcpServers: 'harmless',
  deniedMcpServers: 'harmless',
  allowManagedMcpServersOnly: 'harmless',
  desktopMcpServersListScope: 'harmless',
  allowAllClaudeAiMcps: 'harmless',
  allowClaudeInChromeWithManagedMcp: 'harmless',
  channelsEnabled: 'harmless',
  allowedChannelPlugins: 'harmless',
  // Sign-in, providers, models and what they cost.
  forceLoginMethod: 'harmless',
  forceLoginGatewayUrl: 'harmless',
  gatewayInternalNetworks: 'harmless',
  forceLoginOrgUUID: 'harmless',
  allowNestedModelAccessUnderForceLogin: 'harmless',
  allowedProviders: 'harmless',
  model: 'harmless',
  fallbackModel: 'harmless',
  availableModels: 'harmless',
  enforceAvailableModels: 'harmless',
  availableModelsMatch: 'harmless',
  deniedModels: 'harmless',
  modelOverrides: 'harmless',
  modelPicker: 'harmless',
  modelPricing: 'harmless',
  modelSettings: 'harmless',
  advisorModel: 'harmless',
  alwaysThinkingEnabled: 'harmless',
  effortLevel: 'harmless',
  lockedEffortLevel: 'harmless',
  maxEffortLevel: 'harmless',
  fastMode: 'harmless',
  fastModePerSessionOptIn: 'harmless',
  promptCacheTtl: 'harmless',
  subagentPromptCacheTtl: 'harmless',
  showThinkingSummaries: 'harmless',
  switchModelsOnFlag: 'harmless',
  autoContinueAtUsageLimit: 'harmless',
  // How policy sources compose; the sources themselves are read (or unreadable) above.
  parentSettingsBehavior: 'harmless',
  managedSourcesBehavior: 'harmless',
  // Versions and updates: the CLI refuses to start or does not update.
  autoUpdatesChannel: 'harmless',
  minimumVersion: 'harmless',
  requiredMinimumVersion: 'harmless',
  requiredMaximumVersion: 'harmless',
  downloadsMirrorUrl: 'harmless',
  // What the model is told, and the session's own files and memory.
  claudeMd: 'harmless',
  claudeMdExcludes: 'harmless',
  companyAnnouncements: 'harmless',
  includeCoAuthoredBy: 'harmless',
  includeGitInstructions: 'harmless',
  attribution: 'harmless',
  attributionProject: 'harmless',
  attributionProjectPolicy: 'harmless',
  outputStyle: 'harmless',
  language: 'harmless',
  skillOverrides: 'harmless',
  disableBundledSkills: 'harmless',
  skillListingMaxDescChars: 'harmless',
  skillListingBudgetFraction: 'harmless',
  syncClaudeAiSkills: 'harmless', // only false is honoured
  syncClaudeAiPlugins: 'harmless',
  respectGitignore: 'harmless',
  cleanupPeriodDays: 'harmless',
  desktopSessionCleanupPeriodDays: 'harmless',
  autoMemoryEnabled: 'harmless',
  autoMemoryDirectory: 'harmless',
  autoDreamEnabled: 'harmless',
  plansDirectory: 'harmless',
  fileCheckpointingEnabled: 'harmless',
  autoCompactEnabled: 'harmless',
  autoCompactWindow: 'harmless',
  precomputeCompactionEnabled: 'harmless',
  idleCompaction: 'harmless',
  bashOutputMaxChars: 'harmless',
  taskOutputMaxChars: 'harmless',
  bashEditDiffEnabled: 'harmless',
  skipWebFetchPreflight: 'harmless',
  todoFeatureEnabled: 'harmless',
  crossSessionInbound: 'harmless', // its "accept" is refused in every folder (policy.js)
  isolatePeerMachines: 'harmless',
  dialogExpiry: 'harmless',
  askUserQuestionTimeout: 'harmless',
  autoUploadSessions: 'harmless',
  // Tools and features a relayed turn is not offered or does not have: workflows,
  // artifacts, feedback, notifications, remote control, agent view, teammates, worktrees.
  disableReplyCheck: 'harmless',
  disableAgentView: 'harmless',
  disableRemoteControl: 'harmless',
  disableWorkflows: 'harmless',
  disableArtifact: 'harmless',
  enableArtifact: 'harmless',
  enableWorkflows: 'harmless',
  workflowSizeGuideline: 'harmless',
  workflowKeywordTriggerEnabled: 'harmless',
  ultracode: 'harmless',
  feedbackDrafts: 'harmless',
  feedbackSurveyRate: 'harmless',
  inputNeededNotifEnabled: 'harmless',
  agentPushNotifEnabled: 'harmless',
  remote: 'harmless',
  remoteControlAtStartup: 'harmless',
  daemonColdStart: 'harmless',
  teammateMode: 'harmless',
  worktree: 'harmless',
  // Claude Desktop's: the CLI runs none of them.
  sshConfigs: 'harmless',
  sshHostCommands: 'harmless',
  // The terminal's own interface, which a relayed turn has none of (the input box's
  // `!` commands, its spell checker, dictation, the look of things).
  defaultShell: 'harmless',
  respondToBashCommands: 'harmless',
  spellcheck: 'harmless',
  voice: 'harmless',
  voiceEnabled: 'harmless',
  $schema: 'harmless',
  viewMode: 'harmless',
  defaultView: 'harmless',
  tui: 'harmless',
  theme: 'harmless',
  editorMode: 'harmless',
  keybindingFlavor: 'harmless',
  vimInsertModeRemaps: 'harmless',
  verbose: 'harmless',
  preferredNotifChannel: 'harmless',
  prUrlTemplate: 'harmless',
  footerLinksRegexes: 'harmless',
  spinnerTipsEnabled: 'harmless',
  spinnerVerbs: 'harmless',
  spinnerTipsOverride: 'harmless',
  syntaxHighlightingDisabled: 'harmless',
  maxProseWidth: 'harmless',
  terminalTitleFromRename: 'harmless',
  promptSuggestionEnabled: 'harmless',
  emojiCompletionEnabled: 'harmless',
  showClearContextOnPlanAccept: 'harmless',
  prefersReducedMotion: 'harmless',
  timeFormat: 'harmless',
  timeZone: 'harmless',
  autoScrollEnabled: 'harmless',
  wheelScrollAccelerationEnabled: 'harmless',
  showTurnDuration: 'harmless',
  showMessageTimestamps: 'harmless',
  terminalProgressBarEnabled: 'harmless',
  disableDeepLinkRegistration: 'harmless',
};

// Variables of the administrator's env that name a program to run or code for one to
// load: the shell the CLI runs commands with or puts in front of them, node's and
// the dynamic loader's preloads, Python's start-up file and the commands git runs.
const ENV_RUNS = /^(CLAUDE_CODE_(SHELL|SHELL_PREFIX|SHELL_LAUNCHER_SCRIPT|PROCESS_WRAPPER|GIT_BASH_PATH|TEAMMATE_COMMAND)|BASH_ENV|ENV|NODE_OPTIONS|LD_PRELOAD|LD_LIBRARY_PATH|PYTHONSTARTUP|PYTHONPATH|GIT_(CONFIG\w*|SSH|SSH_COMMAND|ASKPASS|EXTERNAL_DIFF|EXEC_PATH|TEMPLATE_DIR|EDITOR|PAGER)|SSH_ASKPASS|EDITOR|VISUAL|PAGER)$/;

// The keys of ADMIN_SETTINGS the bridge sets to true in a folder the user has not
// trusted: only true leaves them as the bridge set them.
const SWITCHES = new Set(['disableAllHooks', 'disableSkillShellExecution']);

// Anything but a missing value, null or false: the CLI takes "true" and 1 for true.
const given = (v) => v !== undefined && v !== null && v !== false;
// Something to run: not nothing, not an empty text, list or object.
function holds(v) {
  if (!given(v) || v === '') return false;
  if (Array.isArray(v)) return v.length > 0;
  if (isObject(v)) return Object.keys(v).length > 0;
  return true;
}

// Whether a value of a key (or member) of that kind is one a folder the user has not
// trusted cannot take. A key the table does not have is one nobody has reviewed.
function notTaken(kind, value) {
  if (kind === 'harmless') return false;
  if (kind === 'cancelsAsk' || kind === 'unreadable') return given(value);
  return holds(value);
}

// The first setting of one file that a folder the user has not trusted cannot take:
// { setting, kind } or null. searchPathOutside(PATH) is the PATH without entries
// relative to the folder or inside it.
function settingNotTaken(settings, searchPathOutside) {
  for (const [key, value] of Object.entries(settings)) {
    const kind = Object.hasOwn(ADMIN_SETTINGS, key) ? ADMIN_SETTINGS[key] : 'unknown';
    if (isObject(kind)) {
      if (!isObject(value)) continue;
      for (const [member, inner] of Object.entries(value)) {
        const memberKind = Object.hasOwn(kind, member) ? kind[member] : 'unknown';
        if (notTaken(memberKind, inner)) return { setting: `${key}.${member}`, kind: memberKind };
      }
    } else if (key === 'env') {
      const variable = envRuns(value, searchPathOutside);
      if (variable) return { setting: `env.${variable}`, kind };
    } else if (SWITCHES.has(key)) {
      if (value !== true) return { setting: key, kind };
    } else if (key === 'enabledPlugins') {
      // Only false keeps a plugin off: the CLI loads one that a list of versions names too.
      const on = isObject(value) ? Object.values(value).some((v) => v !== false) : holds(value);
      if (on) return { setting: key, kind };
    } else if (notTaken(kind, value)) {
      return { setting: key, kind };
    }
  }
  return null;
}

// The variable of an env block that makes a program the folder's or runs one, or null.
function envRuns(env, searchPathOutside) {
  if (!isObject(env)) return null;
  for (const [name, value] of Object.entries(env)) {
    if (ENV_RUNS.test(name) && holds(value)) return name;
    // The bridge sets it there; empty, Python imports from the folder it runs in again.
    if (name === 'PYTHONSAFEPATH' && (typeof value !== 'string' || value === '')) return name;
    if (name === 'PATH' && typeof value === 'string' && searchPathOutside(value) !== value) return name;
  }
  return null;
}

// The name of the first MCP server of the administrator's MCP configuration that runs
// a command (`command`, or a helper anywhere in its entry), '' where the file cannot be
// read, or null. Read as the CLI's .mcp.json shape, `mcpServers` of the file; a file
// without it is taken as servers alone.
function adminMcpServerThatRuns(content) {
  if (!isObject(content)) return '';
  const servers = isObject(content.mcpServers) ? content.mcpServers : content;
  for (const [name, server] of Object.entries(servers)) {
    if (runsSomething(server)) return name;
  }
  return null;
}

// Whether a member named `command` or `…Helper`, at any depth, holds something.
const runsSomething = (value) => someMember(value, (key, inner) => (key === 'command' || /helper$/i.test(key)) && holds(inner));

const WHY = {
  runs: (folder) =>
    `which makes Claude Code run a command in ${folder}, a folder you have not trusted, where it can run the ` +
    "folder's own code (git there reads the folder's own configuration, npx prefers its node_modules)",
  unreadable: (folder) =>
    `which gives Claude Code settings the bridge cannot read, so it cannot tell what they run in ${folder}, a folder you have not trusted`,
  unknown: (folder) =>
    `which the bridge has not reviewed, so it cannot tell what it runs in ${folder}, a folder you have not trusted`,
  cancelsAsk: (folder) =>
    `so Claude Code would run shell commands in ${folder}, a folder you have not trusted, without asking you (git ` +
    "there reads the folder's own configuration, which can name commands to run)",
};

// Why a turn in a folder the user has not trusted is refused, given the administrator's
// settings ([{ file, settings }]) and MCP configuration ({ file, content } or null),
// or null. One line: the file, the setting and the way out.
function adminRefusal({ admin, adminMcp, projectDir, searchPathOutside, trustHow }) {
  for (const { file, settings } of admin) {
    const found = settingNotTaken(settings, searchPathOutside);
    if (found) return `${file} sets ${found.setting}, ${WHY[found.kind](projectDir)}. The turn was not started. ${trustHow}`;
  }
  if (adminMcp) {
    const server = adminMcpServerThatRuns(adminMcp.content);
    if (server === '') {
      return `${adminMcp.file} cannot be read, so the bridge cannot tell which MCP servers it starts in ${projectDir}, a folder ` +
        `you have not trusted. The turn was not started. ${trustHow}`;
    }
    if (server !== null) {
      return `${adminMcp.file} starts the MCP server ${server} with a command, which would run in ${projectDir}, a folder ` +
        "you have not trusted, where it can run the folder's own code (npx prefers its node_modules). The turn was not " +
        `started. ${trustHow}`;
    }
  }
  return null;
}

// What an administrator may set that outranks the bridge's flag settings and would
// share one session's text with every other: a task list (the bridge clears
// CLAUDE_CODE_TASK_LIST_ID), the folder's auto memory (the bridge switches it
// off), which the CLI reads into every session of the folder, and skills' inline
// shell lines (the bridge switches them off), which carry a chat's words past its guard.
const SHARED_BETWEEN_SESSIONS = [
  {
    setting: 'env.CLAUDE_CODE_TASK_LIST_ID',
    found: (settings) => isObject(settings.env) && holds(settings.env.CLAUDE_CODE_TASK_LIST_ID),
    what: 'share one task list',
  },
  ...['autoMemoryEnabled', 'autoDreamEnabled'].map((key) => ({
    setting: key,
    found: (settings) => given(settings[key]),
    what: "read and write one memory of each folder, where one chat's words reach the next",
  })),
  {
    // Managed settings outrank the bridge's true.
    setting: 'disableSkillShellExecution',
    found: (settings) => Object.hasOwn(settings, 'disableSkillShellExecution') && settings.disableSkillShellExecution !== true,
    what: "run the inline shell lines of skills, which take a chat's words as their arguments where no guard of the bridge sees them",
  },
];

// Returns the reason no turn starts, in any folder, or null.
function sharedTaskList(admin) {
  for (const { setting, found, what } of SHARED_BETWEEN_SESSIONS) {
    const hit = admin.find(({ settings }) => found(settings));
    if (hit) {
      return (
        `${hit.file} sets ${setting}, so every Claude session of yours, other chats' included, would ${what}. ` +
        'The turn was not started. Ask your administrator to remove that setting.'
      );
    }
  }
  return null;
}

module.exports = { ADMIN_SETTINGS, adminRefusal, sharedTaskList };
