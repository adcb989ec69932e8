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
// servers from the home folder (agent-bridge/mcp-launch.js).
//
// CommonJS without dependencies; its parts are in agent-bridge/ beside it
// (agent-bridge.md maps them). The SDK is loaded lazily by agent-bridge/sdk.js.
'use strict';

const readline = require('node:readline');

const { isObject, errorText, lineValue } = require('./agent-bridge/common.js');
const { state, reportError, finish, fail, REFUSAL } = require('./agent-bridge/output.js');
const { COMMAND_SETTINGS, TOOLS, MCP_LAUNCH } = require('./agent-bridge/policy.js');
const { sdkCheck } = require('./agent-bridge/sdk.js');
const { startTurn } = require('./agent-bridge/turn.js');
const { healthCheck } = require('./agent-bridge/health-check.js');
const { launchMcpServer } = require('./agent-bridge/mcp-launch.js');

function main() {
  const io = {
    onLine: null,
    onEnd: () => finish(),
    onSignal: () => finish(),
    onFatal: () => finish(),
  };

  io.onLine = (line) => {
    const msg = lineValue(line);
    if (msg === undefined) return;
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
if (require.main !== module) module.exports = { COMMAND_SETTINGS, TOOLS };
else if (process.argv[2] === MCP_LAUNCH) launchMcpServer(process.argv.slice(3));
else main();
