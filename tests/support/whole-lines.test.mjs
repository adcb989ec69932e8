// Reading a file that another process is still appending to.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { readJsonLines, readWholeLines } from './whole-lines.mjs';

const cases = [
  { name: 'created, nothing written yet', text: '', lines: [], json: [] },
  { name: 'first line half written', text: '{"kind":"la', lines: [], json: [] },
  { name: 'a whole line and one half written', text: '{"a":1}\n{"b":', lines: ['{"a":1}'], json: [{ a: 1 }] },
  { name: 'whole lines only', text: '{"a":1}\n\n{"b":2}\n', lines: ['{"a":1}', '', '{"b":2}'], json: [{ a: 1 }, { b: 2 }] },
];

for (const c of cases) {
  test(`whole lines: ${c.name}`, () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'whole-lines-'));
    try {
      const file = path.join(dir, 'record.jsonl');
      fs.writeFileSync(file, c.text);
      assert.deepEqual(readWholeLines(file), c.lines);
      assert.deepEqual(readJsonLines(file), c.json);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
}

test('whole lines: no file yet', () => {
  assert.deepEqual(readJsonLines(path.join(os.tmpdir(), 'whole-lines-none', 'record.jsonl')), []);
});
