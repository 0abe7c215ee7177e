// Stand-in MCP server: listens on its own port and answers every request with a short note.
import { createServer } from "node:http";

const host = process.env.MCP_HOST ?? "127.0.0.1";
const port = Number(process.env.MCP_PORT ?? 3001);

const server = createServer((_request, response) => {
  response.writeHead(200, { "content-type": "application/json" });
  response.end(JSON.stringify({ server: "mcp", status: "ok" }));
});

server.listen(port, host, () => {
  console.log(`mcp server listening on http://${host}:${port}`);
});
