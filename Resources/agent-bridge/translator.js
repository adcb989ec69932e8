// SDK messages -> protocol lines, for one turn. Raw SDK messages are never
// forwarded: the app would turn their tool_use blocks into extra permission requests.
'use strict';

const { isObject } = require('./common.js');
const { cap, emit, note, reportError } = require('./output.js');

const CUT_OFF_NOTICE = 'The text above was cut off by a service error.';
const TOOL_OUTPUT_LIMIT = 2000;

function nonNegativeInt(v) {
  return Number.isSafeInteger(v) && v > 0 ? v : 0;
}

function toolOutput(content) {
  if (typeof content === 'string') return content;
  if (Array.isArray(content)) {
    return content
      .filter((part) => isObject(part) && part.type === 'text' && typeof part.text === 'string')
      .map((part) => part.text)
      .join('\n');
  }
  return '';
}

function usageTokens(u) {
  if (!isObject(u)) return { input: 0, output: 0 };
  return {
    // Under prompt caching input_tokens alone is a handful; the cache tokens are the real input.
    input: nonNegativeInt(u.input_tokens) + nonNegativeInt(u.cache_creation_input_tokens) + nonNegativeInt(u.cache_read_input_tokens),
    output: nonNegativeInt(u.output_tokens),
  };
}

// Sum of a result's modelUsage (every model call of the query: main loop,
// subagents, compaction), or null when it has none.
function modelUsageTotals(modelUsage) {
  if (!isObject(modelUsage)) return null;
  const models = Object.values(modelUsage).filter(isObject);
  if (models.length === 0) return null;
  const total = { input: 0, output: 0 };
  for (const u of models) {
    total.input += nonNegativeInt(u.inputTokens) + nonNegativeInt(u.cacheCreationInputTokens) + nonNegativeInt(u.cacheReadInputTokens);
    total.output += nonNegativeInt(u.outputTokens);
  }
  return total;
}

// What of a cut message's streamed text the CLI did not keep, or null when nothing was lost.
function lostPart(text, kept) {
  const lost = text.startsWith(kept) ? text.slice(kept.length) : text;
  return lost !== '' ? lost : null;
}

class Translator {
  constructor({ resumed = false } = {}) {
    this.lastSessionId = null;
    this.textEmitted = false;
    this.sep = '';
    this.streamedMessageIds = new Set();
    this.startedTools = new Set();
    // After max_tokens the model goes on mid-sentence in the next block.
    this.continuesBlock = false;
    // The main thread's last reply ended in a refusal; its notice has not come yet.
    this.refused = false;
    // Running totals of the last result's per-model usage (they add up over the query).
    this.usageSeen = null;
    // A resumed session's first totals include every earlier turn: that turn is
    // counted from its own streamed API calls instead.
    this.resumed = resumed;
    this.streamedUsage = { input: 0, output: 0 };
    // The main thread's message being streamed: the text shown of it, the part of it
    // the CLI kept (blocks it finished), its stop reason, and, for a retry of a cut
    // one, the text held back while it repeats what is shown.
    this.current = null;
    // The text of a main-thread stream a service error cut off (no stop reason) that
    // the CLI did not keep: it asks again, and only what the answer adds may be shown.
    this.cut = null;
    // Tools shown as started in such a stream that never ran: the reply after the cut
    // starts them again, and that start is no second tool.
    this.unrunTools = [];
    // The last main-thread stream was cut; the next message is the one asked again.
    this.justCut = false;
  }

  handle(m) {
    if (!isObject(m)) return;
    switch (m.type) {
      case 'system':
        return this.system(m);
      case 'stream_event':
        return this.streamEvent(m);
      case 'assistant':
        return this.assistant(m);
      case 'user':
        return this.user(m);
      case 'result':
        return this.result(m);
      case 'tool_progress':
        return this.toolProgress(m);
      default:
        return undefined;
    }
  }

  session(id) {
    if (typeof id !== 'string' || id === '' || id === this.lastSessionId) return;
    this.lastSessionId = id;
    emit({ type: 'session_info', sessionId: id });
  }

  text(text) {
    emit({ type: 'text_delta', text: this.sep + text });
    this.sep = '';
    this.textEmitted = true;
  }

  // Without a separator consecutive blocks run together ("…a command.Done").
  newTextBlock() {
    if (this.textEmitted && !this.continuesBlock) this.sep = '\n\n';
    this.continuesBlock = false;
  }

  toolStart(id, name, mainThread = false) {
    if (typeof name !== 'string') return;
    if (typeof id === 'string' && id) {
      if (this.startedTools.has(id)) return;
      this.startedTools.add(id);
    }
    const unrun = mainThread ? this.unrunTools.indexOf(name) : -1;
    if (unrun >= 0) {
      this.unrunTools.splice(unrun, 1);
      return;
    }
    emit({ type: 'tool_start', toolName: name });
  }

