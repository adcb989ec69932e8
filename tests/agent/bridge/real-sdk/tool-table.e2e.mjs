// The bridge offers a relayed turn only the built-in tools its table names. Every
// tool the pinned SDK knows of must be in the table, offered or withheld with a
// reason: a newer CLI's tool stays withheld until someone has read what it does.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { describe, test } from 'node:test';

import { repoRoot } from '../fixtures/harness.mjs';
import { sdkDir, sdkMissing } from './harness.mjs';

const skip = sdkMissing() || false;
const { TOOLS } = createRequire(import.meta.url)(path.join(repoRoot, 'Resources', 'agent-bridge.js'));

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

  test('withholds every tool that reaches another session, machine or the user, or outlives the turn', () => {
    const mustWithhold = ['ListAgents', 'SendMessage', 'SendUserMessage', 'SendUserFile', 'PushNotification', 'RemoteTrigger',
      'Projects', 'ScheduleWakeup', 'CronCreate', 'CronDelete', 'CronList', 'Monitor', 'Workflow', 'AskUserQuestion'];
    assert.deepEqual(mustWithhold.filter((n) => !Object.hasOwn(TOOLS.withheld, n)), []);
  });
});
