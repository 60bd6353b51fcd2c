'use strict';
// The Node peer of the app server benchmarks: a minimal `http` server on
// 127.0.0.1 (a free port, printed on the first line of its output).
//
//   node node_server.js ANSWERS.json
//
// ANSWERS.json maps a path to the answer our server gave for it
// ({"status", "fields": [name, value, ...], "date", "body": base64}); a GET
// of that path gets the same status, fields and body bytes, from memory.
// Any other GET is an empty 404. POST /upload reads the whole body into one
// buffer (at most 100 MiB, as our route) and answers its length.

const fs = require('fs');
const http = require('http');

const LIMIT = 100 * 1024 * 1024;
const answers = {};
for (const [path, a] of Object.entries(JSON.parse(fs.readFileSync(process.argv[2], 'utf8')))) {
  if (a) answers[path] = { status: a.status, fields: a.fields, date: a.date, body: Buffer.from(a.body, 'base64') };
}

const server = http.createServer((req, res) => {
  if (req.method === 'POST' && req.url === '/upload') {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > LIMIT) {
        res.writeHead(413, { 'content-type': 'text/plain; charset=utf-8', connection: 'close' });
        res.end('Failed to buffer the request body: length limit exceeded');
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => {
      const body = Buffer.concat(chunks, size);
      res.writeHead(200, { 'content-type': 'text/plain; charset=utf-8' });
      res.end(String(body.length));
    });
    return;
  }
  const a = answers[req.url];
  if (!a) {
    res.writeHead(404, { 'content-length': '0' });
    res.end();
    return;
  }
  res.sendDate = a.date;
  res.writeHead(a.status, a.fields);
  res.end(a.body);
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(server.address().port + '\n');
});
process.on('SIGTERM', () => process.exit(0));
