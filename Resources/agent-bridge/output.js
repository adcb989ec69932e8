// What the bridge writes: one JSON object per line on stdout, and `[bridge] …`
// lines on stderr for the bot's console. Every failure is exactly one error line,
// then exit 0: the app turns any other exit into a second error.
'use strict';

const state = {
  quiet: false, // after a stop nothing more reaches stdout: the chat was already cleared
  errorReported: false,
  exiting: false,
};

// A lone surrogate would be written as a \ud8xx escape, which the app's JSON
// parser rejects, dropping the whole line.
const LONE_SURROGATE = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g;
function wellFormed(_key, value) {
  return typeof value === 'string' ? value.replace(LONE_SURROGATE, '\ufffd') : value;
}

function cap(text, limit) {
  if (text.length <= limit) return text;
  let end = limit;
  const last = text.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  return text.slice(0, end);
}

function emit(obj) {
  if (state.quiet) return;
  try {
    process.stdout.write(JSON.stringify(obj, wellFormed) + '\n');
  } catch {
    // stdout gone: the 'error' handler takes over
  }
}

function note(text) {
  try {
    process.stderr.write(`[bridge] ${text}\n`);
  } catch {
    // nowhere left to say it
  }
}

// mark: REFUSAL on an error the bridge composed itself. Its text may quote the
// folder's path, any word at all, and none of it is about the chat's session.
const REFUSAL = { refusal: true };
function reportError(message, mark = {}) {
  if (state.errorReported) {
    note(`further error not reported: ${message}`);
    return;
  }
  state.errorReported = true;
  emit({ type: 'error', message: message || 'Unknown error', ...mark });
}

// Exit 0 once stdout has drained; a stuck pipe must not hold us past the runner's SIGKILL.
function finish() {
  if (state.exiting) return;
  state.exiting = true;
  const done = () => process.exit(0);
  const guard = setTimeout(done, 500);
  try {
    process.stdout.write('', () => {
      clearTimeout(guard);
      done();
    });
  } catch {
    done();
  }
}

function fail(message, mark) {
  reportError(message, mark);
  finish();
}

module.exports = { state, cap, emit, note, REFUSAL, reportError, finish, fail };