  system(m) {
    if (m.subtype === 'init' && m.parent_tool_use_id == null) {
      this.session(m.session_id);
    } else if (m.subtype === 'api_retry') {
      // Shows on the console and keeps the app's silence watchdog quiet during long retries.
      note(`API retry ${m.attempt}/${m.max_retries} (${m.error || 'unknown'})`);
    } else if (m.subtype === 'informational') {
      if (this.refused) {
        // The note that safeguards stopped the reply before it goes on.
        this.refusalNotice(m.content, true);
      } else if ((m.level === 'warning' || m.prevent_continuation === true) && typeof m.content === 'string' && m.content.trim()) {
        // E.g. a hook that blocked the prompt: the turn then ends with no reply at all.
        emit({ type: 'error', message: m.content.trim() });
      }
    } else if (m.subtype === 'model_refusal_fallback' || m.subtype === 'model_refusal_no_fallback') {
      this.refusalNotice(m.content, m.scope !== 'local');
    }
  }

  // The refused reply was already shown and cannot be taken back; say so on a line of its own.
  refusalNotice(content, mainThread) {
    this.refused = false;
    let line = typeof content === 'string' ? content.trim() : '';
    if (this.textEmitted && mainThread) {
      if (line && !/[.!?]$/.test(line)) line += '.';
      line = line ? `${line} The text above was withdrawn.` : 'The text above was withdrawn.';
    }
    if (!line) return;
    this.continuesBlock = false;
    this.newTextBlock();
    this.text(line);
  }

  streamEvent(m) {
    const ev = m.event;
    if (!isObject(ev)) return;
    this.countStreamed(ev);
    if (m.parent_tool_use_id != null) return;
    if (ev.type === 'message_start') {
      if (isObject(ev.message) && typeof ev.message.id === 'string') this.streamedMessageIds.add(ev.message.id);
      // A refusal's notice comes before the next reply or not at all.
      this.refused = false;
      const id = isObject(ev.message) && typeof ev.message.id === 'string' ? ev.message.id : null;
      this.current = { id, text: '', kept: '', tools: new Map(), stopReason: null, retry: this.cut ? '' : null };
      // Only the message asked again after a cut may start the cut tools again.
      if (!this.justCut) this.unrunTools = [];
      this.justCut = false;
    } else if (ev.type === 'message_delta') {
      if (isObject(ev.delta) && ev.delta.stop_reason === 'max_tokens') this.continuesBlock = true;
      if (isObject(ev.delta) && ev.delta.stop_reason === 'refusal') this.refused = true;
      if (this.current && isObject(ev.delta) && typeof ev.delta.stop_reason === 'string') this.current.stopReason = ev.delta.stop_reason;
    } else if (ev.type === 'message_stop') {
      this.streamEnded();
    } else if (ev.type === 'content_block_start') {
      const block = ev.content_block;
      if (!isObject(block)) return;
      if (block.type === 'text') this.newTextBlock();
      else if (block.type === 'tool_use') {
        if (this.current && typeof block.id === 'string') this.current.tools.set(block.id, block.name);
        this.toolStart(block.id, block.name, true);
      }
    } else if (ev.type === 'content_block_delta') {
      const d = ev.delta;
      if (isObject(d) && d.type === 'text_delta' && typeof d.text === 'string' && d.text !== '') this.streamedText(d.text);
    }
  }

  streamedText(text) {
    const current = this.current;
    if (current && current.retry !== null && this.cut) {
      // A streamed retry of a cut message: held back while it repeats what is shown.
      current.retry += text;
      if (this.cut.startsWith(current.retry)) return;
      current.text = current.retry;
      current.retry = null;
      this.afterCut(current.text);
      return;
    }
    if (current) current.text += text;
    this.text(text);
  }

  // A main-thread message ended; without a stop reason a service error cut it off.
  streamEnded() {
    const current = this.current;
    this.current = null;
    if (!current) return;
    // Tools whose blocks the CLI did not keep never run.
    if (current.stopReason === null) {
      for (const name of current.tools.values()) if (typeof name === 'string') this.unrunTools.push(name);
      this.justCut = true;
    } else {
      this.unrunTools = [];
    }
    if (current.retry !== null) {
      // A retry that only repeated what is shown; cut again, the next one is compared
      // still, with what it repeated and the CLI kept taken off.
      if (current.stopReason !== null) this.cut = null;
      else this.cut = lostPart(this.cut, current.kept);
      return;
    }
    // The CLI keeps the blocks it finished and has the model resume after them.
    this.cut = current.stopReason === null ? lostPart(current.text, current.kept) : null;
  }

