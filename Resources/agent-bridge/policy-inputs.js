// What the folder policy (policy.js) is given: the user's ~/.claude.json and
// ~/.claude/settings.json, the administrator's settings and MCP configuration and
// the plugins installed for the user, each read as the CLI reads it, and this
// process's environment. The policy itself reads none of them.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { errorText, isObject } = require('./common.js');
const { jsonErrorPlace } = require('./json-scan.js');

// The administrator's policy folder, where the CLI reads managed settings.
const ADMIN_FOLDER = '/etc/claude-code';
const ADMIN_SETTINGS = path.join(ADMIN_FOLDER, 'managed-settings.json');
// The administrator's MCP configuration. Where it is, the CLI starts its servers
// alone (never the user's) and refuses strictMcpConfig and servers of ours.
const ADMIN_MCP_CONFIG = path.join(ADMIN_FOLDER, 'managed-mcp.json');

// JSON text as the CLI takes it: a leading byte-order mark is allowed.
function parseJsonText(text) {
  return JSON.parse(text.charCodeAt(0) === 0xfeff ? text.slice(1) : text);
}

function readGlobalConfig() {
  try {
    const config = parseJsonText(fs.readFileSync(path.join(os.homedir(), '.claude.json'), 'utf8'));
    return isObject(config) ? config : null;
  } catch {
    return null;
  }
}

function userSettingsPath() {
  return path.join(os.homedir(), '.claude', 'settings.json');
}

// { file, settings } ({} when there is no file), or { file, error } when the file
// is there and cannot be read as the CLI reads it.
function readUserSettings() {
  const file = userSettingsPath();
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (e) {
    if (e && (e.code === 'ENOENT' || e.code === 'ENOTDIR')) return { file, settings: {} };
    return { file, error: errorText(e) };
  }
  if (text.replace(/^\ufeff/, '').trim() === '') return { file, settings: {} };
  let settings;
  try {
    settings = parseJsonText(text);
  } catch {
    return { file, error: `it is not valid JSON${jsonErrorPlace(text)}` };
  }
  return isObject(settings) ? { file, settings } : { file, error: 'it does not hold a JSON object' };
}

// The administrator's settings, as the CLI reads them: the managed settings file,
// then the drop-in folder beside it (`*.json`, not hidden, in name order). Each is
// { file, settings }; one that cannot be read is left out, as the CLI leaves it.
function adminSettings() {
  const files = [ADMIN_SETTINGS];
  const dropIns = path.join(ADMIN_FOLDER, 'managed-settings.d');
  try {
    for (const name of fs.readdirSync(dropIns).sort()) {
      if (name.endsWith('.json') && !name.startsWith('.')) files.push(path.join(dropIns, name));
    }
  } catch {
    // no drop-in folder
  }
  const out = [];
  for (const file of files) {
    try {
      const settings = parseJsonText(fs.readFileSync(file, 'utf8'));
      if (isObject(settings)) out.push({ file, settings });
    } catch {
      // absent or unreadable: none of its settings are in effect
    }
  }
  return out;
}

// What the administrator's MCP configuration holds, or undefined where it cannot be read.
function adminMcpContent() {
  try {
    return parseJsonText(fs.readFileSync(ADMIN_MCP_CONFIG, 'utf8'));
  } catch {
    return undefined;
  }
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

// The plugins installed for the user: { installed: the ids of
// ~/.claude/plugins/installed_plugins.json, skills: [{ dir, name }] }. Plugins made
// with `claude plugin init` load from ~/.claude/skills without an entry anywhere,
// under the name their manifest gives (name null: the CLI takes the folder's).
function installedPlugins() {
  const out = { installed: [], skills: [] };
  const pluginsDir = path.join(os.homedir(), '.claude', 'plugins');
  try {
    const installed = parseJsonText(fs.readFileSync(path.join(pluginsDir, 'installed_plugins.json'), 'utf8'));
    if (isObject(installed) && isObject(installed.plugins)) out.installed.push(...Object.keys(installed.plugins));
  } catch {
    // none installed
  }
  const skillsDir = path.join(os.homedir(), '.claude', 'skills');
  let entries = [];
  try {
    entries = fs.readdirSync(skillsDir, { withFileTypes: true });
  } catch {
    // none
  }
  for (const e of entries) {
    const manifest = path.join(skillsDir, e.name, '.claude-plugin', 'plugin.json');
    if (fs.existsSync(manifest)) out.skills.push({ dir: e.name, name: manifestName(manifest) });
  }
  return out;
}

// The entry script: the CLI starts it again as the MCP launcher.
const BRIDGE_SCRIPT = path.join(path.dirname(__dirname), 'agent-bridge.js');

// Everything the policy takes, for a turn or a health check in projectDir (null: none).
function policyInputs(projectDir) {
  return {
    projectDir,
    home: os.homedir(),
    env: process.env,
    bridge: { node: process.execPath, script: BRIDGE_SCRIPT },
    config: readGlobalConfig(),
    user: readUserSettings(),
    admin: adminSettings(),
    adminMcp: fs.existsSync(ADMIN_MCP_CONFIG) ? ADMIN_MCP_CONFIG : null,
    adminMcpContent: adminMcpContent(),
    plugins: installedPlugins(),
  };
}

module.exports = { policyInputs };
