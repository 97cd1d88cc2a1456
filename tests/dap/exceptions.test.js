'use strict';
// Exception filters (raised, uncaught, printed, the default), exceptionOptions,
// exceptionInfo, and justMyCode stepping, through both entry points.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');

const PROG = h.program('exceptions.py');
const E = (m) => h.lineOf(PROG, m);
const STD = h.program('stdlib_calls.py');

// Runs exceptions.py with `filters` (undefined: none sent) and returns the lines and
// exception ids of the stops, in order, continuing each; checks the exit code 1.
async function exceptionStops(mode, config) {
  const stops = [];
  await h.withSession(mode, { program: PROG }, async (s) => {
    if (config) await s.req('setExceptionBreakpoints', config);
    await s.configDone();
    for (;;) {
      const next = await s.waitAny(['stopped', 'exited']);
      if (next.event === 'exited') {
        assert.equal(next.body.exitCode, 1, 'an unhandled exception ends the program with 1');
        break;
      }
      const body = next.body;
      assert.equal(body.reason, 'exception');
      const st = (await s.req('stackTrace', { threadId: body.threadId })).body.stackFrames;
      const info = (await s.req('exceptionInfo', { threadId: body.threadId })).body;
      stops.push([st[0].line, info.exceptionId, st[0].source && st[0].source.path]);
      if (st[0].line === E('raise-uncaught')) {
        assert.match(info.exceptionId, /RuntimeError/);
        assert.match(info.description, /nobody catches/);
        assert.ok(['unhandled', 'userUnhandled', 'always'].includes(info.breakMode), info.breakMode);
        assert.match(info.details.stackTrace, /uncaught/, 'the traceback text names the raising function');
      }
      await s.req('continue', { threadId: body.threadId });
    }
    await s.waitOutput('RuntimeError: nobody catches');
    await s.waitOutput('ArithmeticError: thread dies');
  });
  return stops;
}

for (const mode of h.MODES) {
  describe(`exceptions (${mode})`, () => {
    it('uncaught (also the default) stops only where nobody catches; raised stops at every raise',
       { timeout: 90000 }, async () => {
      const uncaught = [[E('raise-thread'), 'ArithmeticError'], [E('raise-uncaught'), 'RuntimeError']];
      const ids = (stops) => stops.map(([line, id]) => [line, id.replace(/^exceptions\./, '')]);
      // The caught ValueError is handled by `except Exception` and the KeyError by a
      // handler that prints it: neither is uncaught.
      assert.deepEqual(ids(await exceptionStops(mode, undefined)), uncaught, 'default');
      assert.deepEqual(ids(await exceptionStops(mode, { filters: ['uncaught'] })), uncaught, 'uncaught');
      const raised = await exceptionStops(mode, { filters: ['raised'] });
      assert.deepEqual(raised.filter((x) => x[2] !== PROG), [], 'justMyCode: no stop inside the standard library');
      assert.deepEqual(raised.map((x) => x[0]),
                       [E('raise-caught'), E('raise-printed'), E('raise-thread'), E('raise-uncaught')],
                       JSON.stringify(raised));
      assert.deepEqual(await exceptionStops(mode, { filters: [] }), [], 'no filter: no stop');
    });

    it('printed stops where a traceback is printed for the program; exceptionOptions map onto the type lists',
       { timeout: 60000 }, async () => {
      // The end of a thread and of the program print their exceptions.
      const printed = await exceptionStops(mode, { filters: ['printed'] });
      assert.ok(printed.some(([, id]) => /ArithmeticError/.test(id)), 'at the exception ending the thread: ' +
                JSON.stringify(printed));
      assert.ok(printed.some(([, id]) => /RuntimeError/.test(id)), 'at the exception ending the program');
      assert.ok(!printed.some(([, id]) => /ValueError/.test(id)), 'not at the exception caught silently');

      const opts = await exceptionStops(mode, {
        filters: ['uncaught'],
        exceptionOptions: [
          { path: [{ names: ['ValueError'] }], breakMode: 'always' },
          { path: [{ names: ['RuntimeError'] }], breakMode: 'never' },
        ],
      });
      assert.deepEqual(opts.map(([line]) => line), [E('raise-caught'), E('raise-thread')], JSON.stringify(opts));
    });

    it('justMyCode: stepping skips the standard library, its frames shown subtle; off, it steps in', { timeout: 60000 },
       async () => {
      for (const justMyCode of [undefined, false]) {
        await h.withSession(mode, { program: STD, justMyCode }, async (s) => {
          await s.setBreakpoints(STD, [h.lineOf(STD, 'call-json')]);
          await s.configDone();
          let stop = await s.stoppedAt('breakpoint', STD, h.lineOf(STD, 'call-json'));
          await s.req('stepIn', { threadId: stop.threadId });
          stop = await s.stopped('step');
          const top = stop.frames[0];
          if (justMyCode === false) {
            assert.match(top.source.path, /\/json\/__init__\.py$/, 'into the standard library');
          } else {
            assert.equal(top.name, 'hook', 'the next user code, called back from json');
            assert.equal(top.line, h.lineOf(STD, 'hook-body'));
            const lib = stop.frames.filter((f) => /\/json\//.test(f.source && f.source.path || ''));
            assert.ok(lib.length >= 1, 'json frames are on the stack');
            for (const f of lib) assert.equal(f.presentationHint, 'subtle', f.name);
            await s.req('stepOut', { threadId: stop.threadId });
            stop = await s.stopped('step');
            assert.equal(stop.frames[0].source.path, STD, 'stepping out does not stop in json');
          }
          await s.setBreakpoints(STD, []);
          await s.req('continue', { threadId: stop.threadId });
          await s.ended(0);
          await s.waitOutput("json [u'a', 'seen']");
        });
      }
    });
  });
}
