// The bridge offers a relayed turn only the built-in tools its table names. Every
// tool the pinned SDK knows of must be in the table, offered or withheld with a
// reason: a newer CLI's tool stays withheld until someone has read what it does.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { describe, test } from 'node:test';

import { repoRoot } from '../fixtures/harness.mjs';
import { sdkDir, sdkMissing } from './harness.mjs';

const skip = sdkMissing() || false;
const { TOOLS } = createRequire(import.meta.url)(path.join(repoRoot, 'Resources', 'agent-bridge.js'));
const { PATH_TOOLS } = createRequire(import.meta.url)(path.join(repoRoot, 'Resources', 'agent-bridge', 'file-guard.js'));

// The input type in the pinned SDK's sdk-tools.d.ts of each offered tool, or null
// where the file declares none (their inputs name no path).
const INPUT_OF = {
  Agent: 'AgentInput', Bash: 'BashInput', Edit: 'FileEditInput', Write: 'FileWriteInput', NotebookEdit: 'NotebookEditInput',
  Read: 'FileReadInput', Glob: 'GlobInput', Grep: 'GrepInput', WebFetch: 'WebFetchInput', WebSearch: 'WebSearchInput',
  TodoWrite: 'TodoWriteInput', TaskCreate: 'TaskCreateInput', TaskGet: 'TaskGetInput', TaskList: 'TaskListInput',
  TaskUpdate: 'TaskUpdateInput', Skill: null, ToolSearch: null, ListMcpResourcesTool: 'ListMcpResourcesInput',
  ReadMcpResourceTool: 'ReadMcpResourceInput', ReadMcpResourceDirTool: 'ReadMcpResourceDirInput', WaitForMcpServers: null,
};
// A member that names a place in the file system, by its name.
const NAMES_A_PATH = /path|file|dir|folder|cwd|root/i;

/** The top-level members of each `export interface …Input` of the text. */
function inputMembers(dts) {
  const out = {};
  for (const m of dts.matchAll(/^export interface (\w+Input) \{\}$/gm)) out[m[1]] = [];
  for (const m of dts.matchAll(/^export interface (\w+Input) \{\n([\s\S]*?)^\}/gm)) {
    out[m[1]] = [...m[2].matchAll(/^ {2}(?:'([^']+)'|"([^"]+)"|(\w+))\??:/gm)].map((x) => x[1] || x[2] || x[3]);
  }
  return out;
}

describe("the bridge's tool table", { skip }, () => {
  test("classifies every tool of the pinned SDK's BUILTIN_TOOL_NAMES, each with a reason", async () => {
    const sdk = await import(path.join(sdkDir, 'node_modules', '@anthropic-ai', 'claude-agent-sdk', 'sdk.mjs'));
    const offered = Object.keys(TOOLS.offered);
    const withheld = Object.keys(TOOLS.withheld);
    assert.deepEqual(offered.filter((n) => withheld.includes(n)), [], 'no tool both offered and withheld');
    const unclassified = sdk.BUILTIN_TOOL_NAMES.filter((n) => !offered.includes(n) && !withheld.includes(n));
    assert.deepEqual(unclassified, [], 'read what each does, then offer or withhold it in TOOLS');
    for (const [name, why] of [...Object.entries(TOOLS.offered), ...Object.entries(TOOLS.withheld)]) {
      assert.ok(typeof why === 'string' && why.length > 10, `${name} has its reason`);
    }
    // A former name reaches the tool it names: the one the table classifies.
    for (const [former, current] of Object.entries(sdk.LEGACY_TOOL_NAME_ALIASES)) {
      assert.ok(offered.includes(current) || withheld.includes(current), `${former} → ${current} is classified`);
    }
  });

  // The file guard asks for every member of an offered tool that names a path.
  test("every member of an offered tool's input that names a path is one the file guard reads", () => {
    const dts = fs.readFileSync(path.join(sdkDir, 'node_modules', '@anthropic-ai', 'claude-agent-sdk', 'sdk-tools.d.ts'), 'utf8');
    const inputs = inputMembers(dts);
    assert.deepEqual(Object.keys(TOOLS.offered).filter((n) => !Object.hasOwn(INPUT_OF, n)), [], 'each offered tool has its input type here');
    const unguarded = [];
    for (const [tool, input] of Object.entries(INPUT_OF)) {
      if (input === null) {
        assert.ok(!Object.hasOwn(inputs, `${tool}Input`), `${tool} has no input type`);
        continue;
      }
      assert.ok(Object.hasOwn(inputs, input), `${input} is declared`);
      for (const member of inputs[input].filter((name) => NAMES_A_PATH.test(name))) {
        if (!(PATH_TOOLS[tool] || []).includes(member)) unguarded.push(`${tool}.${member}`);
      }
    }
    assert.deepEqual(unguarded, []);
    // The check itself finds such a member.
    const copy = dts.replace(/^export interface WebFetchInput \{\n/m, (line) => `${line}  save_path?: string;\n`);
    assert.deepEqual(inputMembers(copy).WebFetchInput.filter((name) => NAMES_A_PATH.test(name)), ['save_path']);
  });

  test('withholds every tool that reaches another session, machine or the user, or outlives the turn', () => {
    const mustWithhold = ['ListAgents', 'SendMessage', 'SendUserMessage', 'SendUserFile', 'PushNotification', 'RemoteTrigger',
      'Projects', 'ScheduleWakeup', 'CronCreate', 'CronDelete', 'CronList', 'Monitor', 'Workflow', 'AskUserQuestion'];
    assert.deepEqual(mustWithhold.filter((n) => !Object.hasOwn(TOOLS.withheld, n)), []);
  });
});
