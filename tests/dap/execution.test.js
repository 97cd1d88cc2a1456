'use strict';
// Stepping, set next statement, pause, terminate, and disconnect leaving the program
// running (then a second client), through both entry points.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const h = require('./lib/harness');
const procfs = require('./lib/procfs');

const STEP = h.program('stepping.py');
const BUSY = h.program('busy.py');
const S = (m) => h.lineOf(STEP, m);

function tempFile(tag) {
  return path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'vigil-dap-')), tag);
}

async function mainThread(s) {
  const threads = (await s.req('threads')).body.threads;
  assert.equal(threads.length, 1, JSON.stringify(threads));
  return threads[0].id;
}

for (const mode of h.MODES) {
  describe(`execution (${mode})`, () => {
    it('stepIn, next, stepOut, then goto within the function and not outside it', { timeout: 60000 }, async () => {
      await h.withSession(mode, { program: STEP }, async (s) => {
        await s.setBreakpoints(STEP, [S('outer-call'), S('goto-from')]);
        await s.configDone();
        let stop = await s.stoppedAt('breakpoint', STEP, S('outer-call'));
        const tid = stop.threadId;
        assert.equal(stop.body.allThreadsStopped, true);
        await s.req('stepIn', { threadId: tid });
        stop = await s.stoppedAt('step', STEP, S('inner-first'));
        assert.equal(stop.frames[0].name, 'inner');
        assert.equal(stop.frames[1].name, 'outer');
        await s.req('next', { threadId: tid });
        stop = await s.stoppedAt('step', STEP, S('inner-return'));
        assert.equal((await s.evaluate('y', stop.frames[0].id)).result, '2');
        await s.req('stepOut', { threadId: tid });
        stop = await s.stopped('step');
        assert.equal(stop.frames[0].name, 'outer', 'back in the caller');
        assert.ok([S('outer-call'), S('outer-after')].includes(stop.frames[0].line), `line ${stop.frames[0].line}`);
        while (stop.frames[0].line !== S('outer-after') + 1) {
          await s.req('next', { threadId: tid });
          stop = await s.stopped('step');
          assert.equal(stop.frames[0].name, 'outer');
        }
        assert.equal((await s.evaluate('c', stop.frames[0].id)).result, '5');

        await s.req('continue', { threadId: tid });
        stop = await s.stoppedAt('breakpoint', STEP, S('goto-from'));
        const outside = (await s.req('gotoTargets', { source: { path: STEP }, line: S('main-print') })).body.targets;
        if (outside.length) {
          await assert.rejects(s.req('goto', { threadId: tid, targetId: outside[0].id }), 'no jump out of the function');
        }
        const targets = (await s.req('gotoTargets', { source: { path: STEP }, line: S('goto-to') })).body.targets;
        assert.equal(targets.length, 1, JSON.stringify(targets));
        assert.equal(targets[0].line, S('goto-to'));
        await s.req('goto', { threadId: tid, targetId: targets[0].id });
        stop = await s.stoppedAt('goto', STEP, S('goto-to'));
        assert.equal((await s.evaluate('x', stop.frames[0].id)).result, '1', 'the skipped line did not run');
        await s.req('continue', { threadId: tid });
        await s.ended(0);
        await s.waitOutput('outer 5 jumper 6');
      });
    });

    it('next over a raise lands in its handler; next at a return goes on in the caller', { timeout: 60000 }, async () => {
      await h.withSession(mode, { program: STEP }, async (s) => {
        await s.setBreakpoints(STEP, [S('raises')]);
        await s.configDone();
        const stop = await s.stoppedAt('breakpoint', STEP, S('raises'));
        await s.req('next', { threadId: stop.threadId });
        await s.stoppedAt('step', STEP, S('handler'));
        await s.req('next', { threadId: stop.threadId });
        await s.stoppedAt('step', STEP, S('recover-return'));
        await s.req('next', { threadId: stop.threadId });
        const back = await s.stopped('step');
        assert.equal(back.frames[0].name, 'main', 'back in the caller');
        assert.ok([S('call-recover'), S('call-recover') + 1].includes(back.frames[0].line), `line ${back.frames[0].line}`);
        await s.req('continue', { threadId: stop.threadId });
        await s.ended(0);
        assert.deepEqual(s.unconsumed('stopped'), [], 'no stop for the exception the program caught');
      });
    });

    it('goto into the middle of a loop is refused and the program goes on unharmed', { timeout: 60000 }, async () => {
      await h.withSession(mode, { program: STEP }, async (s) => {
        await s.setBreakpoints(STEP, [S('loop-before')]);
        await s.configDone();
        const stop = await s.stoppedAt('breakpoint', STEP, S('loop-before'));
        const targets = (await s.req('gotoTargets', { source: { path: STEP }, line: S('loop-body') })).body.targets;
        if (targets.length) {
          await assert.rejects(s.req('goto', { threadId: stop.threadId, targetId: targets[0].id }));
        }
        const here = await s.req('stackTrace', { threadId: stop.threadId });
        assert.equal(here.body.stackFrames[0].line, S('loop-before'), 'still where it stopped');
        await s.req('next', { threadId: stop.threadId });
        await s.stoppedAt('step', STEP, S('loop-before') + 1);
        await s.req('continue', { threadId: stop.threadId });
        await s.ended(0);
      });
    });

    it('next over a call stops at a breakpoint inside it, and the step is then over', { timeout: 60000 }, async () => {
      await h.withSession(mode, { program: STEP }, async (s) => {
        await s.setBreakpoints(STEP, [S('outer-call'), S('inner-return')]);
        await s.configDone();
        const stop = await s.stoppedAt('breakpoint', STEP, S('outer-call'));
        await s.req('next', { threadId: stop.threadId });
        const inside = await s.stoppedAt('breakpoint', STEP, S('inner-return'));
        assert.equal(inside.frames[0].name, 'inner');
        await s.setBreakpoints(STEP, []);
        await s.req('continue', { threadId: stop.threadId });
        await s.ended(0);
        assert.deepEqual(s.unconsumed('stopped'), [], 'the interrupted next does not stop later');
      });
    });

    it('pause stops a busy loop; the program goes on after a statement evaluated in it', { timeout: 60000 }, async () => {
      await h.withSession(mode, { program: BUSY, args: ['-'] }, async (s) => {
        await s.configDone();
        await s.waitOutput('busy start');
        const tid = await mainThread(s);
        // Evaluation while the program runs is answered (a result or a refusal), not left hanging.
        await s.req('evaluate', { expression: '1 + 1', context: 'repl' }).catch((e) => {
          if (/no answer|gone/.test(e.message)) throw e;
        });
        await s.req('pause', { threadId: tid });
        const stop = await s.stopped('pause');
        assert.equal(stop.threadId, tid);
        assert.ok(['tick', 'busy'].includes(stop.frames[0].name), stop.frames[0].name);
        assert.equal(stop.frames[0].source.path, BUSY);
        await s.evaluate("state['stop'] = True", stop.frames[0].id);
        await s.req('continue', { threadId: tid });
        await s.ended(0);
        await s.waitOutput('busy end stop=True');
      });
    });

    it('a breakpoint set while the program runs stops it', { timeout: 60000 }, async () => {
      await h.withSession(mode, { program: BUSY, args: ['-', '0.002'] }, async (s) => {
        await s.configDone();
        await s.waitOutput('busy start');
        const [bp] = await s.setBreakpoints(BUSY, [h.lineOf(BUSY, 'tick')]);
        assert.equal(bp.verified, true);
        const stop = await s.stoppedAt('breakpoint', BUSY, h.lineOf(BUSY, 'tick'));
        await s.setBreakpoints(BUSY, []);
        await s.evaluate("state['stop'] = True", stop.frames[0].id);
        await s.req('continue', { threadId: stop.threadId });
        if (mode === 'launch') await s.ended(0);
        else assert.equal((await s.debuggeeExited()).code, 0);
        await s.waitOutput('busy end stop=True');
      });
    });

    it('terminate ends a running program', { timeout: 60000 }, async () => {
      await h.withSession(mode, { program: BUSY, args: ['-'] }, async (s) => {
        await s.configDone();
        await s.waitOutput('busy start');
        await s.req('terminate', {});
        await s.waitEvent('terminated');
        if (s.debuggee) await s.debuggeeExited();
        await h.sleep(200);
        assert.ok(!s.output().includes('busy end'), 'the program did not run to its end');
      });
    });

    it('disconnect without terminating leaves the program running freely' +
       (mode === 'attach' ? ', and a second client attaches' : ''), { timeout: 60000 }, async () => {
      const marker = tempFile('finished');
      await h.withSession(mode, { program: BUSY, args: [marker, '0.005'] }, async (s) => {
        await s.setBreakpoints(BUSY, [h.lineOf(BUSY, 'tick')]);
        await s.configDone();
        const stop = await s.stoppedAt('breakpoint', BUSY, h.lineOf(BUSY, 'tick'));
        if (mode === 'launch') {
          // The breakpoint stays set: after the disconnect the program must run past it
          // without stopping, 50 more ticks, and write its marker.
          await s.evaluate("state['stop_after'] = state['ticks'] + 50", stop.frames[0].id);
          await s.req('disconnect', { terminateDebuggee: false });
          s.connected = false;
          const text = await h.until(() => fs.existsSync(marker) && fs.readFileSync(marker, 'utf8'),
                                     'the program wrote its marker after the disconnect');
          assert.match(text, /^finished \d+$/);
          return;
        }
        const before = Number((await s.evaluate("state['ticks']", stop.frames[0].id)).result);
        await s.req('disconnect', { terminateDebuggee: false });
        s.connected = false;
        await h.sleep(300);
        assert.equal(s.debuggee.exit, null, 'still running');
        const second = await h.connectTo(s.port);
        try {
          await h.attachTo(second, (c) => c.setBreakpoints(BUSY, [h.lineOf(BUSY, 'tick')]));
          const again = await second.stoppedAt('breakpoint', BUSY, h.lineOf(BUSY, 'tick'));
          const ticks = Number((await second.evaluate("state['ticks']", again.frames[0].id)).result);
          assert.ok(ticks > before + 5, `the program ran between the clients (${before} -> ${ticks})`);
          await second.setBreakpoints(BUSY, []);
          await second.evaluate("state['stop'] = True", again.frames[0].id);
          await second.req('continue', { threadId: again.threadId });
          assert.deepEqual(await s.debuggeeExited(), { code: 0, signal: null });
          assert.match(fs.readFileSync(marker, 'utf8'), /^finished \d+$/);
        } finally {
          await second.close();
        }
      });
    });

    if (mode === 'launch') {
      it('stopOnEntry stops at the first line; the program\'s link to the adapter is no listening socket',
         { timeout: 60000 }, async () => {
        await h.withSession(mode, { program: STEP, stopOnEntry: true }, async (s) => {
          await s.configDone();
          const stop = await s.stopped('entry');
          assert.equal(stop.frames[0].source.path, STEP);
          assert.equal(stop.frames.length, 1, 'only the program\'s module frame');
          const programs = procfs.childrenOf(s.dc._adapterProcess.pid);
          assert.equal(programs.length, 1, 'the program runs as a process of its own');
          assert.deepEqual(procfs.listeningSocketsOf(programs[0]), [], 'no socket another process could connect to');
          assert.deepEqual(procfs.listeningSocketsOf(s.dc._adapterProcess.pid), [], 'nor in the adapter');
          await s.req('continue', { threadId: stop.threadId });
          await s.ended(0);
        });
      });

      it('the other builds of the core (launch option core) stop and step the same', { timeout: 60000 }, async () => {
        for (const core of ['vigil20', 'vigil15']) {
          await h.withSession(mode, { program: STEP, launch: { core } }, async (s) => {
            await s.setBreakpoints(STEP, [S('outer-call')]);
            await s.configDone();
            const stop = await s.stoppedAt('breakpoint', STEP, S('outer-call'));
            await s.req('stepIn', { threadId: stop.threadId });
            const inner = await s.stoppedAt('step', STEP, S('inner-first'));
            assert.equal((await s.evaluate('x', inner.frames[0].id)).result, '1', core);
            assert.equal((await s.evaluate(`'${core}' in __import__('sys').modules`, inner.frames[0].id)).result, 'True',
                         `${core} is the core in use`);
            await s.req('continue', { threadId: stop.threadId });
            await s.ended(0);
            await s.waitOutput('outer 5 jumper 15');
          });
        }
      });

      it('launch sets the program\'s cwd, environment and interpreter', { timeout: 60000 }, async () => {
        const cwd = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'vigil-cwd-')));
        const env = { VIGIL_DAP_TEST: 'from launch' };
        await h.withSession(mode, { program: h.program('environ.py'), cwd, env, launch: { python: h.PYTHON } }, async (s) => {
          await s.configDone();
          await s.ended(0);
          await s.waitOutput(`python ${h.PYTHON}`);
          assert.ok(s.output('stdout').includes(`cwd ${cwd}\n`), s.output());
          assert.ok(s.output('stdout').includes('env from launch\n'), s.output());
        });
      });
    }

    it('a module runs as -m runs it, with its arguments', { timeout: 60000 }, async () => {
      await h.withSession(mode, { module: 'progmod', args: ['a', 'b'] }, async (s) => {
        const mod = h.program('progmod.py');
        await s.setBreakpoints(mod, [h.lineOf(mod, 'module-line')]);
        await s.configDone();
        const stop = await s.stoppedAt('breakpoint', mod, h.lineOf(mod, 'module-line'));
        assert.equal(stop.frames.length, 1, 'no runner frames below the module');
        await s.req('continue', { threadId: stop.threadId });
        await s.ended(0);
        await s.waitOutput('module __main__ argv a b');
      });
    });
  });
}