  // The first text after a cut stream: what goes beyond the shown part continues it;
  // anything else is a new answer, after a line saying why the text above stops short.
  afterCut(text) {
    const shown = this.cut;
    this.cut = null;
    if (text.startsWith(shown)) {
      const rest = text.slice(shown.length);
      if (rest !== '') {
        this.sep = '';
        this.text(rest);
      }
      return;
    }
    this.continuesBlock = false;
    this.newTextBlock();
    this.text(CUT_OFF_NOTICE);
    this.newTextBlock();
    this.text(text);
  }

  // Every API call of the turn, subagents' too, as streamed.
  countStreamed(ev) {
    if (ev.type === 'message_start' && isObject(ev.message)) {
      const u = usageTokens(ev.message.usage);
      this.streamedUsage.input += u.input;
    } else if (ev.type === 'message_delta') {
      this.streamedUsage.output += usageTokens(ev.usage).output;
    }
  }

  // A long tool sends heartbeats; passing them on keeps the app's silence watchdog quiet.
  toolProgress(m) {
    const name = typeof m.tool_name === 'string' ? m.tool_name : 'tool';
    const seconds = typeof m.elapsed_time_seconds === 'number' ? ` (${Math.round(m.elapsed_time_seconds)} s)` : '';
    note(`${name} still running${seconds}`);
  }

  assistant(m) {
    const msg = m.message;
    if (!isObject(msg)) return;
    // Synthetic and error messages repeat what the result reports.
    if (m.error || msg.model === '<synthetic>') return;
    if (!Array.isArray(msg.content)) return;
    const mainThread = m.parent_tool_use_id == null;
    const streamed = typeof msg.id === 'string' && this.streamedMessageIds.has(msg.id);
    if (mainThread && streamed && this.current && this.current.id === msg.id) {
      // A finished block of the message being streamed: the CLI keeps it even if the stream breaks.
      for (const block of msg.content) {
        if (isObject(block) && block.type === 'text' && typeof block.text === 'string') this.current.kept += block.text;
        if (isObject(block) && block.type === 'tool_use') this.current.tools.delete(block.id);
      }
    }
    for (const block of msg.content) {
      if (!isObject(block)) continue;
      if (block.type === 'tool_use') {
        this.toolStart(block.id, block.name, mainThread);
      } else if (block.type === 'text' && mainThread && !streamed && typeof block.text === 'string' && block.text !== '') {
        if (this.cut) {
          this.afterCut(block.text);
          continue;
        }
        this.newTextBlock();
        this.text(block.text);
      }
    }
    // The message that came after a cut one had no text of its own.
    if (mainThread && !streamed) {
      this.cut = null;
      this.justCut = false;
    }
  }

  user(m) {
    if (m.parent_tool_use_id != null) return;
    const msg = m.message;
    if (!isObject(msg) || !Array.isArray(msg.content)) return;
    for (const block of msg.content) {
      if (!isObject(block) || block.type !== 'tool_result') continue;
      emit({
        type: 'tool_result',
        id: typeof block.tool_use_id === 'string' ? block.tool_use_id : '',
        output: cap(toolOutput(block.content), TOOL_OUTPUT_LIMIT),
      });
    }
  }

  result(m) {
    this.cut = null;
    this.current = null;
    this.unrunTools = [];
    this.justCut = false;
    const failed = m.is_error === true || (typeof m.subtype === 'string' && m.subtype !== 'success');
    if (!failed) {
      this.session(m.session_id);
    } else {
      let message = null;
      if (m.subtype === 'success' && typeof m.result === 'string' && m.result) message = m.result;
      else if (Array.isArray(m.errors) && typeof m.errors[0] === 'string' && m.errors[0]) message = m.errors[0];
      reportError(message || `Agent error (${m.subtype || 'unknown'})`);
    }
    const u = this.turnUsage(m);
    if (u.input > 0 || u.output > 0) emit({ type: 'token_usage', inputTokens: u.input, outputTokens: u.output });
  }

  // result.usage covers the main loop only; modelUsage covers every call but
  // adds up over the query (and, resumed, starts from the session's earlier turns).
  turnUsage(m) {
    const main = usageTokens(m.usage);
    const streamed = this.streamedUsage;
    this.streamedUsage = { input: 0, output: 0 };
    const totals = modelUsageTotals(m.modelUsage);
    if (!totals) return main;
    const seen = this.usageSeen;
    let turn;
    if (seen) {
      // Lower totals mean they started over (a cleared conversation).
      turn = totals.input >= seen.input && totals.output >= seen.output
        ? { input: totals.input - seen.input, output: totals.output - seen.output }
        : totals;
    } else if (this.resumed) {
      turn = { input: Math.max(main.input, streamed.input), output: Math.max(main.output, streamed.output) };
    } else {
      turn = totals;
    }
    // A crashed start may report zeros; they are no new baseline.
    if (totals.input > 0 || totals.output > 0) this.usageSeen = totals;
    return turn;
  }
}

module.exports = { Translator };
