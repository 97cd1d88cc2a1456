'use strict';
// A program that opens the debugger's port itself: vigil.listen(), wait_for_client(),
// breakpoint(); and what importing vigil costs a program that never listens.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const cp = require('node:child_process');
const h = require('./lib/harness');

const PROG = h.program('embedded.py');
const P = (m) => h.lineOf(PROG, m);

function run(args) {
  return h.collect(cp.spawn(h.PYTHON, args, { env: h.childEnv(), cwd: h.PROGRAMS, stdio: ['ignore', 'pipe', 'pipe'] }));
}

describe('vigil.listen() in a program', () => {
  it('listen, wait_for_client, a breakpoint set by the client, vigil.breakpoint()', { timeout: 60000 }, async () => {
    const proc = run([PROG, 'listen']);
    let s;
    try {
      const m = await h.until(() => /PORT (\S+) (\d+) THREADS (\S+)/.exec(proc.out), 'the program printed its port');
      assert.equal(m[1], '127.0.0.1');
      assert.equal(m[3], 'MainThread', 'the listener is not among the program\'s threads');
      await h.sleep(300);
      assert.ok(!proc.out.includes('embedded'), 'wait_for_client() waits');
      s = await h.connectTo(Number(m[2]));
      s.debuggee = proc;
      await h.attachTo(s, (c) => c.setBreakpoints(PROG, [P('embedded-bp')]));
      let stop = await s.stoppedAt('breakpoint', PROG, P('embedded-bp'));
      await s.req('continue', { threadId: stop.threadId });
      stop = await s.stopped();
      assert.equal(stop.frames[0].source.path, PROG, 'vigil.breakpoint() stops in its caller');
      assert.ok([P('explicit'), P('after-explicit')].includes(stop.frames[0].line), `line ${stop.frames[0].line}`);
      assert.equal((await s.evaluate('value', stop.frames[0].id)).result, '42');
      await s.req('continue', { threadId: stop.threadId });
      assert.equal((await h.until(() => proc.exit, 'the program ended')).code, 0);
      assert.ok(proc.out.includes('embedded 42'));
    } finally {
      if (s) await s.close();
      if (!proc.exit) proc.kill('SIGKILL');
    }
  });

  it('without a client vigil.breakpoint() does nothing; importing vigil loads no debugger', { timeout: 30000 }, async () => {
    const proc = run([PROG, 'noclient']);
    const end = await h.until(() => proc.exit, 'the program ended');
    assert.equal(end.code, 0, proc.err);
    assert.equal(proc.out, 'no client, 1 thread(s)\n');
    const imp = run(['-c', 'import sys, vigil; print(sorted(m for m in sys.modules if m.startswith("vigil") and sys.modules[m]))']);
    await h.until(() => imp.exit, 'import vigil ended');
    assert.equal(imp.out.trim(), "['vigil']", 'importing vigil stays cheap');
  });

  it('--listen takes one client at a time: a second one is turned away, the first goes on', { timeout: 60000 }, async () => {
    const busy = h.program('busy.py');
    await h.withSession('attach', { program: busy, args: ['-', '0.005'] }, async (s) => {
      await s.configDone();
      await s.waitOutput('busy start');
      const second = await h.connectTo(s.port);
      try {
        const init = second.req('initialize', { adapterID: 'vigil' }).then(() => 'answered', (e) => e.message);
        await h.until(() => second.socketClosed, 'the second client is disconnected');
        assert.notEqual(await init, 'answered', 'the second client got no session');
      } finally {
        await second.close();
      }
      const tid = (await s.req('threads')).body.threads[0].id;
      await s.req('pause', { threadId: tid });
      const stop = await s.stopped('pause');
      await s.evaluate("state['stop'] = True", stop.frames[0].id);
      await s.req('continue', { threadId: tid });
      assert.equal((await s.debuggeeExited()).code, 0);
    });
  });
});
