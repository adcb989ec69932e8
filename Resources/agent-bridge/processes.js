// The processes under the bridge, read from /proc: a stop makes sure the CLI and
// every tool it started are gone, and never touches a process that is not ours.
'use strict';

const fs = require('node:fs');

function isAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code === 'EPERM';
  }
}

// [pid, ppid, pgrp] of every process, zombies left out.
function processTable() {
  const table = [];
  let names;
  try {
    names = fs.readdirSync('/proc');
  } catch {
    return table;
  }
  for (const name of names) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
    } catch {
      continue; // gone meanwhile
    }
    // The command name may hold spaces and parentheses; the fields start after the last ')'.
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (fields[0] === 'Z') continue;
    table.push({ pid: Number(name), ppid: Number(fields[1]), pgrp: Number(fields[2]) });
  }
  return table;
}

function childrenOf(pid) {
  return processTable()
    .filter((p) => p.ppid === pid)
    .map((p) => p.pid);
}

// Is pid a live descendant of ours? A pid we were told about may have been
// reused by another program once the process behind it exited.
function descendsFromUs(pid) {
  const parents = new Map(processTable().map((p) => [p.pid, p.ppid]));
  for (let p = pid, hops = 0; parents.has(p) && hops < 64; hops += 1) {
    p = parents.get(p);
    if (p === process.pid) return true;
  }
  return false;
}

function signal(pid, sig) {
  try {
    process.kill(pid, sig);
  } catch {
    // gone meanwhile
  }
}

// SIGKILLs pid, its descendants and their process groups (never our own group).
function killTree(pid) {
  const table = processTable();
  const ownGroup = table.find((p) => p.pid === process.pid)?.pgrp;
  const tree = [];
  const queue = [pid];
  while (queue.length > 0) {
    const parent = queue.shift();
    for (const p of table) {
      if (p.ppid === parent && !tree.includes(p)) {
        tree.push(p);
        queue.push(p.pid);
      }
    }
  }
  // Stop the CLI first so it starts nothing new, then its children's groups.
  signal(pid, 'SIGSTOP');
  const groups = new Set(tree.map((p) => p.pgrp).filter((g) => g > 1 && g !== ownGroup));
  for (const g of groups) signal(-g, 'SIGKILL');
  for (const p of tree) signal(p.pid, 'SIGKILL');
  signal(pid, 'SIGKILL');
}

module.exports = { isAlive, childrenOf, descendsFromUs, killTree };
