// The MCP launcher: `node agent-bridge.js --mcp-launch <folder> <command> [args...]`,
// which the CLI runs for each of the user's stdio MCP servers in a folder the user
// has not trusted (policy.js writes that command line). It starts the server from
// the home folder, with a PATH that leads nowhere into the folder.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');

const { errorText, isDirectory } = require('./common.js');
const { searchPathOutside } = require('./policy.js');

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

module.exports = { launchMcpServer };
