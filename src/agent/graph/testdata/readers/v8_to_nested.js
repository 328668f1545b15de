// Converts a CPU profile as `node --cpu-prof` writes it (a flat "nodes" list
// whose entries name their children by id) into the nested layout the reader
// takes: "head" is the root call and every call holds its "children" inline,
// each with a "callUID" that is equal for calls of the same function at the
// same place. Usage: node v8_to_nested.js IN OUT ROOT_DIR
// Script URLs under ROOT_DIR are rewritten to file:///var/www/app/..., so no
// path of the machine that made the fixture is kept.
'use strict';

const fs = require('fs');

const [input, output, rootDir] = process.argv.slice(2);
const flat = JSON.parse(fs.readFileSync(input, 'utf8'));
const rootUrl = 'file://' + rootDir.replace(/\/$/, '') + '/';

const byId = new Map(flat.nodes.map((n) => [n.id, n]));
const uids = new Map();
const uidOf = (f) => {
  const key = [f.functionName, f.scriptId, f.url, f.lineNumber, f.columnNumber].join('\u0000');
  if (!uids.has(key)) uids.set(key, uids.size + 1);
  return uids.get(key);
};

function nest(id) {
  const n = byId.get(id);
  const f = n.callFrame;
  const url = f.url.startsWith(rootUrl) ? 'file:///var/www/app/' + f.url.slice(rootUrl.length) : f.url;
  return {
    functionName: f.functionName,
    scriptId: String(f.scriptId),
    url,
    lineNumber: f.lineNumber + 1,
    columnNumber: f.columnNumber + 1,
    hitCount: n.hitCount || 0,
    callUID: uidOf(f),
    id: n.id,
    deoptReason: n.deoptReason || '',
    positionTicks: n.positionTicks || [],
    children: (n.children || []).map(nest),
  };
}

// The nested layout counts seconds; node's flat one microseconds.
const nested = {
  head: nest(flat.nodes[0].id),
  startTime: flat.startTime / 1e6,
  endTime: flat.endTime / 1e6,
  samples: flat.samples,
  timestamps: flat.timeDeltas.reduce((acc, d) => {
    acc.push((acc.length ? acc[acc.length - 1] : flat.startTime) + d);
    return acc;
  }, []),
};
fs.writeFileSync(output, JSON.stringify(nested));
