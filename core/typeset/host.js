'use strict';
// The typesetting engine's host: one request as JSON on standard input, one
// JSON line on standard output. Every file lives in memory under a workspace
// folder that does not exist on disk, so the engine can reach nothing but
// what the request hands it. The launcher has already taken away the
// network, the user's fonts and packages, and every variable of the caller's
// environment; this program adds nothing back.
//
// Request: {"mode": "typeset", "main": path, "data": text,
//           "files": {path: text}, "binary": {path: base64}, "fonts": [base64]}
//       or {"mode": "syntax", "files": {path: text}}.
// Answer:  {"pages", "pdf" (base64 or null), "diagnostics"}
//       or {"syntax": {path: [diagnostic]}}.
// A diagnostic: {"severity" ("error"|"warning"), "message", "path", "line",
// "column"}, the line and column counted from 0 in the text as given.

const { NodeCompiler } = require('@myriaddreamin/typst-ts-node-compiler');

const WORKSPACE = '/velmo-templates-in-memory';

function readAll() {
  const fs = require('fs');
  const chunks = [];
  const buffer = Buffer.alloc(1 << 16);
  for (;;) {
    let n;
    try {
      n = fs.readSync(0, buffer, 0, buffer.length, null);
    } catch (e) {
      if (e.code === 'EAGAIN') continue;
      throw e;
    }
    if (n === 0) break;
    chunks.push(Buffer.from(buffer.subarray(0, n)));
  }
  return Buffer.concat(chunks).toString('utf8');
}

function diagnostics(compiler, error) {
  if (!error) return [];
  return compiler.fetchDiagnostics(error).map((d) => ({
    severity: d.severity === 2 ? 'warning' : 'error',
    message: String(d.message),
    path: d.package ? null : d.path || null,
    package: d.package || null,
    line: d.range ? d.range.start.line : null,
    column: d.range ? d.range.start.character : null,
  }));
}

function typeset(request) {
  const fonts = (request.fonts || []).map((f) => Buffer.from(f, 'base64'));
  const compiler = NodeCompiler.create({
    workspace: WORKSPACE,
    fontArgs: [{ fontBlobs: fonts }],
    inputs: { 'velmo-data': request.data },
  });
  for (const [path, text] of Object.entries(request.files || {})) {
    if (path.endsWith('.typ') || path.endsWith('.TYP')) {
      compiler.addSource(WORKSPACE + '/' + path, text);
    } else {
      compiler.mapShadow(WORKSPACE + '/' + path, Buffer.from(text, 'utf8'));
    }
  }
  for (const [path, bytes] of Object.entries(request.binary || {})) {
    compiler.mapShadow(WORKSPACE + '/' + path, Buffer.from(bytes, 'base64'));
  }
  const result = compiler.compile({ mainFilePath: WORKSPACE + '/' + request.main });
  const warnings = diagnostics(compiler, result.takeWarnings());
  const document = result.result;
  if (!document) {
    const errors = diagnostics(compiler, result.takeDiagnostics() || result.takeError());
    return { pages: 0, pdf: null, diagnostics: errors.concat(warnings) };
  }
  const pages = document.numOfPages;
  // The caller refuses a runaway document before it pays for the export.
  if (pages > request.max_pages) return { pages, pdf: null, diagnostics: warnings };
  let pdf;
  try {
    pdf = compiler.pdf(document);
  } catch (e) {
    return { pages: 0, pdf: null, diagnostics: diagnostics(compiler, e).concat(warnings) };
  }
  return { pages, pdf: Buffer.from(pdf).toString('base64'), diagnostics: warnings };
}

function syntax(request) {
  const compiler = NodeCompiler.create({ workspace: WORKSPACE, fontArgs: [{ fontBlobs: [] }] });
  const answer = {};
  for (const [path, text] of Object.entries(request.files || {})) {
    compiler.addSource(WORKSPACE + '/' + path, text);
  }
  for (const path of Object.keys(request.files || {})) {
    const result = compiler.compile({ mainFilePath: WORKSPACE + '/' + path });
    answer[path] = diagnostics(compiler, result.takeDiagnostics() || result.takeError());
  }
  return { syntax: answer };
}

const input = readAll();
if (input.length === 0) {
  process.stderr.write('the request: empty input\n');
  process.exit(1);
}
const request = JSON.parse(input);
const answer = request.mode === 'syntax' ? syntax(request) : typeset(request);
process.stdout.write(JSON.stringify(answer) + '\n');
