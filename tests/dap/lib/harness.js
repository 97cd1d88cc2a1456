'use strict';
// Sessions with the adapter through both entry points, driven by the test-support
// library's DebugClient:
//   launch: `python2.7 -m vigil.dap` on stdin/stdout, request `launch`;
//   attach: the program run as `python2.7 -m vigil --listen 127.0.0.1:0 --wait-for-client`,
//           the port read from its stderr line, request `attach`.
// Every event is queued from the moment the client connects, so a test waits for an
// event that may already have arrived (the library's own waitForEvent would miss it).
const assert = require('node:assert/strict');
const cp = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { DebugClient } = require('@vscode/debugadapter-testsupport');
const procfs = require('./procfs');

const REPO = path.resolve(__dirname, '..', '..', '..');
const PROGRAMS = path.resolve(__dirname, '..', 'programs');
const PYTHON = process.env.PYTHON27 || 'python2.7';
const WAIT_MS = 15000; // generous: the machine runs other jobs beside the tests
const MODES = (process.env.DAP_MODES || 'launch,attach').split(',');

function childEnv(extra) {
  const env = Object.assign({}, process.env, { PYTHONDONTWRITEBYTECODE: '1' }, extra || {});
  const own = path.join(REPO, 'python');
  if (!(env.PYTHONPATH || '').split(':').includes(own)) {
    env.PYTHONPATH = own + (env.PYTHONPATH ? ':' + env.PYTHONPATH : '');
  }
  return env;
}

function program(name) {
  return fs.realpathSync(path.join(PROGRAMS, name));
}

// The line of a program that carries the marker comment `# @name`.
function lineOf(file, marker) {
  const lines = fs.readFileSync(file, 'utf8').split('\n');
  const tag = '# @' + marker;
  const found = [];
  lines.forEach((text, i) => {
    const at = text.indexOf(tag);
    if (at >= 0 && !/[\w-]/.test(text.charAt(at + tag.length))) found.push(i + 1);
  });
  assert.equal(found.length, 1, `marker ${tag} in ${file}`);
  return found[0];
}

