'use strict';
// Scopes, variables of every kind with paging and bounded previews, setVariable, and
// evaluate in its contexts, through both entry points.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const h = require('./lib/harness');

const PROG = h.program('values.py');

async function children(s, v, extra = {}) {
  assert.ok(v.variablesReference > 0, `${v.name} has children`);
  return (await s.req('variables', Object.assign({ variablesReference: v.variablesReference }, extra))).body.variables;
}

const byName = (vars) => Object.fromEntries(vars.map((v) => [v.name, v]));
const values = (vars) => vars.map((v) => v.value);

for (const mode of h.MODES) {
  describe(`variables and evaluation (${mode})`, () => {
    it('scopes and the children of every kind of value, paged and bounded', { timeout: 60000 }, async () => {
      await h.withSession(mode, { program: PROG }, async (s) => {
        await s.setBreakpoints(PROG, [h.lineOf(PROG, 'inspect')]);
        await s.configDone();
        const stop = await s.stoppedAt('breakpoint', PROG, h.lineOf(PROG, 'inspect'));
        const frameId = stop.frames[0].id;
        const scopes = (await s.req('scopes', { frameId })).body.scopes;
        assert.ok(scopes.some((x) => /local/i.test(x.name)) && scopes.some((x) => /global/i.test(x.name)),
                  JSON.stringify(scopes));
        const loc = byName(await s.locals(frameId));
        for (const name of ['d', 'lst', 'tup', 'st', 'new', 'old', 'bad', 'big', 'text', 'word', 'n']) {
          assert.ok(loc[name], `local ${name}`);
          assert.ok(loc[name].type, `type of ${name}`);
          assert.equal(loc[name].evaluateName, name);
        }
        assert.equal(loc.n.value, '5');
        assert.equal(loc.n.variablesReference, 0);
        assert.equal(loc.big.indexedVariables, 1000000);
        assert.ok(loc.big.value.length <= 600, `a bounded preview (${loc.big.value.length} chars)`);
        assert.ok(loc.big.value.startsWith('[0, 1, 2'), loc.big.value);
        assert.ok(loc.text.value.length <= 600, `a string cut (${loc.text.value.length} chars)`);
        assert.ok(loc.text.value.includes('100000'), 'the cut string shows its length: ' + loc.text.value.slice(-60));
        assert.match(loc.bad.value, /ValueError|no repr for you/, 'a raising __repr__ shows the error');
        assert.ok(loc.word.value.includes('\u00e9t\u00e9') || loc.word.value.includes('\\xe9t\\xe9'), loc.word.value);

        const d = byName(await children(s, loc.d));
        const k1 = Object.values(d).find((v) => v.name.includes('k1'));
        assert.ok(k1, Object.keys(d).join(' '));
        assert.equal(k1.value, '1');
        assert.equal((await s.evaluate(k1.evaluateName, frameId)).result, '1', 'evaluateName of a dict item');
        const k2 = Object.values(d).find((v) => v.name.includes('k2'));
        assert.deepEqual(values(await children(s, k2)).slice(0, 2), ['1', '2'], 'nested children');
        assert.deepEqual(values(await children(s, loc.lst)).slice(0, 3), ['10', '20', '30']);
        assert.deepEqual(values(await children(s, loc.tup)).slice(0, 2), ['1', "'x'"]);
        assert.ok(values(await children(s, loc.st)).includes('7'));
        const nw = byName(await children(s, loc.new));
        assert.equal(nw.a.value, '1');
        assert.equal(nw.b.value, "'two'");
        assert.equal(byName(await children(s, loc.old)).c.value, '3', 'a classic instance');

        const page = await children(s, loc.big, { filter: 'indexed', start: 500000, count: 100 });
        assert.equal(page.length, 100);
        assert.equal(page[0].value, '500000');
        assert.equal(page[99].value, '500099');
        assert.equal((await s.evaluate(page[7].evaluateName, frameId)).result, '500007');

        assert.equal(loc.bigdict.namedVariables, 100000);
        assert.ok(loc.bigdict.value.length <= 600, `a bounded preview (${loc.bigdict.value.length} chars)`);
        const named = await children(s, loc.bigdict, { filter: 'named', start: 99990, count: 10 });
        assert.equal(named.length, 10, 'a page of named children');
        for (const v of named) assert.equal(v.value, String(-Number(v.name.replace(/\D/g, ''))), JSON.stringify(v));
        const unpaged = await children(s, loc.bigdict);
        assert.ok(unpaged.length > 0 && unpaged.length <= 5000, `children without a count are bounded (${unpaged.length})`);

        await s.req('continue', { threadId: stop.threadId });
        await s.ended(0);
      });
    });

    it('setVariable writes back into the frame; evaluate in repl, hover, watch and another frame; completions',
       { timeout: 60000 }, async () => {
      await h.withSession(mode, { program: PROG }, async (s) => {
        await s.setBreakpoints(PROG, [h.lineOf(PROG, 'inspect')]);
        await s.configDone();
        const stop = await s.stoppedAt('breakpoint', PROG, h.lineOf(PROG, 'inspect'));
        const frameId = stop.frames[0].id;
        const scopes = (await s.req('scopes', { frameId })).body.scopes;
        const locRef = scopes.find((x) => /local/i.test(x.name)).variablesReference;
        const set = await s.req('setVariable', { variablesReference: locRef, name: 'n', value: '6 * 7' });
        assert.equal(set.body.value, '42');
        const lst = byName(await s.locals(frameId)).lst;
        const items = await children(s, lst);
        await s.req('setVariable', { variablesReference: lst.variablesReference, name: items[1].name, value: '99' });
        assert.equal((await s.evaluate('lst', frameId)).result, '[10, 99, 30]');
        const loc = byName(await s.locals(frameId));
        const k1 = (await children(s, loc.d)).find((v) => v.name.includes('k1'));
        await s.req('setVariable', { variablesReference: loc.d.variablesReference, name: k1.name, value: "'one'" });
        await s.req('setVariable', { variablesReference: loc.new.variablesReference, name: 'a', value: '7' });
        assert.equal((await s.evaluate("(d['k1'], new.a)", frameId)).result, "('one', 7)", 'a dict item and an attribute set');
        await assert.rejects(s.req('setVariable', { variablesReference: locRef, name: 'n', value: '1 +' }),
                             'a value that does not compile is refused');
        assert.equal((await s.evaluate('n', frameId, 'watch')).result, '42');

        const hover = await s.evaluate('lst', frameId, 'hover');
        assert.ok(hover.variablesReference > 0);
        assert.equal((await s.evaluate('n * 2', frameId, 'watch')).result, '84');
        await s.evaluate('extra = n + 1', frameId); // a statement
        assert.equal((await s.evaluate('extra', frameId)).result, '43');
        const huge = await s.evaluate("'y' * 10000000", frameId);
        assert.ok(huge.result.length <= 600, `an evaluated value is bounded too (${huge.result.length} chars)`);
        const bad = await s.evaluate('no_such_name', frameId).then((r) => r.result, (e) => e.message);
        assert.match(bad, /NameError/);
        const caller = stop.frames[1];
        assert.equal(caller.name, 'caller');
        assert.equal((await s.evaluate('caller_local', caller.id)).result, "'from the caller'");

        const comp = (await s.req('completions', { frameId, text: 'lst.app', column: 8 })).body.targets;
        assert.ok(comp.some((t) => t.label === 'append'), JSON.stringify(comp));
        const names = (await s.req('completions', { frameId, text: 'ne', column: 3 })).body.targets;
        assert.ok(names.some((t) => t.label === 'new'), JSON.stringify(names));

        await s.req('continue', { threadId: stop.threadId });
        await s.ended(0);
        await s.waitOutput('n 42 second 99');
      });
    });

    it('source of code without a file; modules and loaded sources', { timeout: 60000 }, async () => {
      await h.withSession(mode, { program: PROG }, async (s) => {
        await s.setBreakpoints(PROG, [h.lineOf(PROG, 'call-generated')]);
        await s.configDone();
        let stop = await s.stoppedAt('breakpoint', PROG, h.lineOf(PROG, 'call-generated'));
        await s.req('stepIn', { threadId: stop.threadId });
        stop = await s.stopped('step');
        const gen = stop.frames[0];
        assert.equal(gen.name, 'generated');
        assert.ok(gen.source.sourceReference > 0, 'code without a file has a source reference: ' + JSON.stringify(gen.source));
        const src = (await s.req('source', { source: gen.source, sourceReference: gen.source.sourceReference })).body;
        assert.ok(src.content.includes('w = v * 3'), src.content);

        const mods = (await s.req('modules', { startModule: 0, moduleCount: 0 })).body.modules;
        assert.ok(mods.some((m) => m.name === '__main__' || m.path === PROG), 'the program in modules');
        assert.ok(mods.some((m) => m.name === 'linecache'), 'a standard module in modules');
        const own = mods.filter((m) => /^vigil/.test(m.name) || (m.path || '').startsWith(path.join(h.REPO, 'python')));
        assert.deepEqual(own, [], 'the debugger\'s own modules are not listed');
        const loaded = (await s.req('loadedSources', {})).body.sources;
        assert.ok(loaded.some((x) => x.path === PROG), 'the program among the loaded sources');
        await s.req('continue', { threadId: stop.threadId });
        await s.ended(0);
        await s.waitOutput('generated 6');
      });

      const LATE = h.program('late_import.py');
      const MOD = h.program('late_mod.py');
      await h.withSession(mode, { program: LATE }, async (s) => {
        await s.setBreakpoints(LATE, [h.lineOf(LATE, 'after-import')]);
        await s.configDone();
        const stop = await s.stoppedAt('breakpoint', LATE, h.lineOf(LATE, 'after-import'));
        const mods = (await s.req('modules', {})).body.modules;
        const late = mods.find((m) => m.name === 'late_mod');
        assert.ok(late, 'an imported module is listed');
        assert.equal(late.path, MOD);
        const loaded = (await s.req('loadedSources', {})).body.sources;
        assert.ok(loaded.some((x) => x.path === MOD), 'its file among the loaded sources');
        await s.req('continue', { threadId: stop.threadId });
        await s.ended(0);
      });
    });
  });
}
