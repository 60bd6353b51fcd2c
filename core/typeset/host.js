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
// Answer:  {"pages", "pdf" (base64 or null), "diagnostics", "undrawn"}
//       or {"syntax": {path: [diagnostic]}}.
// A diagnostic: {"severity" ("error"|"warning"), "message", "path", "line",
// "column"}, the line and column counted from 0 in the text as given.
// "undrawn" tells of characters that no font has, which the PDF shows as
// empty boxes: null when there are none, else {"characters": the first few,
// "count": how many there are}, or {"boxes": n} when they were too many to
// name.

const zlib = require('zlib');
const { NodeCompiler } = require('@myriaddreamin/typst-ts-node-compiler');

const WORKSPACE = '/velmo-templates-in-memory';

const fs = require('fs');

function readAll() {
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
  let found;
  try {
    found = compiler.fetchDiagnostics(error);
  } catch (_) {
    // A plain exception (an export's failure) carries no diagnostics to
    // fetch: its message is the one finding.
    const message = error && error.message !== undefined ? error.message : error;
    return [{ severity: 'error', message: String(message), path: null, package: null,
              line: null, column: null }];
  }
  return found.map((d) => ({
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
  return {
    pages,
    pdf: Buffer.from(pdf).toString('base64'),
    diagnostics: warnings,
    undrawn: undrawn(compiler, document, pdf),
  };
}

// Characters that no font has. The engine draws each as glyph 0, the empty
// box, without a word; an export under PDF/A, which forbids that glyph,
// names every one. That export costs as much as the first, so it runs only
// when the PDF shows a box, and not at all past MOST_BOXES of them: its list
// holds one entry per place and character, which would outgrow the memory.
const MOST_BOXES = 20000;
const NAMED = 5;

function undrawn(compiler, document, pdf) {
  // None counted (a file not laid out as expected) leaves it to the export.
  const boxes = emptyBoxes(Buffer.isBuffer(pdf) ? pdf : Buffer.from(pdf));
  if (boxes === 0) return null;
  if (boxes !== null && boxes > MOST_BOXES) return { boxes };
  let failure;
  try {
    compiler.pdf(document, { pdfStandard: 'a-3b' });
    return null;
  } catch (e) {
    failure = String(e && e.message !== undefined ? e.message : e);
  }
  const seen = new Set();
  const first = [];
  // Each refusal reads `the text "東" could not be displayed with font ...`,
  // the text in the engine's quoted form, quoted once more in the list.
  const refusal = /the text `\\"(.*?)\\"` could not be displayed with font/g;
  for (const m of failure.matchAll(refusal)) {
    for (const c of Array.from(unquoted(unquoted(m[1])))) {
      if (seen.has(c)) continue;
      seen.add(c);
      if (first.length < NAMED) first.push(c);
    }
  }
  return seen.size ? { characters: first, count: seen.size } : null;
}

// A text quoted as the engine quotes it (\\, \", \n, \u{1f600}), without
// its quotes, as it was.
function unquoted(text) {
  return text.replace(/\\(u\{([0-9a-fA-F]{1,6})\}|.)/g, (all, what, hex) => {
    if (hex !== undefined) {
      const code = parseInt(hex, 16);
      return code <= 0x10ffff ? String.fromCodePoint(code) : '\ufffd';
    }
    return { n: '\n', r: '\r', t: '\t', 0: '\0' }[what] || what;
  });
}

// How many times the PDF's page contents show glyph 0 in a two-byte code:
// every font of the engine's text is addressed that way. Null when the file
// is not laid out as expected.
function emptyBoxes(pdf) {
  const offsets = objectOffsets(pdf);
  if (!offsets) return null;
  const shown = new Set();
  const streams = [];
  for (const at of offsets) {
    const object = objectAt(pdf, at);
    if (!object) return null;
    for (const m of object.dict.matchAll(/\/Contents\s*(\[[^\]]*\]|\d+\s+\d+\s+R)/g)) {
      for (const r of m[1].matchAll(/(\d+)\s+\d+\s+R/g)) shown.add(Number(r[1]));
    }
    if (object.data) streams.push(object);
  }
  let boxes = 0;
  for (const object of streams) {
    const form = /\/Subtype\s*\/Form\b|\/PatternType\s+1\b/.test(object.dict);
    if (!form && !shown.has(object.number)) continue;
    let data = object.data;
    const filter = /\/Filter\s*([^\s/]?)(\/?\w*)/.exec(object.dict);
    if (filter && (filter[1] !== '' || filter[2] !== '/FlateDecode')) return null;
    if (filter) {
      try {
        data = zlib.inflateSync(data);
      } catch (e) {
        return null;
      }
    }
    if (mayShowZero(data)) boxes += zeroGlyphs(data);
  }
  return boxes;
}

// The byte offsets of the objects in use, from the cross-reference table.
function objectOffsets(pdf) {
  const end = pdf.toString('latin1', Math.max(0, pdf.length - 64));
  const start = /startxref\s+(\d+)\s+%%EOF\s*$/.exec(end);
  if (!start) return null;
  const table = pdf.toString('latin1', Number(start[1]));
  const trailer = table.indexOf('trailer');
  if (!table.startsWith('xref') || trailer < 0) return null;
  const offsets = [];
  for (const m of table.slice(4, trailer).matchAll(/(\d{10}) \d{5} n/g)) offsets.push(Number(m[1]));
  return offsets;
}

// The object at a byte offset: its number, its dictionary's text and, for a
// stream, its bytes as stored.
function objectAt(pdf, at) {
  const head = /^(\d+)\s+\d+\s+obj\b/.exec(pdf.toString('latin1', at, at + 32));
  if (!head) return null;
  const number = Number(head[1]);
  const ends = pdf.indexOf('endobj', at);
  const stream = pdf.indexOf('stream', at);
  if (stream < 0 || (ends >= 0 && ends < stream)) {
    return { number, dict: pdf.toString('latin1', at, ends < 0 ? pdf.length : ends) };
  }
  const dict = pdf.toString('latin1', at, stream);
  const length = /\/Length\s+(\d+)(?!\s+\d+\s+R)/.exec(dict);
  if (!length) return null;
  let from = stream + 'stream'.length;
  if (pdf[from] === 0x0d) from++;
  if (pdf[from] === 0x0a) from++;
  const to = from + Number(length[1]);
  if (to > pdf.length) return null;
  return { number, dict, data: pdf.subarray(from, to) };
}

// Whether a content stream may show the two-byte code 0 at all, found with
// the regular expression engine alone. Nearly every PDF shows none, and
// reading it byte by byte in script is what made the engine's optimiser
// compile that loop on the host's one processor and hold its exit back; a
// stream this cannot rule out is read as before. It errs only towards yes:
// a literal string needs two zero bytes in a row (raw, or octal escapes worth
// 0 or 256, with line continuations between); a hex string needs four zero
// digits at a code's place, and starts at the last of an odd run of "<" (a
// pair opens a dictionary) outside the literal strings, whose "<" is a glyph.
const ZERO_BYTE = String.raw`(?:\x00|\\(?:000|400|00(?![0-7])|0(?![0-7])|\x00))`;
const ZERO_PAIR = new RegExp(ZERO_BYTE + String.raw`(?:\\(?:\r\n?|\n))*` + ZERO_BYTE);
// A literal string without a bare parenthesis inside, as the engine writes them.
const LITERAL = /\((?:[^()\\]|\\[\s\S])*\)/g;
const HEX_START = /(?<!<)(?:<<)*<(?!<)/g;
const ZERO_CODE = /^(?:[0-9A-Fa-f]{4})*(?:0000|000$)/;
// Past this many hex strings the byte reader is as quick.
const MOST_HEX = 64;

function mayShowZero(data) {
  const text = data.toString('latin1');
  if (ZERO_PAIR.test(text)) return true;
  if (!text.includes('<')) return false;
  // The strings are told apart by the pattern only when no parenthesis and no
  // comment sign is left between them; else every "<" may start a hex string.
  return mayShowZeroHex(/[()%]/.test(text.replace(LITERAL, '')) ? text : text.replace(LITERAL, '()'));
}

// Whether a hex string may hold a code 0. One that runs into a literal
// string's parenthesis reads what the pattern cannot see: it may.
function mayShowZeroHex(text) {
  HEX_START.lastIndex = 0;
  for (let n = 0; HEX_START.exec(text) !== null;) {
    if (++n > MOST_HEX) return true;
    const from = HEX_START.lastIndex;
    const end = text.indexOf('>', from);
    const inside = text.slice(from, end < 0 ? text.length : end);
    if (/[()]/.test(inside) || ZERO_CODE.test(inside.replace(/[^0-9A-Fa-f]/g, ''))) return true;
  }
  return false;
}

// The two-byte codes 0 among the strings that text operators show, counted
// as the strings are read, without keeping them.
function zeroGlyphs(data) {
  const n = data.length;
  const octal = (b) => b >= 0x30 && b <= 0x37;
  const delimiter = (b) =>
    b === 0x20 || b === 0x0a || b === 0x0d || b === 0x09 || b === 0x0c || b === 0x00 ||
    b === 0x28 || b === 0x29 || b === 0x3c || b === 0x3e || b === 0x5b || b === 0x5d ||
    b === 0x7b || b === 0x7d || b === 0x2f || b === 0x25;
  const escaped = { 0x6e: 10, 0x72: 13, 0x74: 9, 0x62: 8, 0x66: 12 };
  let count = 0;
  // The codes 0 in the strings since the last operator, and where the
  // current string stands: its length so far and whether its last byte
  // opened a pair with a 0.
  let pending = 0;
  let length = 0;
  let zero = false;
  const take = (b) => {
    if (length % 2 === 0) {
      zero = b === 0;
    } else if (zero && b === 0) {
      pending++;
    }
    length++;
  };
  let i = 0;
  while (i < n) {
    const c = data[i];
    if (c === 0x28) {
      length = 0;
      let depth = 1;
      i++;
      while (i < n) {
        const b = data[i++];
        if (b === 0x5c) {
          const e = data[i++];
          if (octal(e)) {
            let v = e - 0x30;
            for (let k = 0; k < 2 && i < n && octal(data[i]); k++) v = v * 8 + data[i++] - 0x30;
            take(v & 0xff);
          } else if (e === 0x0d || e === 0x0a) {
            if (e === 0x0d && data[i] === 0x0a) i++;
          } else {
            take(escaped[e] ?? e);
          }
          continue;
        }
        if (b === 0x28) depth++;
        if (b === 0x29 && --depth === 0) break;
        take(b);
      }
    } else if (c === 0x3c && data[i + 1] === 0x3c) {
      i += 2;
    } else if (c === 0x3c) {
      length = 0;
      let high = -1;
      i++;
      while (i < n && data[i] !== 0x3e) {
        const h = parseInt(String.fromCharCode(data[i++]), 16);
        if (Number.isNaN(h)) continue;
        if (high < 0) {
          high = h;
        } else {
          take(high * 16 + h);
          high = -1;
        }
      }
      if (high >= 0) take(high * 16);
      i++;
    } else if (c === 0x25) {
      while (i < n && data[i] !== 0x0a && data[i] !== 0x0d) i++;
    } else if (delimiter(c)) {
      i++;
    } else {
      const from = i;
      while (i < n && !delimiter(data[i])) i++;
      const first = data[from];
      const word = (first >= 0x41 && first <= 0x5a) || (first >= 0x61 && first <= 0x7a) ||
                   first === 0x27 || first === 0x22;
      if (!word) continue;
      const token = data.toString('latin1', from, i);
      if (token === 'true' || token === 'false' || token === 'null') continue;
      if (token === 'Tj' || token === 'TJ' || token === "'" || token === '"') count += pending;
      pending = 0;
    }
  }
  return count;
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

// The answer goes to the descriptor itself: the first use of
// process.stdout builds a socket over the pipe, and node compiles its
// modules for that, milliseconds of a cold host.
function writeAll(fd, text) {
  const bytes = Buffer.from(text, 'utf8');
  let at = 0;
  while (at < bytes.length) {
    try {
      at += fs.writeSync(fd, bytes, at, bytes.length - at);
    } catch (e) {
      if (e.code !== 'EAGAIN') throw e;
    }
  }
}

function main() {
  const input = readAll();
  if (input.length === 0) {
    process.stderr.write('the request: empty input\n');
    process.exit(1);
  }
  const request = JSON.parse(input);
  const answer = request.mode === 'syntax' ? syntax(request) : typeset(request);
  writeAll(1, JSON.stringify(answer) + '\n');
}

// Run by node, it serves one request; required, it lends its PDF reading to
// the tests that hold the quick test to the byte reader.
if (require.main === module) {
  main();
} else {
  module.exports = { mayShowZero, zeroGlyphs };
}
