// The administrator's settings in a folder the user has not trusted: default deny,
// as for the user's settings and the tools. Managed settings outrank everything the
// bridge passes, and the CLI drops the policy the bridge hands it where the
// administrator has a file of their own, so what they run cannot be moved to the
// home folder or switched off: a turn there is refused instead, with one line that
// names the setting and the file. A folder the user trusted runs them as the CLI does.
'use strict';

const { isObject, someMember } = require('./common.js');
const { SETTINGS_KEYS: ADMIN_SETTINGS, envRuns, given, holds } = require('./settings-keys.js');


// The keys of ADMIN_SETTINGS the bridge sets to true in a folder the user has not
// trusted: only true leaves them as the bridge set them.
const SWITCHES = new Set(['disableAllHooks', 'disableSkillShellExecution']);

// Whether a value of a key (or member) of that kind is one a folder the user has not
// trusted cannot take. A key the table does not have is one nobody has reviewed.
function notTaken(kind, value) {
  // What lets one chat's words reach another is refused in every folder (sharedBetweenChats).
  if (kind === 'harmless' || kind === 'crossesChats') return false;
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
  // The CLI takes settings from there that can set any of these.
  ...['policyHelper', 'forceRemoteSettingsRefresh', 'wslInheritsWindowsSettings'].map((key) => ({
    setting: key,
    found: (settings) => given(settings[key]),
    what: "take settings from a source the bridge cannot read, which can share one chat's words with the next",
  })),
  {
    // Whether the shell guard's ask outranks it cannot be shown without a sandbox. A
    // folder the user has not trusted refuses it for its own ask rule (adminRefusal).
    setting: 'sandbox.autoAllowBashIfSandboxed',
    trustedOnly: true,
    found: (settings) => isObject(settings.sandbox) && given(settings.sandbox.autoAllowBashIfSandboxed),
    what: "run a sandboxed shell command without asking you, and the sandbox lets it read every chat's transcript",
  },
  {
    // Managed settings outrank the bridge's true.
    setting: 'disableSkillShellExecution',
    found: (settings) => Object.hasOwn(settings, 'disableSkillShellExecution') && settings.disableSkillShellExecution !== true,
    what: "run the inline shell lines of skills, which take a chat's words as their arguments where no guard of the bridge sees them",
  },
];

// Returns the reason no turn starts, in any folder, or null.
function sharedBetweenChats(admin, { trusted }) {
  for (const { setting, found, what, trustedOnly } of SHARED_BETWEEN_SESSIONS) {
    if (trustedOnly && !trusted) continue;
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

module.exports = { ADMIN_SETTINGS, SHARED_BETWEEN_SESSIONS, adminRefusal, sharedBetweenChats };
