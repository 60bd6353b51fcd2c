'use strict';
// The Node peer of the button-run benchmark: node:http and better-sqlite3
// (the data peer's install, bench/node/data) on a copy of the app file.
// POST /api/scripts/add creates one record in "plain" with the body's
// input.title, as the `add` script does, and both buttons answer as ours
// does: {"output": 1, "runId": "<new id>"}; POST /api/scripts/one answers
// its input. The file is opened as ours opens it: WAL, synchronous NORMAL,
// a 5 s busy time-out.
//
//   node server.js APP.velmodb
//
// It prints its port first.

const http = require('http');
const path = require('path');
const crypto = require('crypto');
const Database = require(path.join(__dirname, '..', 'data', 'node_modules', 'better-sqlite3'));

const db = new Database(process.argv[2], { fileMustExist: true, timeout: 5000 });
db.pragma('journal_mode = WAL');
db.pragma('synchronous = NORMAL');
db.pragma('foreign_keys = ON');
const insert = db.prepare('INSERT INTO "plain" ("id", "title") VALUES (?, ?)');
const limit = 1 << 20;

function answer(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
  res.end(text);
}

const server = http.createServer((req, res) => {
  const name = req.method === 'POST' && req.url.startsWith('/api/scripts/') ? req.url.slice(13) : '';
  if (name !== 'add' && name !== 'one') {
    answer(res, 404, { error: 'not found', code: 'not-found' });
    return;
  }
  const chunks = [];
  let size = 0;
  req.on('data', (c) => {
    size += c.length;
    if (size <= limit) chunks.push(c);
  });
  req.on('end', () => {
    if (size > limit) return answer(res, 413, { error: 'too large', code: 'invalid-argument' });
    let input;
    try {
      const text = Buffer.concat(chunks).toString('utf8').trim();
      input = text === '' ? null : JSON.parse(text).input;
    } catch (e) {
      return answer(res, 400, { error: 'bad body', code: 'invalid-argument' });
    }
    const runId = crypto.randomUUID();
    if (name === 'one') return answer(res, 200, { output: input === undefined ? null : input, runId });
    try {
      insert.run(crypto.randomUUID(), input && typeof input.title === 'string' ? input.title : null);
    } catch (e) {
      return answer(res, 500, { error: String(e.message), code: 'internal' });
    }
    answer(res, 200, { output: 1, runId });
  });
});

server.listen(0, '127.0.0.1', () => {
  console.log(server.address().port);
});
