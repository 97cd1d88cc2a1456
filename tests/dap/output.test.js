'use strict';
// The program's output and the ways it ends: output events unchanged (partial lines,
// stderr, UTF-8, bytes that are not UTF-8, fd 1 written directly), exit codes, a
// signal, os._exit, fd 1 closed, a fork. A launch gets output events; a program run
// with --listen keeps its own streams, which must be left as they were.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');

const OUT = h.program('output.py');
const ENDS = h.program('ends.py');

// Runs ends.py HOW without breakpoints; returns the session's exit code as reported,
// after checking that the client is told the program ended.
async function endWith(mode, how, check) {
  await h.withSession(mode, { program: ENDS, args: [how] }, async (s) => {
    await s.req('setExceptionBreakpoints', { filters: [] });
    await s.configDone();
    await check(s);
  });
}

for (const mode of h.MODES) {
  describe(`output and ends (${mode})`, () => {
    it('output is passed on unchanged: partial lines, stderr, UTF-8, invalid bytes, fd 1', { timeout: 60000 }, async () => {
      await h.withSession(mode, { program: OUT }, async (s) => {
        await s.setBreakpoints(OUT, [h.lineOf(OUT, 'partial-stop'), h.lineOf(OUT, 'split-stop')]);
        await s.configDone();
        const stop = await s.stoppedAt('breakpoint', OUT, h.lineOf(OUT, 'partial-stop'));
        await s.waitOutput('partial'); // while stopped: a line without its end is passed on
        await s.req('continue', { threadId: stop.threadId });
        await s.stoppedAt('breakpoint', OUT, h.lineOf(OUT, 'split-stop'));
        await s.waitOutput('split ');
        await s.req('continue', { threadId: stop.threadId });
        await s.ended(0);
        const stdout = 'partial line\nh\u00e9llo \u2603\nbad byte \ufffd end\ndirect to fd 1\nsplit \u2603 whole\n';
        if (mode === 'launch') {
          await h.until(() => s.output('stdout') === stdout, `stdout ${JSON.stringify(s.output('stdout'))}`);
          assert.equal(s.output('stderr'), 'to stderr\n');
        } else {
          await h.until(() => s.debuggee.exit, 'the program ended');
          assert.equal(s.debuggee.out, stdout, 'the program\'s own stdout, untouched');
          assert.ok(s.debuggee.err.includes('to stderr\n'));
        }
      });
    });

    it('exit codes: 0, sys.exit(7), 1 after an unhandled exception, os._exit(5)', { timeout: 60000 }, async () => {
      for (const [how, code] of [['zero', 0], ['exit', 7], ['raise', 1], ['osexit', 5]]) {
        await endWith(mode, how, async (s) => {
          if (mode === 'attach') {
            assert.equal((await s.debuggeeExited()).code, code, how);
            await h.until(() => s.socketClosed || s.hasEvent('terminated'), 'the client is told: ' + how);
            if (how !== 'osexit') {
              // A program that ends on its own says so before closing the connection.
              const ex = await s.waitEvent('exited');
              assert.equal(ex.exitCode, code, how);
            }
          } else {
            await s.ended(code);
          }
          if (how === 'raise') await s.waitOutput('LookupError: unhandled end');
        });
      }
    });

    it('a program killed by a signal, one leaving a child behind, one that closes fd 1, one that forks', { timeout: 60000 }, async () => {
      await endWith(mode, 'signal', async (s) => {
        if (mode === 'launch') {
          const ex = await s.ended(128 + 15);
          assert.ok(ex);
          assert.match(s.output(), /SIGTERM|signal 15/, 'the signal is reported');
        } else {
          assert.equal((await s.debuggeeExited()).signal, 'SIGTERM');
          await h.until(() => s.socketClosed || s.hasEvent('terminated'), 'the client sees the end');
        }
      });

      await h.withSession(mode, { program: ENDS, args: ['close'] }, async (s) => {
        await s.setBreakpoints(ENDS, [h.lineOf(ENDS, 'after-close')]);
        await s.configDone();
        const stop = await s.stoppedAt('breakpoint', ENDS, h.lineOf(ENDS, 'after-close'));
        assert.equal((await s.evaluate('2 + 2', stop.frames[0].id)).result, '4', 'the session works with fd 1 closed');
        await s.req('continue', { threadId: stop.threadId });
        if (mode === 'launch') await s.ended(4);
        else assert.equal((await s.debuggeeExited()).code, 4);
        await s.waitOutput('closed fd 1');
      });

      await endWith(mode, 'daemon', async (s) => {
        try {
          if (mode === 'launch') await s.ended(0); // not held up by the child keeping the pipes open
          else assert.equal((await s.debuggeeExited()).code, 0);
        } finally {
          const m = /daemon (\d+)/.exec(s.output());
          if (m) try { process.kill(Number(m[1]), 'SIGKILL'); } catch (e) { /* gone */ }
        }
      });

      await h.withSession(mode, { program: ENDS, args: ['fork'] }, async (s) => {
        // A breakpoint the forked child runs over: the child has no client and must not wait for one.
        await s.setBreakpoints(ENDS, [h.lineOf(ENDS, 'after-fork'), h.lineOf(ENDS, 'child-loop')]);
        await s.configDone();
        const stop = await s.stoppedAt('breakpoint', ENDS, h.lineOf(ENDS, 'after-fork'));
        assert.equal((await s.evaluate('status', stop.frames[0].id)).result, '0', 'the child ended well');
        await s.req('continue', { threadId: stop.threadId });
        if (mode === 'launch') await s.ended(0);
        else assert.equal((await s.debuggeeExited()).code, 0);
        await s.waitOutput('child total 4950');
        await s.waitOutput('parent saw child status 0');
        await h.sleep(200);
        const exits = s.dc.events.filter((e) => e.event === 'exited').length;
        assert.ok(mode === 'launch' ? exits === 1 : exits <= 1, `one exited event, the parent's (${exits})`);
        assert.deepEqual(s.unconsumed('stopped'), [], 'the child did not stop');
      });
    });

    it('the program reading its stdin gets end of file, not the protocol stream', { timeout: 60000 }, async () => {
      const prog = h.program('reads_stdin.py');
      await h.withSession(mode, { program: prog }, async (s) => {
        await s.setBreakpoints(prog, [h.lineOf(prog, 'after-read')]);
        await s.configDone();
        const stop = await s.stoppedAt('breakpoint', prog, h.lineOf(prog, 'after-read'));
        assert.equal((await s.evaluate('line, len(rest)', stop.frames[0].id)).result, "('<eof>', 0)");
        await s.req('continue', { threadId: stop.threadId });
        if (mode === 'launch') await s.ended(0);
        else assert.equal((await s.debuggeeExited()).code, 0);
        await s.waitOutput("stdin '<eof>' rest 0");
      });
    });
  });
}
