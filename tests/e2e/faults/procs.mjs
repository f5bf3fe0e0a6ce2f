// What the fault suites need to know about processes: the application started by the driver (not our child),
// its descendants, and the web engine's web process among them. Everything is read from /proc.
import { readFile, readdir, readlink, realpath } from 'node:fs/promises';

import { appBinary, eventually as poll } from '../lib/harness.mjs';

async function numericEntries() {
  return (await readdir('/proc')).filter((e) => /^\d+$/.test(e)).map(Number);
}

/** The parent's id and the command name of `pid`, or null once it is gone. */
export async function processInfo(pid) {
  try {
    const stat = await readFile(`/proc/${pid}/stat`, 'utf8');
    // The command name may hold spaces and parentheses: the fields after it start at the last ')'.
    const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return { pid, ppid: Number(fields[1]), state: fields[0], comm };
  } catch {
    return null;
  }
}

/** Whether `pid` runs no more (a zombie no one has reaped yet counts as gone). */
export async function processGone(pid) {
  const info = await processInfo(pid);
  return !info || info.state === 'Z';
}

/** Every live process below `pid`, at any depth. */
export async function descendantsOf(pid) {
  const all = (await Promise.all((await numericEntries()).map(processInfo))).filter((p) => p && p.state !== 'Z');
  const out = [];
  const parents = new Set([pid]);
  for (let grew = true; grew;) {
    grew = false;
    for (const p of all) {
      if (parents.has(p.ppid) && !parents.has(p.pid)) {
        parents.add(p.pid);
        out.push(p);
        grew = true;
      }
    }
  }
  return out;
}

/** The process id of the application on `display`, or null. */
export async function applicationPid(display) {
  const binary = await realpath(appBinary);
  for (const pid of await numericEntries()) {
    try {
      if ((await readlink(`/proc/${pid}/exe`)) !== binary) continue;
      const environ = (await readFile(`/proc/${pid}/environ`, 'latin1')).split('\0');
      if (environ.includes(`DISPLAY=${display}`)) return pid;
    } catch {
      // Gone while we looked, or not ours to read.
    }
  }
  return null;
}

/** The application's web processes (the kernel cuts the name "WebKitWebProcess" to 15 characters). */
export async function webProcesses(appPid) {
  return (await descendantsOf(appPid)).filter((p) => p.comm.startsWith('WebKitWebProces'));
}

/** Polls `check()` until it is truthy, as the harness does, allowing 15 s unless told otherwise. */
export const eventually = (check, what, timeout = 15000) => poll(check, what, timeout);
