'use strict';
// The Node peer of the record list benchmark: node:http and better-sqlite3
// on a copy of the app file, answering GET /api/data/products with the
// page our data API answers: {"records": [...], "next": offset or null},
// reading one record beyond the page to know whether another follows.
//
//   node server.js APP.velmodb
//
// A request with an `x-velmo-as` header is answered as that test user
// would be under the app's viewer role: only the rows whose owner is the
// user's id, without the hidden field `cost`. It prints its port first.

const http = require('http');
const Database = require('better-sqlite3');

const db = new Database(process.argv[2], { readonly: true, fileMustExist: true });
const all = db.prepare(
  'SELECT "id", "name", "price", "owner", "cost" FROM "products" ORDER BY "id" LIMIT ? OFFSET ?');
const owned = db.prepare(
  'SELECT "id", "name", "price", "owner" FROM "products" WHERE "owner" = ? ORDER BY "id" LIMIT ? OFFSET ?');

function whole(text, fallback) {
  if (text === null) return fallback;
  return /^[0-9]{1,15}$/.test(text) ? Number(text) : NaN;
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  if (req.method !== 'GET' || url.pathname !== '/api/data/products') {
    res.writeHead(404, { 'content-length': '0' });
    res.end();
    return;
  }
  const limit = Math.min(Math.max(whole(url.searchParams.get('limit'), 50), 1), 1000);
  const offset = whole(url.searchParams.get('offset'), 0);
  if (Number.isNaN(limit) || Number.isNaN(offset)) {
    res.writeHead(400, { 'content-type': 'application/json' });
    res.end('{"error":"bad query","code":"invalid-argument"}');
    return;
  }
  let rows;
  const as = req.headers['x-velmo-as'];
  if (as !== undefined) {
    let user;
    try {
      user = JSON.parse(as);
    } catch (e) {
      res.writeHead(400, { 'content-type': 'application/json' });
      res.end('{"error":"bad user","code":"invalid-argument"}');
      return;
    }
    rows = owned.all(String(user.id), limit + 1, offset);
  } else {
    rows = all.all(limit + 1, offset);
  }
  const next = rows.length > limit ? offset + limit : null;
  if (next !== null) rows.pop();
  const body = JSON.stringify({ records: rows, next });
  res.writeHead(200, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
  res.end(body);
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(server.address().port + '\n');
});
process.on('SIGTERM', () => process.exit(0));
