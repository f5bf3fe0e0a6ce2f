// Proportional set size of a process tree: the sum of each process's Pss from /proc/<pid>/smaps_rollup, so that
// pages shared between the processes (libraries, shared memory with the web process) are counted once overall.
import { readdir, readFile } from 'node:fs/promises';

async function statOf(pid) {
  try {
    const text = await readFile(`/proc/${pid}/stat`, 'utf8');
    // The command name is in parentheses and may itself hold spaces or parentheses.
    const rest = text.slice(text.lastIndexOf(')') + 2).split(' ');
    // Fields 14 and 15 of the whole line (utime, stime) are 11 and 12 after the name and state.
    const ticks = Number(rest[11]) + Number(rest[12]);
    return {
      pid: Number(pid),
      ppid: Number(rest[1]),
      name: text.slice(text.indexOf('(') + 1, text.lastIndexOf(')')),
      ticks,
    };
  } catch {
    return null;
  }
}

// `root` and every process below it.
export async function processTree(root) {
  const all = (await Promise.all((await readdir('/proc')).filter((d) => /^\d+$/.test(d)).map(statOf))).filter(Boolean);
  const children = new Map();
  for (const p of all) {
    if (!children.has(p.ppid)) children.set(p.ppid, []);
    children.get(p.ppid).push(p);
  }
  const out = [];
  const self = all.find((p) => p.pid === root);
  if (self) out.push(self);
  const queue = [root];
  while (queue.length) {
    for (const c of children.get(queue.shift()) ?? []) {
      out.push(c);
      queue.push(c.pid);
    }
  }
  return out;
}

// Pss, and the pages no other process maps (Private_Clean + Private_Dirty), in KiB.
async function memoryKiB(pid) {
  try {
    const text = await readFile(`/proc/${pid}/smaps_rollup`, 'utf8');
    const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(text)?.[1] ?? 0);
    return { pss: field('Pss'), uss: field('Private_Clean') + field('Private_Dirty') };
  } catch {
    return { pss: 0, uss: 0 };
  }
}

// Total PSS in MB (10^6 bytes) of the given processes, with a breakdown by process name, and their USS (private
// pages). PSS shares a library's pages among every process on the machine that maps it, so it moves when other
// WebKit programs start or stop; USS does not.
export async function pssOf(processes) {
  const parts = await Promise.all(
    processes.map(async (p) => ({ name: p.name, pid: p.pid, ...(await memoryKiB(p.pid)) })),
  );
  const byName = {};
  let total = 0;
  let uss = 0;
  for (const p of parts) {
    total += p.pss;
    uss += p.uss;
    byName[p.name] = (byName[p.name] ?? 0) + (p.pss * 1024) / 1e6;
  }
  for (const k of Object.keys(byName)) byName[k] = Math.round(byName[k] * 10) / 10;
  return { mb: (total * 1024) / 1e6, ussMb: (uss * 1024) / 1e6, byName };
}

// PSS of everything below `root`, leaving out processes named in `exclude` (a driver that started the browser).
export async function treePss(root, { exclude = [] } = {}) {
  const tree = (await processTree(root)).filter((p) => !exclude.includes(p.name));
  return pssOf(tree);
}

// CPU time (user + system) used so far by `root` and everything below it, by process id, in clock ticks (1/100 s).
export async function treeCpu(root, { exclude = [] } = {}) {
  const byPid = new Map();
  const names = new Map();
  for (const p of await processTree(root)) {
    if (exclude.includes(p.name)) continue;
    byPid.set(p.pid, p.ticks);
    names.set(p.pid, p.name);
  }
  byPid.names = names;
  return byPid;
}

// cpuSeconds, by process name.
export function cpuSecondsByName(before, after) {
  const out = {};
  for (const [pid, t] of after) {
    const name = after.names?.get(pid) ?? String(pid);
    out[name] = Math.round(((out[name] ?? 0) + (t - (before.get(pid) ?? 0)) / 100) * 100) / 100;
  }
  return out;
}

// CPU seconds used between two treeCpu snapshots; a process that started in between counts from zero.
export function cpuSeconds(before, after) {
  let ticks = 0;
  for (const [pid, t] of after) ticks += t - (before.get(pid) ?? 0);
  return ticks / 100;
}
