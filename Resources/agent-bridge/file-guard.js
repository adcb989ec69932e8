// The CLI's configuration folder (~/.claude, or $CLAUDE_CONFIG_DIR) is out of a
// turn's file tools unless the owner says yes. It holds every session's
// transcript, task list, team, to-dos, plans, file history and shell state, of
// every chat, bot and terminal session of the user's, and the CLI reads much of
// it unasked (`Glob` of `tasks/` runs in any folder). Default deny: the whole
// folder, not a list of its parts, whatever a newer CLI keeps there. A turn's own
// session needs none of it through a tool: the CLI reads and writes its own
// transcript, tasks, to-dos and history itself.
//
// It is a hook, as the shell guard is, so no setting takes it away: the CLI drops
// the bridge's ask rules under an administrator's allowManagedPermissionRulesOnly,
// and the hooks the bridge passes run under disableAllHooks and allowManagedHooksOnly.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const { isInside, isObject } = require('./common.js');
const { storeFolders } = require('./store-guard.js');

// Every offered tool that takes a path, and the members of its input that name one
// (a test holds this against the input types of the pinned SDK). Glob and Grep
// without a path search the folder the turn runs in.
const PATH_TOOLS = {
  Read: ['file_path'],
  Write: ['file_path'],
  Edit: ['file_path'],
  NotebookEdit: ['notebook_path'],
  Glob: ['path', 'pattern'],
  Grep: ['path'],
};
const SEARCHES_FOLDER = new Set(['Glob', 'Grep']);

// The tools that read what an MCP server serves: each use is the owner's, as a
// call of the server's own tools is.
const MCP_RESOURCE_TOOLS = ['ListMcpResourcesTool', 'ReadMcpResourceTool', 'ReadMcpResourceDirTool'];

const PATTERN = /[*?[{]/;
// The longest path the kernel takes; a longer name opens nothing, and is not followed part by part.
const PATH_MAX = 4096;

class CannotFollow extends Error {}

// The path a name leads to from `cwd`, `~` put in for the home folder, each link
// on the way followed and each `..` taken from where the link led, as the kernel
// does; past the first part that is not there, taken as written.
function followName(name, cwd, home) {
  if (name.length > PATH_MAX) throw new CannotFollow('it is longer than any path the system opens');
  let text = name;
  if (text === '~' || text.startsWith('~/')) text = home + text.slice(1);
  else if (text.startsWith('~')) throw new CannotFollow("it names another user's home folder");
  let at = path.isAbsolute(text) ? '/' : cwd;
  let exists = true;
  for (const part of text.split('/')) {
    if (part === '' || part === '.') continue;
    if (part === '..') {
      at = path.dirname(at);
      continue;
    }
    const next = path.join(at, part);
    if (!exists) {
      at = next;
      continue;
    }
    if (isProcess(next)) throw new CannotFollow(`it names ${next}`);
    try {
      at = fs.realpathSync.native(next);
    } catch {
      exists = false;
      at = next;
    }
  }
  if (isProcess(at)) throw new CannotFollow(`it names ${at}`);
  return at;
}

// A process's own folders and open files (/proc/self/fd/3, /dev/fd/3) are the
// reading program's, which the bridge cannot see from here.
const isProcess = (p) => isInside('/proc', p) || isInside('/dev/fd', p);

// The part of a Glob pattern before its first pattern character, which the search
// starts from; a `..` after a pattern leads out of it.
function patternBase(pattern) {
  const parts = pattern.split('/');
  const first = parts.findIndex((part) => PATTERN.test(part));
  if (first < 0) return pattern;
  if (parts.slice(first).includes('..')) throw new CannotFollow('a pattern in it goes up with ..');
  const base = parts.slice(0, first).join('/');
  return base === '' && pattern.startsWith('/') ? '/' : base;
}

// A name as written and as the CLI takes it: its file tools trim blanks and line
// ends off a path before they open it.
const spellings = (name) => [...new Set([name, name.trim()])];

// Why a use of a file tool could reach the folders, or null where it cannot.
function fileToolReach(toolName, input, { cwd, home, folders }) {
  const fields = PATH_TOOLS[toolName];
  if (!fields) return null;
  const given = isObject(input) ? input : {};
  try {
    const reached = (p) => folders.some((f) => isInside(f, p) || isInside(p, f));
    // [name, the folder it is taken from]; a pattern is taken from the folder searched.
    const names = [];
    if (SEARCHES_FOLDER.has(toolName)) {
      const folder = given.path === undefined || given.path === null || given.path === '' ? '.' : given.path;
      if (typeof folder !== 'string') return 'its path is not a text';
      const froms = spellings(folder).map((f) => followName(f === '' ? '.' : f, cwd, home));
      names.push([folder, cwd]);
      if (toolName === 'Glob') {
        if (typeof given.pattern !== 'string') return 'its pattern is not a text';
        for (const pattern of spellings(given.pattern)) for (const from of froms) names.push([patternBase(pattern), from]);
      }
    } else {
      const name = given[fields[0]];
      if (typeof name !== 'string' || name === '') return `its ${fields[0]} is not a path`;
      names.push([name, cwd]);
    }
    for (const [written, base] of names) {
      for (const name of spellings(written)) {
        if (name === '') continue;
        const as = name === '~' || name.startsWith('~/') ? home + name.slice(1) : name;
        if (reached(path.resolve(base, as)) || reached(followName(name, base, home))) return `${name} leads into ${folders[0]}`;
      }
    }
    return null;
  } catch (e) {
    if (e instanceof CannotFollow) return `${e.message}, which the bridge cannot follow`;
    throw e;
  }
}

const ask = (reason) => ({
  hookSpecificOutput: { hookEventName: 'PreToolUse', permissionDecision: 'ask', permissionDecisionReason: reason },
});

// The PreToolUse hook of every turn for the file tools and the MCP resource tools.
function fileGuardHooks({ projectDir, home, env, note }) {
  const folders = storeFolders(home, env, projectDir);
  const guard = async (input) => {
    const toolName = isObject(input) ? input.tool_name : undefined;
    if (MCP_RESOURCE_TOOLS.includes(toolName)) return ask("What an MCP server serves is put to the owner, as a call of the server's tools is.");
    if (!Object.hasOwn(PATH_TOOLS, toolName)) return {};
    // The folder the turn's relative names are taken from, as the CLI takes them.
    const cwd = typeof input.cwd === 'string' && path.isAbsolute(input.cwd) ? input.cwd : projectDir;
    const why = fileToolReach(toolName, input.tool_input, { cwd, home, folders });
    if (!why) return {};
    note(`a use of ${toolName} is put to you: ${why}.`);
    return ask(`This use of ${toolName} could reach Claude Code's own folder, with every session's transcripts and tasks (${why}).`);
  };
  // A guard that fails blocks the tool.
  return { PreToolUse: [{ matcher: [...Object.keys(PATH_TOOLS), ...MCP_RESOURCE_TOOLS].join('|'), hooks: [guard], onFailure: 'block' }] };
}

module.exports = { PATH_TOOLS, MCP_RESOURCE_TOOLS, fileToolReach, fileGuardHooks };
