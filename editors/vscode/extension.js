// The vigil debugger in VS Code: the adapter is `python2.7 -m vigil.dap`, run by the
// interpreter a configuration names ("python") or the vigil.python setting.
'use strict';
const fs = require('fs');
const vscode = require('vscode');

function interpreter(config) {
  return config.python || vscode.workspace.getConfiguration('vigil').get('python') || 'python2.7';
}

class AdapterFactory {
  createDebugAdapterDescriptor(session) {
    return new vscode.DebugAdapterExecutable(interpreter(session.configuration), ['-m', 'vigil.dap']);
  }
}

class ConfigurationProvider {
  resolveDebugConfiguration(folder, config) {
    if (!config.type && !config.request && !config.name) {
      // F5 without a launch.json: debug the file in the editor.
      const editor = vscode.window.activeTextEditor;
      if (!editor || editor.document.languageId !== 'python') {
        return undefined;
      }
      return {type: 'vigil', request: 'launch', name: 'vigil: current file',
              program: editor.document.fileName};
    }
    if (config.request === 'launch' && !config.program && !config.module) {
      return vscode.window.showErrorMessage('vigil: set "program" (or "module") to debug').then(() => undefined);
    }
    return config;
  }
}

// Python 2.7 processes of this user, from /proc (Linux).
function pythonProcesses() {
  const uid = process.getuid ? process.getuid() : -1;
  const found = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) continue;
    try {
      if (uid >= 0 && fs.statSync('/proc/' + name).uid !== uid) continue;
      const exe = fs.readlinkSync('/proc/' + name + '/exe');
      const maps = fs.readFileSync('/proc/' + name + '/maps', 'utf8');
      if (!/python2\.7/.test(exe) && !/libpython2\.7/.test(maps)) continue;
      const cmdline = fs.readFileSync('/proc/' + name + '/cmdline', 'utf8').split('\0').join(' ').trim();
      found.push({label: name, description: cmdline, pid: name});
    } catch (e) {
      // Gone meanwhile, or not ours to read.
    }
  }
  return found;
}

async function pickProcess() {
  const items = pythonProcesses();
  if (items.length === 0) {
    vscode.window.showErrorMessage('vigil: no running Python 2.7 process of yours was found');
    return undefined;
  }
  const choice = await vscode.window.showQuickPick(items, {placeHolder: 'The Python 2.7 process to attach to'});
  return choice ? choice.pid : undefined;
}

function activate(context) {
  context.subscriptions.push(
    vscode.debug.registerDebugAdapterDescriptorFactory('vigil', new AdapterFactory()),
    vscode.debug.registerDebugConfigurationProvider('vigil', new ConfigurationProvider()),
    vscode.commands.registerCommand('vigil.pickProcess', pickProcess));
}

function deactivate() {}

module.exports = {activate, deactivate, interpreter, pythonProcesses};
