// The bridge's table of the user's settings that run a command, held against the
// settings type of the SDK version Resources/package.json pins: a key that type
// describes as running a command, and that the bridge neither runs from home nor
// switches off nor knows the CLI never runs from the folder, fails here, so a
// new CLI cannot open a way into a folder the user has not trusted unseen.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { describe, test } from 'node:test';

import { repoRoot } from '../fixtures/harness.mjs';
import { pinnedVersion, sdkMissing } from './harness.mjs';
import { SDK_DIR, sdkTypes, settingsMembers } from './settings-type.mjs';

const skip = sdkMissing() || false;

// What the type says of a key that makes the CLI run a program: a member named
// `command`, `argv` or `…Helper` anywhere in it, a key named for a helper or a
// wrapper, or its description or a member's calling it a command, a script, a
// program, a binary or an executable, a path to one, or a thing run on the machine.
const RUNS = /\b(shell command|command that|command to|script that|executable|argv prefix|runs `?command`?|programs?|binar(?:y|ies)|path to|runs? on)\b/i;
function runsCommand(m) {
  if (/Helper$|Wrapper$/.test(m.key)) return true;
  if (/(?:^|[\s{;,])(command|argv|\w+Helper)\??:/m.test(m.body.join('\n'))) return true;
  return RUNS.test(m.doc) || RUNS.test(m.body.join('\n'));
}

// Keys of today's type whose words match and that run nothing, each with why. A key
// is here by name: a new one with such words fails until it is handled or listed.
const HARMLESS = {
  permissions: 'tool rules and folders; "the program that starts Claude Code" is the app, and the rules name commands, running none',
  wslInheritsWindowsSettings: 'a switch; "Program Files" is the Windows folder its file lies in',
  managedMcpServers: 'managed settings only, and only "http" and "sse" servers: "nothing that names a program to run"',
  worktree: 'folders and a git ref; "run on this machine" are Claude Desktop\'s SSH sessions',
  allowNestedModelAccessUnderForceLogin: 'a switch for runner hosts; "any program on the machine" is a warning',
  spinnerTipsOverride: 'a "path to" a JSON file of tips, read, never run',
  sshConfigs: 'a "Path to" an SSH identity file, in Claude Desktop\'s SSH connections',
};

/** The keys the type describes as running a command that the bridge neither handles nor knows harmless. */
function unhandled(members, table) {
  return members.filter(runsCommand).map((m) => m.key).filter((key) => !(key in table) && !(key in HARMLESS));
}

describe('the settings of the pinned SDK that run a command', { skip }, () => {
  const dts = skip ? '' : sdkTypes();
  const members = skip ? [] : settingsMembers(dts);
  const { COMMAND_SETTINGS } = createRequire(import.meta.url)(path.join(repoRoot, 'Resources', 'agent-bridge.js'));

  test('the installed SDK is the pinned one', () => {
    const installed = JSON.parse(fs.readFileSync(path.join(SDK_DIR, 'package.json'), 'utf8')).version;
    assert.equal(installed, pinnedVersion);
  });

  test('the reading finds the ones known to run a command', () => {
    const found = members.filter(runsCommand).map((m) => m.key);
    for (const key of ['apiKeyHelper', 'proxyAuthHelper', 'fileSuggestion', 'statusLine', 'hooks', 'awsAuthRefresh']) {
      assert.ok(found.includes(key), `${key} is among ${found.join(', ')}`);
    }
  });

  test('every one is run from home, switched off, or known never to run from the folder', () => {
    const left = unhandled(members, COMMAND_SETTINGS);
    assert.deepEqual(left, [], `settings that run a command the bridge does not handle: ${left.join(', ')}`);
  });

  // A listed key that no longer matches, or is gone, would let a later one of its name in unseen.
  test('each key known harmless is in the type, matches, and is not in the table', () => {
    const flagged = new Set(members.filter(runsCommand).map((m) => m.key));
    assert.deepEqual(Object.keys(HARMLESS).filter((key) => !flagged.has(key) || key in COMMAND_SETTINGS), []);
  });

  test('the table names only keys the settings type has', () => {
    const keys = new Set(members.map((m) => m.key));
    assert.deepEqual(Object.keys(COMMAND_SETTINGS).filter((key) => !keys.has(key)), []);
    assert.deepEqual([...new Set(Object.values(COMMAND_SETTINGS))].filter((how) => !['fromHome', 'pathOnly', 'off', 'cliHome', 'notUser'].includes(how)), []);
  });
});

// The reading itself, on a type the next SDK could have.
describe('the reading of a settings type', () => {
  const dts = `export declare interface Settings {
    /**
     * Path to the formatter Claude Code starts after each edit.
     */
    formatterPath?: string;
    /**
     * The program that renders diagrams in replies.
     */
    diagramRenderer?: string;
    /** A binary to use in place of the bundled git. */
    gitOverride?: string;
    /**
     * Checks run on every file Claude Code writes.
     */
    writeChecks?: string[];
    lint?: {
        /** Split as given, no shell. */
        argv?: string[];
    };
    preview?: { argv: string[] };
    /**
     * Theme of the terminal interface.
     */
    theme?: 'dark' | 'light';
    /**
     * Folders Claude Code may read.
     */
    additionalDirectories?: string[];
}
`;
  test('flags keys described as a program, a binary, a path to one, run on something, or holding an argv', () => {
    const members = settingsMembers(dts);
    assert.deepEqual(members.map((m) => m.key), ['formatterPath', 'diagramRenderer', 'gitOverride', 'writeChecks', 'lint', 'preview', 'theme', 'additionalDirectories']);
    assert.deepEqual(unhandled(members, {}), ['formatterPath', 'diagramRenderer', 'gitOverride', 'writeChecks', 'lint', 'preview']);
  });
});
