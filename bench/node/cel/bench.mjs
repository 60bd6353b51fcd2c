// Times the expressions of a cel-exprs.json file in two JavaScript CEL
// evaluators: each expression is compiled once, then evaluated in a loop,
// measured three times. Prints one JSON object per line: {name, evaluator,
// ns (the median of the three), result}.
// Usage: node bench.mjs FILE [milliseconds per measurement]

import { readFileSync } from "node:fs";
import { parse as marcParse } from "@marcbachmann/cel-js";
import { celEnv, celUint, parse as bufParse, plan } from "@bufbuild/cel";
import { strings } from "@bufbuild/cel/ext";

const cases = JSON.parse(readFileSync(process.argv[2], "utf8"));
const budgetMs = Number(process.argv[3] ?? 400);

// The shared value notation to each evaluator's own input values.
function input(v, flavour) {
  const [kind, x] = Object.entries(v)[0];
  switch (kind) {
    case "null": return null;
    case "bool": return x;
    case "int": return BigInt(x);
    case "uint": return flavour === "buf" ? celUint(BigInt(x)) : BigInt(x);
    case "double": return x === "inf" ? Infinity : x === "-inf" ? -Infinity : Number(x);
    case "string": return x;
    case "list": return x.map((e) => input(e, flavour));
    case "map": {
      const entries = x.map(([k, e]) => [input(k, flavour), input(e, flavour)]);
      if (flavour === "marc" && entries.every(([k]) => typeof k === "string"))
        return Object.fromEntries(entries);
      return new Map(entries);
    }
    default: throw new Error(`no JavaScript form for ${kind}`);
  }
}

function time(fn) {
  // Warm up so the JIT has compiled the hot path.
  for (let i = 0; i < 2000; i++) fn();
  let n = 0;
  const start = process.hrtime.bigint();
  const end = start + BigInt(budgetMs) * 1000000n;
  let now = start;
  let batch = 64;
  while (now < end) {
    for (let i = 0; i < batch; i++) fn();
    n += batch;
    if (batch < 65536) batch *= 2;
    now = process.hrtime.bigint();
  }
  return Number(now - start) / n;
}

const env = celEnv({ funcs: strings });
let sink = 0;
for (const c of cases) {
  const evaluators = {
    "@marcbachmann/cel-js": () => {
      const program = marcParse(c.expr);
      const ctx = Object.fromEntries(
        Object.entries(c.bindings).map(([k, v]) => [k, input(v, "marc")]));
      return () => program(ctx);
    },
    "@bufbuild/cel": () => {
      const program = plan(env, bufParse(c.expr));
      const ctx = Object.fromEntries(
        Object.entries(c.bindings).map(([k, v]) => [k, input(v, "buf")]));
      return () => program(ctx);
    },
  };
  for (const [name, make] of Object.entries(evaluators)) {
    const run = make();
    const result = run();
    const times = [0, 1, 2].map(() => time(() => {
      const r = run();
      if (r === undefined) sink++;
    }));
    const ns = times.sort((a, b) => a - b)[1];
    console.log(JSON.stringify({ name: c.name, evaluator: name, ns, result: String(result) }));
  }
}
if (sink) console.error(sink);
