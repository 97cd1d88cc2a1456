'use strict';
// Line breakpoints (moved, unverified, hit conditions, conditions, log points, in a
// module imported later) and function breakpoints, through both entry points.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const h = require('./lib/harness');

const PROG = h.program('breakpoints.py');
const LATE = h.program('late_mod.py');
const L = (m) => h.lineOf(PROG, m);

// Output events of the protocol itself (log points), whatever their category.
function eventText(s) {
  return s.dc.events.filter((e) => e.event === 'output').map((e) => e.body.output).join('');
}

for (const mode of h.MODES) {
  describe(`breakpoints (${mode})`, () => {
    it('line breakpoints: moved to code, unverified past the end, hit conditions, conditions, log points, late import',
       { timeout: 90000 }, async () => {
      await h.withSession(mode, { program: PROG }, async (s) => {
        const bps = await s.setBreakpoints(PROG, [
          L('before-blank') + 1, // a blank line
          L('comment-line'),
          { line: L('hit-eq2'), hitCondition: '2' },
          { line: L('hit-ge4'), hitCondition: '>= 4' },
          { line: L('hit-mod2'), hitCondition: '% 2' },
          { line: L('hit-gt5'), hitCondition: '> 5' },
          { line: L('log'), logMessage: 'i={i} sq={i * i}' },
          { line: L('cond'), condition: 'i == 3' },
          L('after-end'),
          L('last-code') + 500,
        ]);
        assert.deepEqual(bps.slice(0, 2).map((b) => [b.verified, b.line]),
                         [[true, L('after-blank')], [true, L('after-comment')]], 'moved to the next line with code');
        for (const [i, m] of ['hit-eq2', 'hit-ge4', 'hit-mod2', 'hit-gt5', 'log', 'cond'].entries()) {
          assert.deepEqual([bps[i + 2].verified, bps[i + 2].line], [true, L(m)], m);
        }
        for (const b of bps.slice(8)) {
          assert.equal(b.verified, false, 'past the last line of code: ' + JSON.stringify(b));
          assert.ok(b.message, 'an unverified breakpoint says why');
        }
        await s.setBreakpoints(LATE, [h.lineOf(LATE, 'late-body')]);
        await s.configDone();

        const expected = [['after-blank'], ['after-comment'], ['hit-eq2', 2], ['hit-mod2', 2], ['cond', 3],
                          ['hit-ge4', 4], ['hit-mod2', 4], ['hit-ge4', 5], ['hit-ge4', 6], ['hit-mod2', 6],
                          ['hit-gt5', 6]];
        for (const [marker, i] of expected) {
          const stop = await s.stoppedAt('breakpoint', PROG, L(marker));
          if (i !== undefined) assert.equal((await s.evaluate('i', stop.frames[0].id)).result, String(i), marker);
          await s.req('continue', { threadId: stop.threadId });
        }
        const late = await s.stoppedAt('breakpoint', LATE, h.lineOf(LATE, 'late-body'));
        assert.equal((await s.evaluate('n', late.frames[0].id)).result, '4');
        await s.req('continue', { threadId: late.threadId });
        await s.ended(0);

        const logged = eventText(s);
        let at = -1;
        for (let i = 1; i <= 6; i++) {
          const next = logged.indexOf(`i=${i} sq=${i * i}`);
          assert.ok(next > at, `log point output for i=${i}, in order: ${JSON.stringify(logged)}`);
          at = next;
        }
        await s.waitOutput('total 21 late 8');
      });
    });

    it('function breakpoints: a function, Class.method, module.function of a module imported later',
       { timeout: 60000 }, async () => {
      await h.withSession(mode, { program: PROG }, async (s) => {
        const r = await s.req('setFunctionBreakpoints', {
          breakpoints: [{ name: 'spaced' }, { name: 'Greeter.greet' }, { name: 'late_mod.compute' }],
        });
        assert.equal(r.body.breakpoints.length, 3);
        for (const b of r.body.breakpoints) assert.equal(b.verified, true, JSON.stringify(r.body.breakpoints));
        await s.configDone();
        for (const [name, file] of [['greet', PROG], ['spaced', PROG], ['compute', LATE]]) {
          const stop = await s.stopped();
          assert.ok(['function breakpoint', 'breakpoint'].includes(stop.body.reason), stop.body.reason);
          assert.ok(stop.frames[0].name.includes(name), `stopped in ${name}: ${stop.frames[0].name}`);
          assert.equal(stop.frames[0].source.path, file);
          await s.req('continue', { threadId: stop.threadId });
        }
        await s.ended(0);
      });
    });

    it('setBreakpoints replaces the set of a file: a removed breakpoint no longer stops', { timeout: 60000 }, async () => {
      await h.withSession(mode, { program: PROG }, async (s) => {
        const [, , bad] = await s.setBreakpoints(PROG, [L('hit-eq2'), L('cond'), { line: L('log'), condition: 'i ==' }]);
        assert.equal(bad.verified, false, 'a condition that does not compile is refused');
        assert.ok(bad.message, 'with a message');
        await s.configDone();
        const stop = await s.stoppedAt('breakpoint', PROG, L('hit-eq2'));
        const now = await s.setBreakpoints(PROG, [L('cond')]);
        assert.equal(now[0].verified, true);
        await s.req('continue', { threadId: stop.threadId });
        // Only `cond` is left: it stops once per iteration, never at hit-eq2 again.
        for (let i = 1; i <= 6; i++) {
          const again = await s.stoppedAt('breakpoint', PROG, L('cond'));
          assert.equal((await s.evaluate('i', again.frames[0].id)).result, String(i));
          if (i === 3) await s.setBreakpoints(PROG, []);
          await s.req('continue', { threadId: again.threadId });
          if (i === 3) break;
        }
        await s.ended(0);
        assert.deepEqual(s.unconsumed('stopped'), [], 'no stop after the set was emptied');
      });
    });

    it('hitCondition == N is a temporary breakpoint: one stop, then reported removed', { timeout: 60000 }, async () => {
      await h.withSession(mode, { program: PROG }, async (s) => {
        const [tmp, other] = await s.setBreakpoints(PROG, [{ line: L('cond'), hitCondition: '== 3' },
                                                           { line: L('hit-gt5'), hitCondition: '> 5' }]);
        assert.equal(tmp.verified, true);
        assert.ok(tmp.id !== undefined, 'an id to report its removal by');
        await s.configDone();
        const stop = await s.stoppedAt('breakpoint', PROG, L('cond'));
        assert.equal((await s.evaluate('i', stop.frames[0].id)).result, '3');
        const removed = await s.waitEvent('breakpoint', (b) => b.reason === 'removed');
        assert.equal(removed.breakpoint.id, tmp.id);
        assert.notEqual(removed.breakpoint.id, other.id);
        await s.req('continue', { threadId: stop.threadId });
        const last = await s.stoppedAt('breakpoint', PROG, L('hit-gt5'));
        assert.equal((await s.evaluate('i', last.frames[0].id)).result, '6', 'the other breakpoint counted on');
        await s.req('continue', { threadId: last.threadId });
        await s.ended(0);
        assert.deepEqual(s.unconsumed('stopped'), [], 'no second stop at the removed breakpoint');
      });
    });

    it('a program in a directory whose name has spaces and non-ASCII letters', { timeout: 60000 }, async () => {
      const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'vigil dap \u00e9t\u00e9 ')));
      for (const f of ['breakpoints.py', 'late_mod.py']) fs.copyFileSync(h.program(f), path.join(dir, f));
      const prog = path.join(dir, 'breakpoints.py');
      const late = path.join(dir, 'late_mod.py');
      await h.withSession(mode, { program: prog, cwd: dir }, async (s) => {
        const [bp] = await s.setBreakpoints(prog, [L('before-blank') + 1]);
        assert.deepEqual([bp.verified, bp.line], [true, L('after-blank')]);
        await s.setBreakpoints(late, [h.lineOf(late, 'late-body')]);
        await s.configDone();
        const stop = await s.stoppedAt('breakpoint', prog, L('after-blank'));
        assert.equal(stop.frames[stop.frames.length - 1].source.path, prog);
        await s.req('continue', { threadId: stop.threadId });
        const again = await s.stoppedAt('breakpoint', late, h.lineOf(late, 'late-body'));
        const loaded = (await s.req('loadedSources', {})).body.sources;
        assert.ok(loaded.some((x) => x.path === late), JSON.stringify(loaded.map((x) => x.path)));
        await s.req('continue', { threadId: again.threadId });
        await s.ended(0);
      });
    });

    it('a program started by a relative path that changes directory', { timeout: 60000 }, async () => {
      const prog = h.program('chdir.py');
      await h.withSession(mode, { program: 'chdir.py', cwd: h.PROGRAMS }, async (s) => {
        await s.setBreakpoints(prog, [h.lineOf(prog, 'after-chdir')]);
        await s.configDone();
        const stop = await s.stoppedAt('breakpoint', prog, h.lineOf(prog, 'after-chdir'));
        assert.equal(stop.frames[stop.frames.length - 1].source.path, prog, 'the module frame too');
        await s.req('continue', { threadId: stop.threadId });
        await s.ended(0);
      });
    });

    it('a breakpoint set through a symbolic link to the program\'s directory', { timeout: 60000 }, async () => {
      const link = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'vigil-link-')), 'programs');
      fs.symlinkSync(h.PROGRAMS, link);
      const viaLink = path.join(link, 'breakpoints.py');
      await h.withSession(mode, { program: PROG }, async (s) => {
        const [bp] = await s.setBreakpoints(viaLink, [L('after-blank')]);
        assert.equal(bp.verified, true);
        await s.configDone();
        const stop = await s.stopped('breakpoint');
        assert.ok([PROG, viaLink].includes(stop.frames[0].source.path), stop.frames[0].source.path);
        assert.equal(stop.frames[0].line, L('after-blank'));
        await s.req('continue', { threadId: stop.threadId });
        await s.ended(0);
      });
    });
  });
}
