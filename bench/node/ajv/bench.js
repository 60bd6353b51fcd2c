// node bench.js SCHEMA NAME=INSTANCE...
// Compiles SCHEMA once with ajv (draft 2020-12), then validates each instance
// in a loop for about a second of processor time, with the first error only and with all
// errors; then times JSON.parse of the instance's text, and JSON.parse followed
// by the first-error validation. Prints one JSON line per instance: {"name",
// "valid", "ns", "nsAll", "parseNs", "parseCheckNs"}, each the mean processor
// time of one call in nanoseconds.
"use strict";
const fs = require("fs");
const Ajv2020 = require("ajv/dist/2020");

// Processor time of the process, in nanoseconds: a loaded machine shares
// its processors, and wall time would count the waits.
function cpu() {
  const u = process.cpuUsage();
  return (u.user + u.system) * 1000;
}

function time(fn) {
  // Warm up, then run in batches until a second of processor time is spent.
  for (let i = 0; i < 200; i++) fn();
  let n = 0;
  const start = cpu();
  let elapsed = 0;
  while (elapsed < 1e9) {
    for (let i = 0; i < 20; i++) fn();
    n += 20;
    elapsed = cpu() - start;
  }
  return elapsed / n;
}

const [schemaPath, ...cases] = process.argv.slice(2);
const schema = JSON.parse(fs.readFileSync(schemaPath, "utf8"));
// `cel` is an annotation, as in our validator.
const first = new Ajv2020({ strict: false, validateFormats: false }).compile(schema);
const all = new Ajv2020({ strict: false, validateFormats: false, allErrors: true }).compile(schema);
for (const c of cases) {
  const eq = c.indexOf("=");
  const name = c.slice(0, eq);
  const text = fs.readFileSync(c.slice(eq + 1), "utf8");
  const instance = JSON.parse(text);
  const valid = first(instance);
  const ns = time(() => first(instance));
  const nsAll = time(() => all(instance));
  let sink = 0;
  const parseNs = time(() => {
    sink += JSON.parse(text) === null ? 1 : 0;
  });
  const parseCheckNs = time(() => {
    sink += first(JSON.parse(text)) ? 0 : 1;
  });
  if (sink < 0) console.error(sink);
  console.log(JSON.stringify({ name, valid, ns, nsAll, parseNs, parseCheckNs }));
}
