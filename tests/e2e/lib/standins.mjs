// Starts the local stand-ins (tools/) for the client's two peers: the dev Controller on loopback and the dev
// Agent on a socket in a private directory. Used by the demo and by the end-to-end suite with a real shell.
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { repoRoot } from './harness.mjs';

export const devAgentBinary = path.resolve(
  process.env.VELTO_DEV_AGENT_BINARY || path.join(repoRoot, 'build/bin/velto-dev-agent'),
);
export const sampleData = path.join(repoRoot, 'tools/dev-controller/sample-data.json');
export const DEMO_TOKEN = 'velto-demo-token';

// Resolves with the first match of `pattern` on the child's standard output; rejects if it exits first.
function ready(child, pattern, name) {
  return new Promise((resolve, reject) => {
    let out = '';
    let err = '';
    child.stdout.setEncoding('utf8');
    child.stderr.setEncoding('utf8');
    const onOut = (d) => {
      out += d;
      const m = pattern.exec(out);
      if (m) {
        child.stdout.off('data', onOut);
        child.off('exit', onExit);
        resolve(m);
      }
    };
    const onExit = (code, signal) => reject(new Error(`${name} exited (${code ?? signal}): ${err}`));
    child.stdout.on('data', onOut);
    child.stderr.on('data', (d) => (err += d));
    child.once('exit', onExit);
  });
}

async function stopChild(child) {
  if (child.exitCode === null && child.signalCode === null) {
    child.kill('SIGTERM');
    await new Promise((r) => child.once('exit', r));
  }
}

// Starts both stand-ins. `agentArgs` are extra flags for the dev Agent (see tools/README.md).
export async function startStandIns({ agentArgs = [], data = sampleData } = {}) {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'velto-standins-'));
  const socket = path.join(dir, 'agent.sock');
  const controller = spawn(process.execPath, [path.join(repoRoot, 'tools/dev-controller/server.mjs'), '--data', data], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const agent = spawn(devAgentBinary, ['--socket', socket, ...agentArgs], { stdio: ['ignore', 'pipe', 'pipe'] });
  const stop = async () => {
    await Promise.all([stopChild(controller), stopChild(agent)]);
    await rm(dir, { recursive: true, force: true });
  };
  try {
    const [, url] = await ready(controller, /listening on (http:\/\/\S+)/, 'velto-dev-controller');
    await ready(agent, /listening on /, 'velto-dev-agent');
    return {
      controllerUrl: url,
      agentSocket: socket,
      env: { VELTO_CONTROLLER_URL: url, VELTO_AGENT_SOCKET: socket },
      agent,
      stop,
    };
  } catch (err) {
    await stop();
    throw err;
  }
}
