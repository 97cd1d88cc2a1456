'use strict';
// Threads with their names, every thread held at a stop, the debugger's own threads
// and frames invisible, stackTrace paging, evaluation in another thread's frame.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const h = require('./lib/harness');

const PROG = h.program('threads.py');
const OWN = path.join(h.REPO, 'python') + path.sep;

for (const mode of h.MODES) {
  describe(`threads and stacks (${mode})`, () => {
    it('threads, allThreadsStopped, stack paging and frames of another thread', { timeout: 60000 }, async () => {
      await h.withSession(mode, { program: PROG }, async (s) => {
        await s.setBreakpoints(PROG, [h.lineOf(PROG, 'threads-bp')]);
        await s.configDone();
        const stop = await s.stoppedAt('breakpoint', PROG, h.lineOf(PROG, 'threads-bp'));
        assert.equal(stop.body.allThreadsStopped, true);
        const top = stop.frames[0].id;

        const threads = (await s.req('threads')).body.threads;
        assert.deepEqual(threads.map((t) => t.name).sort(), ['MainThread', 'worker-a', 'worker-b'],
                         'the program\'s threads, and only those');
        assert.equal((await s.evaluate('names', top)).result, "['MainThread', 'worker-a', 'worker-b']",
                     'threading.enumerate() as without the debugger');
        assert.equal((await s.evaluate('len(threading.enumerate())', top)).result, '3');

        // stop_here, 26 levels of deep, main, <module>: nothing of the debugger's.
        const all = (await s.req('stackTrace', { threadId: stop.threadId })).body;
        assert.equal(all.stackFrames.length, 29, all.stackFrames.map((f) => f.name).join(' '));
        if (all.totalFrames !== undefined) assert.equal(all.totalFrames, 29);
        for (const f of all.stackFrames) assert.ok(!(f.source && f.source.path || '').startsWith(OWN), f.source.path);
        assert.equal(all.stackFrames[28].name, '<module>');
        assert.equal(all.stackFrames[28].source.path, PROG);
        const paged = [];
        for (let start = 0; start < 29; start += 10) {
          const page = (await s.req('stackTrace', { threadId: stop.threadId, startFrame: start, levels: 10 })).body;
          assert.equal(page.stackFrames.length, Math.min(10, 29 - start));
          assert.equal(page.totalFrames, 29, 'totalFrames on every page');
          paged.push(...page.stackFrames);
        }
        const key = (f) => `${f.id} ${f.name} ${f.line}`;
        assert.deepEqual(paged.map(key), all.stackFrames.map(key));
        assert.equal((await s.evaluate('n', all.stackFrames[5].id)).result, '4', 'a deeper frame\'s own locals');

        const worker = threads.find((t) => t.name === 'worker-a');
        const wstack = (await s.req('stackTrace', { threadId: worker.id, levels: 20 })).body.stackFrames;
        const wf = wstack.find((f) => f.name === 'worker');
        assert.ok(wf, 'the worker frame: ' + wstack.map((f) => f.name).join(' '));
        assert.equal(wf.source.path, PROG);
        // Held in its loop: at the sleep, or at the loop's test when it was held coming back from the sleep.
        assert.ok([h.lineOf(PROG, 'worker-wait') - 1, h.lineOf(PROG, 'worker-wait')].includes(wf.line), `line ${wf.line}`);
        assert.equal((await s.evaluate('mine', wf.id)).result, "'local of a'");
        assert.equal((await s.evaluate('mine', wf.id, 'watch')).result, "'local of a'");
        for (const f of wstack) {
          const p = (f.source && f.source.path) || '';
          assert.ok(!p.startsWith(OWN), 'no frame of the debugger: ' + p);
          if (/\/lib\/python2\.7\//.test(p)) assert.equal(f.presentationHint, 'subtle', `${f.name} of the standard library`);
        }

        await s.req('continue', { threadId: stop.threadId });
        await s.ended(0);
        await s.waitOutput('MainThread,worker-a,worker-b');
      });
    });

    it('pause while the main thread waits in C code: the busy worker stops', { timeout: 60000 }, async () => {
      const prog = h.program('pause_worker.py');
      await h.withSession(mode, { program: prog }, async (s) => {
        await s.configDone();
        await s.waitOutput('spinning');
        const threads = (await s.req('threads')).body.threads;
        assert.deepEqual(threads.map((t) => t.name).sort(), ['MainThread', 'spinner']);
        const spinner = threads.find((t) => t.name === 'spinner');
        await s.req('pause', { threadId: spinner.id });
        const stop = await s.stopped('pause');
        assert.equal(stop.body.allThreadsStopped, true);
        const main = threads.find((t) => t.name === 'MainThread');
        const wstack = (await s.req('stackTrace', { threadId: spinner.id })).body.stackFrames;
        const spin = wstack.find((f) => f.name === 'spin');
        assert.ok(spin, 'the worker is stopped in its loop: ' + wstack.map((f) => f.name).join(' '));
        const mstack = (await s.req('stackTrace', { threadId: main.id })).body.stackFrames;
        assert.equal(mstack[mstack.length - 1].source.path, prog, 'the waiting main thread\'s stack');
        await s.evaluate("state['stop'] = True", spin.id);
        await s.req('continue', { threadId: stop.threadId });
        await s.ended(0);
        await s.waitOutput('joined stop=True');
      });
    });

    it('a breakpoint hit on a worker thread stops that thread, the others held too', { timeout: 60000 }, async () => {
      await h.withSession(mode, { program: PROG }, async (s) => {
        await s.setBreakpoints(PROG, [{ line: h.lineOf(PROG, 'worker-wait'), condition: "tag == 'b'" }]);
        await s.configDone();
        const stop = await s.stoppedAt('breakpoint', PROG, h.lineOf(PROG, 'worker-wait'));
        assert.equal(stop.body.allThreadsStopped, true);
        const threads = (await s.req('threads')).body.threads;
        assert.equal(threads.find((t) => t.id === stop.threadId).name, 'worker-b', 'the stopped thread');
        assert.equal((await s.evaluate('mine', stop.frames[0].id)).result, "'local of b'");
        await s.setBreakpoints(PROG, []);
        await s.req('continue', { threadId: stop.threadId });
        await s.ended(0);
        await s.waitOutput('MainThread,worker-a,worker-b');
      });
    });

    it('a thread still running after the main module ended stops at its breakpoint', { timeout: 60000 }, async () => {
      const prog = h.program('late_thread.py');
      await h.withSession(mode, { program: prog }, async (s) => {
        await s.setBreakpoints(prog, [h.lineOf(prog, 'late-thread')]);
        await s.configDone();
        const stop = await s.stoppedAt('breakpoint', prog, h.lineOf(prog, 'late-thread'));
        assert.equal((await s.evaluate('value', stop.frames[0].id)).result, "'late'");
        await s.waitOutput('main done');
        await s.req('continue', { threadId: stop.threadId });
        if (mode === 'launch') await s.ended(0);
        else assert.equal((await s.debuggeeExited()).code, 0);
        await s.waitOutput('late thread late');
      });
    });
  });
}
