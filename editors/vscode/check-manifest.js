// Checks what the packager does not: every configuration the extension offers carries
// the attributes it documents, and the extension starts the adapter with the configured
// interpreter. Run by CTest after `vsce package` (node check-manifest.js).
'use strict';
const assert = require('assert');
const Module = require('module');
const path = require('path');

const manifest = require('./package.json');
const debuggers = manifest.contributes.debuggers;
assert.strictEqual(debuggers.length, 1);
const vigil = debuggers[0];
assert.strictEqual(vigil.type, 'vigil');

const launch = vigil.configurationAttributes.launch.properties;
for (const key of ['program', 'args', 'cwd', 'env', 'stopOnEntry', 'python']) {
  assert.ok(launch[key], 'launch attribute missing: ' + key);
}
const attach = vigil.configurationAttributes.attach.properties;
for (const key of ['connect', 'processId', 'python']) {
  assert.ok(attach[key], 'attach attribute missing: ' + key);
}
const snippets = vigil.configurationSnippets.map((s) => s.body);
assert.deepStrictEqual(snippets.map((b) => [b.type, b.request]),
                       [['vigil', 'launch'], ['vigil', 'attach'], ['vigil', 'attach']]);
assert.ok(snippets[1].connect && snippets[2].processId, 'attach snippets: by port and by process');
for (const body of snippets.concat(vigil.initialConfigurations)) {
  for (const key of Object.keys(body)) {
    if (['type', 'request', 'name'].includes(key)) continue;
    const known = body.request === 'launch' ? launch : attach;
    assert.ok(known[key], body.name + ': attribute not declared: ' + key);
  }
}
assert.ok(manifest.activationEvents.includes('onDebugResolve:vigil'));

// The extension against a stand-in for the editor's API.
const registered = {};
const stub = {
  DebugAdapterExecutable: class {
    constructor(command, args) { this.command = command; this.args = args; }
  },
  debug: {
    registerDebugAdapterDescriptorFactory: (type, f) => { registered.factory = [type, f]; return {}; },
    registerDebugConfigurationProvider: (type, p) => { registered.provider = [type, p]; return {}; },
  },
  commands: {registerCommand: (name, f) => { registered.command = [name, f]; return {}; }},
  workspace: {getConfiguration: () => ({get: () => '/opt/py27/bin/python2.7'})},
  window: {activeTextEditor: undefined},
};
const load = Module._load;
Module._load = function (request, parent, isMain) {
  return request === 'vscode' ? stub : load.call(this, request, parent, isMain);
};
const extension = require(path.join(__dirname, manifest.main));
Module._load = load;

const subscriptions = [];
extension.activate({subscriptions});
assert.strictEqual(subscriptions.length, 3);
assert.strictEqual(registered.factory[0], 'vigil');
assert.strictEqual(registered.command[0], vigil.variables.pickProcess);
const factory = registered.factory[1];
let exe = factory.createDebugAdapterDescriptor({configuration: {python: '/usr/bin/python2.7'}});
assert.deepStrictEqual([exe.command, exe.args], ['/usr/bin/python2.7', ['-m', 'vigil.dap']]);
exe = factory.createDebugAdapterDescriptor({configuration: {}});
assert.strictEqual(exe.command, '/opt/py27/bin/python2.7', 'the vigil.python setting');
const provider = registered.provider[1];
assert.strictEqual(provider.resolveDebugConfiguration(undefined, {}), undefined,
                   'F5 without a Python file open does nothing');
const config = {type: 'vigil', request: 'attach', name: 'x', processId: 12};
assert.strictEqual(provider.resolveDebugConfiguration(undefined, config), config);
assert.ok(Array.isArray(extension.pythonProcesses()));
console.log('manifest and extension: ok');
