// A file another process appends to, read as the lines it has finished writing:
// what follows the last line feed is a line still being written and is left out
// (an append may be seen half done, or its file seen created but still empty).
import fs from 'node:fs';

/** The finished lines of `file`, without their line feeds; [] when it does not exist. */
export function readWholeLines(file) {
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (error) {
    if (error.code === 'ENOENT') return [];
    throw error;
  }
  const lines = text.slice(0, text.lastIndexOf('\n') + 1).split('\n');
  lines.pop();
  return lines;
}

/** The finished lines of a JSON-lines file, parsed; blank lines are skipped. */
export function readJsonLines(file) {
  return readWholeLines(file)
    .filter((line) => line.trim() !== '')
    .map((line) => JSON.parse(line));
}
