// Over the real SDK and CLI: git obeys the repository's own configuration, and
// `core.fsmonitor`, a `filter.<x>.clean/smudge` and a `diff.<x>.textconv` are each
// a command it runs. The CLI counts `git status`, `git diff`, `git log -p` and
// `git show` as read-only and runs them unasked; in a folder the user has not
// trusted every shell command goes to the owner first.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { administeredWrap, cleanUpAfterEachTest, makeRealLayout, noMountNamespace, plantGitConfig, runRealTurn, sdkMissing, shownText, startTestApi } from './harness.mjs';

const skip = sdkMissing() || false;
let api;
let layout;
cleanUpAfterEachTest();

const GIT_COMMANDS = ['git status', 'git diff', 'git log -p -1', 'git show'];

// The repository's own configuration runs `.git/mark <kind>` (plantGitConfig).
function plantedRepository({ trusted }) {
  const l = plantGitConfig(makeRealLayout({ api, trusted }));
  // The user's own allow rules do not open the door either.
  const settings = path.join(l.home, '.claude', 'settings.json');
  const user = JSON.parse(fs.readFileSync(settings, 'utf8'));
  fs.writeFileSync(settings, JSON.stringify({ ...user, permissions: { allow: ['Bash(git status:*)', 'Bash(git diff:*)'] } }));
  return l;
}

const replies = () => [
  ...GIT_COMMANDS.map((command) => ({ tool: { name: 'Bash', input: { command, description: 'Look at the changes' } } })),
  { text: 'Done.' },
];

describe("a repository's own git configuration", { skip }, () => {
  test('untrusted folder: every git command reaches the owner, and with Deny none of its commands runs', async () => {
    api = await startTestApi({ replies: replies() });
    layout = plantedRepository({ trusted: false });
    const deny = { allow: false, message: 'User denied this action' };
    const { exit, lines, bridge } = await runRealTurn(layout, { start: { prompt: 'what did I change?' }, answers: GIT_COMMANDS.map(() => deny) });
    assert.deepEqual(exit, { code: 0, signal: null });
    const asked = lines.filter((l) => l.type === 'permission_request').map((l) => JSON.parse(l.input).command);
    assert.deepEqual(asked, GIT_COMMANDS, bridge.stderr);
    assert.equal(shownText(lines), 'Done.', bridge.stderr);
    assert.deepEqual(layout.markers(), [], bridge.stderr);
    assert.match(bridge.stderr, /git there reads this folder's own configuration/);
  });

  // Trusting a folder trusts its code: the CLI runs these as it always did.
  test('trusted folder: the same commands run unasked, as before', async () => {
    api = await startTestApi({ replies: replies() });
    layout = plantedRepository({ trusted: true });
    const { exit, lines, bridge } = await runRealTurn(layout, { start: { prompt: 'what did I change?' } });
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.deepEqual(lines.filter((l) => l.type === 'permission_request'), [], bridge.stderr);
    assert.equal(shownText(lines), 'Done.', bridge.stderr);
    // The planted configuration is live: git ran each of its commands (smudge only sometimes).
    const ran = layout.markers();
    for (const kind of ['clean', 'fsmonitor', 'textconv']) assert.ok(ran.includes(kind), `${kind} ran: ${ran}`);
  });
});

// Administrator settings outrank the bridge's ask rule. Two of them would let the
// CLI run these commands unasked: there the turn is refused, saying which and where.
describe("a repository's own git configuration, with an administrator's settings", { skip: skip || noMountNamespace }, () => {
  const cases = [
    {
      name: 'only managed permission rules count',
      files: { 'managed-settings.json': { allowManagedPermissionRulesOnly: true } },
      refused: /^\/etc\/claude-code\/managed-settings\.json sets allowManagedPermissionRulesOnly, so Claude Code would run shell commands in .*, a folder you have not trusted, without asking you/,
    },
    {
      name: 'a sandbox that approves sandboxed commands, in a drop-in file',
      files: { 'managed-settings.d/50-sandbox.json': { sandbox: { enabled: true, autoAllowBashIfSandboxed: true } } },
      refused: /^\/etc\/claude-code\/managed-settings\.d\/50-sandbox\.json sets sandbox\.autoAllowBashIfSandboxed, so Claude Code would run shell commands/,
    },
    // The CLI takes more than a JSON true: only a missing value or false keeps the rule.
    {
      name: 'only managed permission rules count, as the text "true", with a managed allow rule',
      files: { 'managed-settings.json': { allowManagedPermissionRulesOnly: 'true', permissions: { allow: ['Bash'] } } },
      refused: /^\/etc\/claude-code\/managed-settings\.json sets allowManagedPermissionRulesOnly, so/,
    },
    {
      name: 'a sandbox that approves sandboxed commands, as the text "true"',
      files: { 'managed-settings.json': { sandbox: { enabled: true, autoAllowBashIfSandboxed: 'true' } } },
      refused: /^\/etc\/claude-code\/managed-settings\.json sets sandbox\.autoAllowBashIfSandboxed, so/,
    },
    {
      name: 'managed allow rules alone: every command is still asked',
      files: { 'managed-settings.json': { permissions: { allow: ['Bash(git status:*)', 'Bash(git diff:*)', 'Bash(git log:*)', 'Bash(git show:*)'] } } },
      refused: null,
    },
  ];
  for (const c of cases) {
    test(`untrusted folder, ${c.name}`, async () => {
      api = await startTestApi({ replies: replies() });
      layout = plantedRepository({ trusted: false });
      const deny = { allow: false, message: 'User denied this action' };
      const wrap = administeredWrap(layout, c.files);
      const { exit, lines, bridge } = await runRealTurn(layout, { start: { prompt: 'what did I change?' }, answers: GIT_COMMANDS.map(() => deny), wrap });
      assert.deepEqual(exit, { code: 0, signal: null });
      assert.deepEqual(layout.markers(), [], bridge.stderr);
      if (c.refused) {
        assert.equal(lines.length, 1, JSON.stringify(lines));
        assert.equal(lines[0].type, 'error');
        assert.equal(lines[0].refusal, true);
        assert.match(lines[0].message, c.refused);
        assert.match(lines[0].message, /To trust it, run `claude` in that folder once and accept the trust question\.$/);
        assert.deepEqual(api.mainRequests(), [], 'the model was never asked');
        return;
      }
      const asked = lines.filter((l) => l.type === 'permission_request').map((l) => JSON.parse(l.input).command);
      assert.deepEqual(asked, GIT_COMMANDS, bridge.stderr);
      assert.equal(shownText(lines), 'Done.', bridge.stderr);
    });
  }
});
