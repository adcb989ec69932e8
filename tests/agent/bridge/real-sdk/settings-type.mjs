// The reading of the `Settings` type in the pinned SDK's sdk.d.ts, which the tables
// of the bridge's settings are held against.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { sdkDir } from './harness.mjs';

export const SDK_DIR = path.join(sdkDir, 'node_modules', '@anthropic-ai', 'claude-agent-sdk');

/** The text of the installed SDK's sdk.d.ts. */
export const sdkTypes = () => fs.readFileSync(path.join(SDK_DIR, 'sdk.d.ts'), 'utf8');

const MEMBER = /^ {4}(?:'([^']+)'|"([^"]+)"|([\w$]+))\??:/;

/** The members of `export declare interface Settings`, each with its doc comment and its whole declaration. */
export function settingsMembers(dts) {
  const start = dts.indexOf('export declare interface Settings {');
  assert.ok(start >= 0, 'the SDK declares its Settings type');
  const lines = dts.slice(start).split(/\r?\n/);
  const members = [];
  let doc = [];
  let inDoc = false;
  let current = null;
  for (const line of lines.slice(1)) {
    if (line === '}') break;
    // Members of the interface sit at four spaces; deeper lines belong to the one before.
    const member = MEMBER.exec(line);
    if (/^ {4}\/\*\*/.test(line)) {
      inDoc = true;
      doc = [line];
      current = null;
      if (line.includes('*/')) inDoc = false;
    } else if (inDoc) {
      doc.push(line);
      if (line.includes('*/')) inDoc = false;
    } else if (member) {
      current = { key: member[1] || member[2] || member[3], doc: doc.join('\n'), body: [line] };
      members.push(current);
      doc = [];
    } else if (current) {
      current.body.push(line);
    }
  }
  return members;
}

/** The names of a member's own members (one level down, at eight spaces). */
export function innerKeys(member) {
  return member.body.slice(1).map((line) => /^ {8}([\w$]+)\??:/.exec(line)).filter(Boolean).map((m) => m[1]);
}
