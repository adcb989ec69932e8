// One classification of the agent CLI's settings, read by the table of the user's
// settings (policy.js) and by that of the administrator's (admin-settings.js): what
// each key of the pinned SDK's `Settings` type does in a folder the user has not
// trusted, and how the protections between chats hold against it in every folder.
'use strict';

const { isObject } = require('./common.js');

// Every key of the pinned SDK's `Settings` type, and what it does in a folder the
// user has not trusted, set by the administrator or the user:
//   harmless    runs nothing there and leaves every ask standing
//   runs        makes the CLI run a command there, with the user's key in its
//               environment (a command there can be the folder's own: `npx` prefers
//               its node_modules, git obeys its .git/config)
//   unreadable  hands the CLI settings the bridge cannot read, so what they run is unknown
//   cancelsAsk  lets a shell command there run without the owner's yes
//   crossesChats  lets one chat's words reach another, in any folder (GUARDS)
// A key whose members differ is an object of its members. A key or member that is
// not here is one nobody has reviewed, and refused as well (default deny); a test
// fails on any key of the SDK's type that is missing.
const SETTINGS_KEYS = {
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
  // (server-managed settings), Windows' policy chain under WSL. The CLI takes these
  // keys from the administrator's settings alone.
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
  autoMemoryEnabled: 'crossesChats', // the folder's memory, which every session reads
  autoMemoryDirectory: 'harmless',
  autoDreamEnabled: 'crossesChats',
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
  crossSessionInbound: 'crossesChats', // its "accept" lets another session's requests in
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

// Variables of an env block that name a program to run or code for one to
// load: the shell the CLI runs commands with or puts in front of them, node's and
// the dynamic loader's preloads, Python's start-up file and the commands git runs.
const ENV_RUNS = /^(CLAUDE_CODE_(SHELL|SHELL_PREFIX|SHELL_LAUNCHER_SCRIPT|PROCESS_WRAPPER|GIT_BASH_PATH|TEAMMATE_COMMAND)|BASH_ENV|ENV|NODE_OPTIONS|LD_PRELOAD|LD_LIBRARY_PATH|PYTHONSTARTUP|PYTHONPATH|GIT_(CONFIG\w*|SSH|SSH_COMMAND|ASKPASS|EXTERNAL_DIFF|EXEC_PATH|TEMPLATE_DIR|EDITOR|PAGER)|SSH_ASKPASS|EDITOR|VISUAL|PAGER)$/;

// Anything but a missing value, null or false: the CLI takes "true" and 1 for true.
const given = (v) => v !== undefined && v !== null && v !== false;
// Something to run: not nothing, not an empty text, list or object.
function holds(v) {
  if (!given(v) || v === '') return false;
  if (Array.isArray(v)) return v.length > 0;
  if (isObject(v)) return Object.keys(v).length > 0;
  return true;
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

// How the protections between chats (the bridge's guards of the CLI's own folder,
// the MCP resource asks, no peer messages, no shared memory or task list, no skill
// shell) hold against each key the table does not count as harmless, in every
// folder, a trusted one too, whoever set it:
//   hooks     the guards are hooks of the bridge's, which the key does not switch off
//             and whose ask no rule or other hook outranks (checked on the pinned CLI)
//   runsOnly  runs a command (in a trusted folder, code the user trusted) and takes
//             no protection away
//   refused   the bridge's flag settings set it, which outrank the user's; an
//             administrator's other value, or one from a source the bridge cannot
//             read, keeps every turn from starting (admin-settings.js)
// A key of another kind that is not here fails a test.
const GUARDS = {
  apiKeyHelper: 'runsOnly',
  customHeadersHelper: 'runsOnly',
  proxyAuthHelper: 'runsOnly',
  awsCredentialExport: 'runsOnly',
  awsAuthRefresh: 'runsOnly',
  gcpAuthRefresh: 'runsOnly',
  otelHeadersHelper: 'runsOnly',
  fileSuggestion: 'runsOnly',
  processWrapper: 'runsOnly',
  statusLine: 'runsOnly',
  subagentStatusLine: 'runsOnly',
  agent: 'runsOnly',
  extraKnownMarketplaces: 'runsOnly',
  additionalMarketplaces: 'runsOnly',
  // A hook that allows a tool does not outrank the guards' ask; a plugin brings hooks.
  hooks: 'hooks',
  enabledPlugins: 'hooks',
  disableAllHooks: 'hooks',
  allowManagedPermissionRulesOnly: 'hooks',
  // The task list every session would share (CLAUDE_CODE_TASK_LIST_ID).
  env: 'refused',
  disableSkillShellExecution: 'refused',
  crossSessionInbound: 'refused',
  autoMemoryEnabled: 'refused',
  autoDreamEnabled: 'refused',
  policyHelper: 'refused',
  forceRemoteSettingsRefresh: 'refused',
  wslInheritsWindowsSettings: 'refused',
  sandbox: {
    ripgrep: 'runsOnly',
    bwrapPath: 'runsOnly',
    socatPath: 'runsOnly',
    // A sandboxed command approved unasked: whether the shell guard's ask outranks
    // it cannot be shown here (no sandbox), so it is not taken.
    autoAllowBashIfSandboxed: 'refused',
  },
};

module.exports = { SETTINGS_KEYS, GUARDS, ENV_RUNS, envRuns, given, holds };
