// The official SDK's client, as an outside agent, against a running control
// server's `/mcp` over HTTP.
//   node client.mjs <url> <token>
// Connects (the handshake, then the initialized notification), lists the
// tools and the resources, calls list_apps and reads one resource, each
// answer checked by the SDK's own schemas; prints one JSON line of what it
// saw, or the failure, and exits 1 on a failure.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token] = process.argv.slice(2);
try {
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: "velmo-test", version: "1" });
  await client.connect(transport);
  const tools = await client.listTools();
  const listed = await client.callTool({ name: "list_apps", arguments: {} });
  const resources = await client.listResources();
  const index = await client.readResource({ uri: "velmo://docs/index" });
  await client.ping();
  console.log(
    JSON.stringify({
      protocolVersion: transport.protocolVersion,
      server: client.getServerVersion()?.name,
      tools: tools.tools.map((t) => t.name),
      listed: listed.structuredContent,
      isError: listed.isError ?? false,
      resources: resources.resources.length,
      index: index.contents.length,
    }),
  );
  await client.close();
} catch (e) {
  console.log(`mcp sdk client: ${e?.stack ?? e}`);
  process.exit(1);
}