function withTimeout(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer after ${ms} ms`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

class RecordingClient extends DebugClient {
  constructor(spawnArgs) {
    super(PYTHON, '', 'vigil');
    this.spawnArgs = spawnArgs;
    this.events = [];
    this.waiters = [];
    this.adapterStderr = '';
  }

  // The library spawns `runtime executable`; the adapter is `python2.7 -m vigil.dap`.
  startAdapter(env) {
    const proc = cp.spawn(PYTHON, this.spawnArgs, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    proc.stderr.on('data', (d) => { this.adapterStderr += d.toString(); });
    proc.stdin.on('error', () => {}); // the adapter has gone: requests fail through req()
    proc.on('exit', (code, signal) => { this.adapterExit = { code, signal }; this.wake(); });
    this._adapterProcess = proc;
    this.connect(proc.stdout, proc.stdin);
  }

  emit(name, event) {
    if (event && event.type === 'event') {
      this.events.push(event);
      this.wake();
    }
    return super.emit(name, event);
  }

  wake() {
    for (const w of this.waiters.slice()) w();
  }
}

class Session {
  constructor(mode, client) {
    this.mode = mode;
    this.dc = client;
    this.taken = new Set();
    this.debuggee = null; // attach: the program's own process (see collect)
  }

  // The first not yet consumed event `name` matching `pred`, waiting for it if needed.
  waitEvent(name, pred = () => true, ms = WAIT_MS) {
    return this.waitAny([name], pred, ms).then((e) => e.body || {});
  }

  // The first not yet consumed event of one of `names` matching `pred` (the whole event).
  waitAny(names, pred = () => true, ms = WAIT_MS) {
    const name = names.join('|');
    return new Promise((resolve, reject) => {
      let timer;
      const check = () => {
        for (let i = 0; i < this.dc.events.length; i++) {
          const e = this.dc.events[i];
          if (!this.taken.has(i) && names.includes(e.event) && pred(e.body || {})) {
            this.taken.add(i);
            clearTimeout(timer);
            this.dc.waiters.splice(this.dc.waiters.indexOf(check), 1);
            resolve(e);
            return true;
          }
        }
        return false;
      };
      this.dc.waiters.push(check);
      if (check()) return;
      timer = setTimeout(() => {
        this.dc.waiters.splice(this.dc.waiters.indexOf(check), 1);
        reject(new Error(`no '${name}' event after ${ms} ms; events so far: ${this.describeEvents()}` +
                         (this.dc.adapterStderr ? `\nadapter stderr: ${this.dc.adapterStderr}` : '') +
                         (this.debuggee ? `\nprogram output: ${this.output()}` : '')));
      }, ms);
    });
  }

  describeEvents() {
    return this.dc.events.slice(-12).map((e) => {
      const b = e.body || {};
      return e.event + (b.reason ? `(${b.reason})` : '') + (b.output ? `(${JSON.stringify(b.output)})` : '') +
        (b.exitCode !== undefined ? `(${b.exitCode})` : '');
    }).join(' ');
  }

  // Events `name` that no wait has consumed yet.
  unconsumed(name) {
    return this.dc.events.filter((e, i) => e.event === name && !this.taken.has(i)).map((e) => e.body);
  }

  hasEvent(name, pred = () => true) {
    return this.dc.events.some((e) => e.event === name && pred(e.body || {}));
  }

  // A request's response; fails at once when the adapter or the connection is gone.
  req(command, args, ms = WAIT_MS) {
    return new Promise((resolve, reject) => {
      const finish = (fn, v) => {
        clearTimeout(timer);
        const at = this.dc.waiters.indexOf(gone);
        if (at >= 0) this.dc.waiters.splice(at, 1);
        fn(v);
      };
      const gone = () => {
        if (!this.dc.adapterExit && !this.socketClosed) return false;
        finish(reject, new Error(`${command}: the adapter is gone (${JSON.stringify(this.dc.adapterExit || 'connection closed')})` +
                                 (this.dc.adapterStderr ? `; its stderr: ${this.dc.adapterStderr}` : '')));
        return true;
      };
      const timer = setTimeout(() => finish(reject, new Error(`${command}: no answer after ${ms} ms`)), ms);
      this.dc.send(command, args).then((r) => finish(resolve, r), (e) => finish(reject, e));
      this.dc.waiters.push(gone);
      gone();
    });
  }

  // Output of the program: output events (categories stdout/stderr) for a launch; for an
  // attach, what the process wrote to its own streams.
  output(category) {
    if (this.debuggee) return this.debuggee.out + this.debuggee.err;
    return this.dc.events.filter((e) => e.event === 'output' && (!category || e.body.category === category))
      .map((e) => e.body.output).join('');
  }

  waitOutput(text, ms = WAIT_MS) {
    return until(() => this.output().includes(text), `output ${JSON.stringify(text)} not seen`, ms)
      .catch((e) => { throw new Error(`${e.message}; got ${JSON.stringify(this.output())}`); });
  }

  async setBreakpoints(file, specs) {
    const bps = specs.map((s) => (typeof s === 'number' ? { line: s } : s));
    const r = await this.req('setBreakpoints', { source: { path: file }, breakpoints: bps, lines: bps.map((b) => b.line) });
    assert.equal(r.body.breakpoints.length, bps.length, 'one answer per breakpoint');
    return r.body.breakpoints;
  }

  async configDone() {
    await this.req('configurationDone');
    if (this.starting) await withTimeout(this.starting, WAIT_MS, this.mode);
  }

  // Waits for a stop; returns { threadId, body, frames } where frames is the stack
  // of the stopped thread.
  async stopped(reason, ms = WAIT_MS) {
    const body = await this.waitEvent('stopped', () => true, ms);
    if (reason) assert.equal(body.reason, reason, `stop reason (${JSON.stringify(body)})`);
    const st = await this.req('stackTrace', { threadId: body.threadId, startFrame: 0, levels: 50 });
    return { threadId: body.threadId, body, frames: st.body.stackFrames, totalFrames: st.body.totalFrames };
  }

  async stoppedAt(reason, file, line) {
    const stop = await this.stopped(reason);
    const top = stop.frames[0];
    assert.equal(top.source && top.source.path, file, 'stopped in file');
    if (line !== undefined) assert.equal(top.line, line, `stopped at line (reason ${stop.body.reason})`);
    return stop;
  }

  async evaluate(expression, frameId, context = 'repl') {
    const r = await this.req('evaluate', { expression, frameId, context });
    return r.body;
  }

  async locals(frameId) {
    const scopes = (await this.req('scopes', { frameId })).body.scopes;
    const loc = scopes.find((s) => /local/i.test(s.name));
    assert.ok(loc, 'a Locals scope: ' + JSON.stringify(scopes));
    return (await this.req('variables', { variablesReference: loc.variablesReference })).body.variables;
  }

  // The program ran to its end: `exited` with the code, then `terminated`.
  async ended(exitCode) {
    const ex = await this.waitEvent('exited');
    if (exitCode !== undefined) assert.equal(ex.exitCode, exitCode, 'exit code');
    await this.waitEvent('terminated');
    return ex;
  }

  // attach: how the program's process ended.
  debuggeeExited(ms = WAIT_MS) {
    return until(() => this.debuggee.exit, 'the program did not end', ms);
  }

  async close() {
    try {
      if (!this.dc.adapterExit && this.connected) {
        await withTimeout(this.dc.send('disconnect', { terminateDebuggee: true }), 2000, 'disconnect');
      }
    } catch (e) { /* already gone */ }
    this.connected = false;
    if (this.dc._socket) this.dc._socket.destroy();
    if (this.dc._adapterProcess) {
      // A launched program is the adapter's child: it must not outlive a failed test.
      for (const pid of procfs.childrenOf(this.dc._adapterProcess.pid)) {
        try { process.kill(pid, 'SIGKILL'); } catch (e) { /* ended */ }
      }
      this.dc._adapterProcess.kill('SIGKILL');
    }
    if (this.debuggee && !this.debuggee.exit) this.debuggee.kill('SIGKILL');
  }
}

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

const INITIALIZE = {
  adapterID: 'vigil', clientID: 'vigil-tests', linesStartAt1: true, columnsStartAt1: true,
  pathFormat: 'path', supportsVariableType: true, supportsVariablePaging: true,
};

// Starts a program under the debugger and goes as far as the `initialized` event: the
// test then sets its breakpoints and calls configDone(). `opts`: program (path) or
// module (run as -m, from cwd), args, cwd, env, stopOnEntry, justMyCode, launch (extra
// launch arguments), listenArgs (instead of --wait-for-client).
async function open(mode, opts) {
  let session;
  if (mode === 'launch') {
    const dc = new RecordingClient(['-m', 'vigil.dap']);
    dc.startAdapter(childEnv());
    session = new Session(mode, dc);
    session.connected = true;
    session.caps = (await session.req('initialize', INITIALIZE)).body || {};
    const args = Object.assign({
      name: 'test', type: 'vigil', request: 'launch', console: 'internalConsole',
      args: opts.args || [], cwd: opts.cwd || PROGRAMS, stopOnEntry: !!opts.stopOnEntry,
    }, opts.module ? { module: opts.module } : { program: opts.program },
    opts.env ? { env: opts.env } : {}, opts.justMyCode !== undefined ? { justMyCode: opts.justMyCode } : {},
    opts.launch || {});
    session.starting = dc.send('launch', args);
    session.starting.catch(() => {});
  } else {
    session = await spawnListening(opts);
    session.caps = (await session.req('initialize', INITIALIZE)).body || {};
    const args = { name: 'test', type: 'vigil', request: 'attach', connect: { host: '127.0.0.1', port: session.port } };
    if (opts.justMyCode !== undefined) args.justMyCode = opts.justMyCode;
    session.starting = sendQuietly(session, 'attach', args);
  }
  await session.waitEvent('initialized');
  return session;
}

function sendQuietly(session, command, args) {
  const p = session.dc.send(command, args);
  p.catch(() => {});
  return p;
}

// attach: runs the program with `--listen 127.0.0.1:0` and connects a client to the
// port it prints.
async function spawnListening(opts) {
  const listen = opts.listenArgs || ['--wait-for-client'];
  const target = opts.module ? ['-m', opts.module] : [opts.program];
  const proc = cp.spawn(PYTHON, ['-m', 'vigil', '--listen', '127.0.0.1:0', ...listen, ...target, ...(opts.args || [])],
                        { env: childEnv(opts.env), cwd: opts.cwd || PROGRAMS, stdio: ['ignore', 'pipe', 'pipe'] });
  collect(proc);
  const port = await listeningPort(proc);
  const session = await connectTo(port);
  session.debuggee = proc;
  return session;
}

// Keeps what a process writes to its stdout and stderr (proc.out, proc.err) and how it
// ended (proc.exit).
function collect(proc) {
  proc.out = '';
  proc.err = '';
  proc.exit = null;
  proc.stdout.setEncoding('utf8'); // decodes a character split between reads whole
  proc.stderr.setEncoding('utf8');
  proc.stdout.on('data', (d) => { proc.out += d; });
  proc.stderr.on('data', (d) => { proc.err += d; });
  proc.on('exit', (code, signal) => { proc.exit = { code, signal }; });
  return proc;
}

async function until(cond, what, ms = WAIT_MS) {
  const end = Date.now() + ms;
  for (;;) {
    const v = cond();
    if (v) return v;
    if (Date.now() > end) throw new Error(what + ` (not within ${ms} ms)`);
    await sleep(20);
  }
}

// Reads the `vigil: listening on HOST:PORT` line from a process's stderr (see collect).
async function listeningPort(proc, ms = WAIT_MS) {
  const m = await until(() => {
    if (proc.exit) throw new Error(`the program ended (${JSON.stringify(proc.exit)}) before listening: ${proc.err}`);
    return /vigil: listening on ([\w.:]+):(\d+)/.exec(proc.err);
  }, 'listening line', ms);
  assert.equal(m[1], '127.0.0.1', 'the listener binds loopback');
  return Number(m[2]);
}

// A second (or first) client on a listening program's port.
async function connectTo(port) {
  const dc = new RecordingClient([]);
  await dc.start(port);
  const session = new Session('attach', dc);
  session.port = port;
  session.connected = true;
  dc._socket.on('close', () => { session.socketClosed = true; dc.wake(); });
  dc._socket.on('error', () => {});
  return session;
}

// Attaches `session` (from connectTo) and finishes the configuration with `setup`.
async function attachTo(session, setup) {
  session.caps = (await session.req('initialize', INITIALIZE)).body || {};
  session.starting = sendQuietly(session, 'attach', { name: 'again', type: 'vigil', request: 'attach',
                                                  connect: { host: '127.0.0.1', port: session.port } });
  await session.waitEvent('initialized');
  if (setup) await setup(session);
  await session.configDone();
  return session;
}

// Runs `body(session)` for a session opened with `opts` in each entry point, closing it
// whatever happens.
async function withSession(mode, opts, body) {
  const s = await open(mode, opts);
  try {
    await body(s);
  } finally {
    await s.close();
  }
}

module.exports = {
  MODES, PROGRAMS, PYTHON, REPO, attachTo, childEnv, collect, connectTo, lineOf, program, sleep, until, withSession,
};
