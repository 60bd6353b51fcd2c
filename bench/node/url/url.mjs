// Node's WHATWG `URL` on a JSON array of address texts, for url_bench and
// the URL test.
//   node url.mjs parse FILE       one JSON array: per address null when it
//                                 doesn't parse, else its components
//   node url.mjs time FILE [ms]   {"ns": time per address of new URL(u).href}
// Needs nothing beyond Node itself.

import { readFileSync } from "node:fs";

const [mode, file, budget] = process.argv.slice(2);
const inputs = JSON.parse(readFileSync(file, "utf8"));

function parse(text) {
  try {
    const u = new URL(text);
    return {
      href: u.href, protocol: u.protocol, username: u.username, password: u.password,
      hostname: u.hostname, port: u.port, pathname: u.pathname, search: u.search, hash: u.hash,
    };
  } catch {
    return null;
  }
}

if (mode === "parse") {
  process.stdout.write(JSON.stringify(inputs.map(parse)));
} else if (mode === "time") {
  const budgetNs = BigInt(Number(budget ?? 1000)) * 1000000n;
  let sink = 0;
  const round = () => {
    for (const text of inputs) {
      try {
        sink += new URL(text).href.length;
      } catch {
        sink += 1;
      }
    }
  };
  // Warm up so the JIT has compiled the hot path.
  for (let i = 0; i < 20; i++) round();
  let rounds = 0;
  const start = process.hrtime.bigint();
  let now = start;
  while (now - start < budgetNs) {
    round();
    rounds++;
    now = process.hrtime.bigint();
  }
  const ns = Number(now - start) / (rounds * inputs.length);
  process.stdout.write(JSON.stringify({ ns, rounds, sink }) + "\n");
} else {
  process.stderr.write("usage: node url.mjs parse|time FILE [ms]\n");
  process.exit(2);
}
