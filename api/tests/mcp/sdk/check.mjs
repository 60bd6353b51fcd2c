// Checks the studio's MCP answers with the official SDK's own schemas.
//   node check.mjs <answers.json>
// The file holds a list of {"schema", "version", "answer"}: each answer is a
// whole JSON-RPC message, a result whose "result" must pass the named
// schema, or an error (schema "error"). Prints one line per failure and,
// when none failed, "mcp sdk: all checks passed (N)"; exits 1 on a failure.
import { readFileSync } from "node:fs";
import * as types from "@modelcontextprotocol/sdk/types.js";

const cases = JSON.parse(readFileSync(process.argv[2], "utf8"));
let failures = 0;
const fail = (label, why) => {
  failures += 1;
  console.log(`FAIL ${label}: ${why}`);
};

for (const [i, c] of cases.entries()) {
  const label = `${i} ${c.schema} ${c.version}`;
  if (c.schema === "error") {
    const got = types.JSONRPCErrorResponseSchema.safeParse(c.answer);
    if (!got.success) fail(label, JSON.stringify(got.error.issues));
    continue;
  }
  const envelope = types.JSONRPCResultResponseSchema.safeParse(c.answer);
  if (!envelope.success) {
    fail(label, JSON.stringify(envelope.error.issues));
    continue;
  }
  const schema = types[c.schema];
  if (!schema) {
    fail(label, "the SDK has no such schema");
    continue;
  }
  const got = schema.safeParse(c.answer.result);
  if (!got.success) {
    fail(label, JSON.stringify(got.error.issues));
    continue;
  }
  if (c.schema === "InitializeResultSchema") {
    const v = c.answer.result.protocolVersion;
    if (v !== c.version) fail(label, `protocolVersion ${v}`);
    if (!types.SUPPORTED_PROTOCOL_VERSIONS.includes(v)) fail(label, `unsupported ${v}`);
  }
}
if (failures === 0) console.log(`mcp sdk: all checks passed (${cases.length})`);
process.exit(failures === 0 ? 0 : 1);
