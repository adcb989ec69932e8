// The bridge's table of the administrator's settings, held against the settings type
// of the SDK version Resources/package.json pins: every key of that type, and every
// member of a key the table takes member by member, is classified as harmless in a
// folder the user has not trusted or as one that runs a command there or cancels an
// ask. A key a new SDK brings fails here until someone has read what it does.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { describe, test } from 'node:test';

import { repoRoot } from '../fixtures/harness.mjs';
import { sdkMissing } from './harness.mjs';
import { innerKeys, sdkTypes, settingsMembers } from './settings-type.mjs';

const skip = sdkMissing() || false;
const { ADMIN_SETTINGS } = createRequire(import.meta.url)(path.join(repoRoot, 'Resources', 'agent-bridge', 'admin-settings.js'));
const KINDS = ['harmless', 'runs', 'unreadable', 'cancelsAsk', 'crossesChats'];
const byMember = (kind) => kind !== null && typeof kind === 'object';

/** The keys (and `key.member`s) of a settings type that the table does not classify. */
function unclassified(dts, table) {
  const out = [];
  for (const member of settingsMembers(dts)) {
    const kind = Object.hasOwn(table, member.key) ? table[member.key] : undefined;
    if (byMember(kind)) {
      for (const inner of innerKeys(member)) if (!KINDS.includes(kind[inner])) out.push(`${member.key}.${inner}`);
    } else if (!KINDS.includes(kind)) {
      out.push(member.key);
    }
  }
  return out;
}

function assertEveryKeyClassified(dts) {
  const left = unclassified(dts, ADMIN_SETTINGS);
  assert.deepEqual(left, [], `keys of the settings type the administrator's table does not classify: ${left.join(', ')}`);
}

// A copy of the type with one more key, or one more member of the sandbox, as the next SDK could have it.
// (The type's file may end its lines in CR LF: the added lines end as the one before.)
const withKey = (dts) =>
  dts.replace(/^(export declare interface Settings \{(\r?\n))/m, (line, _, eol) =>
    [line.slice(0, -eol.length), '    /**', '     * Command run after every turn.', '     */', '    afterTurnCommand?: string;', ''].join(eol));
const withSandboxMember = (dts) =>
  dts.replace(/^( {4}sandbox\?: \{(\r?\n))/m, (line, _, eol) =>
    [line.slice(0, -eol.length), '        /** Program that wraps every sandboxed command. */', '        wrapper?: string;', ''].join(eol));

describe("the administrator's settings of the pinned SDK", { skip }, () => {
  const dts = skip ? '' : sdkTypes();

  test('every key of the settings type is classified, and every member of the keys classified member by member', () => {
    assertEveryKeyClassified(dts);
  });

  const copies = [
    { name: 'one key added', copy: withKey, left: ['afterTurnCommand'] },
    { name: 'one member of the sandbox added', copy: withSandboxMember, left: ['sandbox.wrapper'] },
  ];
  for (const c of copies) {
    test(`a copy of the type with ${c.name}: the check fails, naming it`, () => {
      const copy = c.copy(dts);
      assert.notEqual(copy, dts, 'the copy differs');
      assert.deepEqual(unclassified(copy, ADMIN_SETTINGS), c.left);
      assert.throws(() => assertEveryKeyClassified(copy), new RegExp(`does not classify: ${c.left[0].replace('.', '\\.')}$`, 'm'));
    });
  }

  // A key or member that left the type would let a later one of its name in unread.
  test('the table names only keys and members the type has', () => {
    const members = settingsMembers(dts);
    const keys = new Set(members.map((m) => m.key));
    assert.deepEqual(Object.keys(ADMIN_SETTINGS).filter((key) => !keys.has(key)), []);
    for (const m of members.filter((member) => byMember(ADMIN_SETTINGS[member.key]))) {
      const inner = new Set(innerKeys(m));
      assert.deepEqual(Object.keys(ADMIN_SETTINGS[m.key]).filter((key) => !inner.has(key)), [], m.key);
    }
  });
});
