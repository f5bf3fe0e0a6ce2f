// A few words of the X11 protocol, spoken directly over the X server's Unix socket, for what the command-line tools
// cannot do without a window manager: ask a window to close as a window manager's close button does (a
// WM_PROTOCOLS client message carrying WM_DELETE_WINDOW). The test X server runs without authorization.
import net from 'node:net';

const LITTLE_ENDIAN = 0x6c; // 'l'
const OPCODE_INTERN_ATOM = 16;
const OPCODE_SEND_EVENT = 25;
const OPCODE_GET_INPUT_FOCUS = 43;
const CLIENT_MESSAGE = 33;

function pad4(n) {
  return (4 - (n % 4)) % 4;
}

// One connection that sends requests and hands out the 32-byte replies (and errors) in order.
class X11Connection {
  constructor(socket) {
    this.socket = socket;
    this.buffer = Buffer.alloc(0);
    this.waiters = [];
    this.failure = null;
    socket.on('data', (data) => {
      this.buffer = Buffer.concat([this.buffer, data]);
      this.pump();
    });
    const fail = (err) => {
      this.failure = err ?? new Error('the X server closed the connection');
      for (const w of this.waiters.splice(0)) w.reject(this.failure);
    };
    socket.on('error', fail);
    socket.on('close', () => fail());
  }

  static async open(display) {
    const number = /^:(\d+)/.exec(display)?.[1];
    if (number === undefined) throw new Error(`not a local display: ${display}`);
    const socket = net.createConnection(`/tmp/.X11-unix/X${number}`);
    await new Promise((resolve, reject) => {
      socket.once('connect', resolve);
      socket.once('error', reject);
    });
    const conn = new X11Connection(socket);
    const setup = Buffer.alloc(12);
    setup[0] = LITTLE_ENDIAN;
    setup.writeUInt16LE(11, 2);
    setup.writeUInt16LE(0, 4);
    socket.write(setup);
    const head = await conn.take(8);
    const rest = await conn.take(head.readUInt16LE(6) * 4);
    if (head[0] !== 1) throw new Error(`the X server refused the connection: ${rest.toString('latin1', 0, head[1])}`);
    return conn;
  }

  // Resolves with the next `n` bytes from the server.
  take(n) {
    return new Promise((resolve, reject) => {
      if (this.failure) {
        reject(this.failure);
        return;
      }
      this.waiters.push({ n, resolve, reject });
      this.pump();
    });
  }

  pump() {
    while (this.waiters.length && this.buffer.length >= this.waiters[0].n) {
      const { n, resolve } = this.waiters.shift();
      resolve(this.buffer.subarray(0, n));
      this.buffer = this.buffer.subarray(n);
    }
  }

  // The next reply, which must not be an error.
  async reply(what) {
    const packet = await this.take(32);
    if (packet[0] === 0) throw new Error(`X error ${packet[1]} for ${what}`);
    const extra = packet.readUInt32LE(4) * 4;
    if (extra) await this.take(extra);
    return packet;
  }

  async internAtom(name) {
    const bytes = Buffer.from(name, 'latin1');
    const request = Buffer.alloc(8 + bytes.length + pad4(bytes.length));
    request[0] = OPCODE_INTERN_ATOM;
    request.writeUInt16LE(request.length / 4, 2);
    request.writeUInt16LE(bytes.length, 4);
    bytes.copy(request, 8);
    this.socket.write(request);
    return (await this.reply(`InternAtom ${name}`)).readUInt32LE(8);
  }

  // Sends a 32-bit client message of `type` with `data` to the client that made `window`.
  sendClientMessage(window, type, data) {
    const request = Buffer.alloc(44);
    request[0] = OPCODE_SEND_EVENT;
    request.writeUInt16LE(11, 2);
    request.writeUInt32LE(window, 4);
    request.writeUInt32LE(0, 8); // no event mask: the event goes to the window's own client
    request[12] = CLIENT_MESSAGE;
    request[13] = 32;
    request.writeUInt32LE(window, 16);
    request.writeUInt32LE(type, 20);
    data.forEach((value, i) => request.writeUInt32LE(value, 24 + 4 * i));
    this.socket.write(request);
  }

  // Completes when the server has handled every request sent before (any error among them fails it).
  async sync() {
    const request = Buffer.alloc(4);
    request[0] = OPCODE_GET_INPUT_FOCUS;
    request.writeUInt16LE(1, 2);
    this.socket.write(request);
    await this.reply('the requests before GetInputFocus');
  }

  close() {
    this.socket.destroy();
  }
}

/** Asks `window` (a number or "0x..." id) on `display` to close, as a window manager does for the user. */
export async function requestClose(display, window) {
  const id = typeof window === 'string' ? Number.parseInt(window, 16) : window;
  const conn = await X11Connection.open(display);
  try {
    const protocols = await conn.internAtom('WM_PROTOCOLS');
    const deleteWindow = await conn.internAtom('WM_DELETE_WINDOW');
    conn.sendClientMessage(id, protocols, [deleteWindow, 0, 0, 0, 0]);
    await conn.sync();
  } finally {
    conn.close();
  }
}
