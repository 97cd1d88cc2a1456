'use strict';
// What /proc tells about a process: its children, and the listening sockets it holds
// (TCP, TCP6, Unix), to check that nothing another local process could connect to is open.
const fs = require('node:fs');

function childrenOf(pid) {
  const kids = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid) kids.push(Number(name));
    } catch (e) { /* gone meanwhile */ }
  }
  return kids;
}

function socketInodes(pid) {
  const inodes = new Set();
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m) inodes.add(m[1]);
    } catch (e) { /* closed meanwhile */ }
  }
  return inodes;
}

// Inodes of listening sockets on the machine.
function listeningInodes() {
  const found = new Set();
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    for (const line of fs.readFileSync(table, 'utf8').split('\n').slice(1)) {
      const cols = line.trim().split(/\s+/);
      if (cols[3] === '0A') found.add(cols[9]); // state LISTEN
    }
  }
  for (const line of fs.readFileSync('/proc/net/unix', 'utf8').split('\n').slice(1)) {
    const cols = line.trim().split(/\s+/);
    if (cols.length > 6 && (parseInt(cols[3], 16) & 0x10000)) found.add(cols[6]); // __SO_ACCEPTCON
  }
  return found;
}

function listeningSocketsOf(pid) {
  const listening = listeningInodes();
  return [...socketInodes(pid)].filter((i) => listening.has(i));
}

module.exports = { childrenOf, listeningSocketsOf };
