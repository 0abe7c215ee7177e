// Stand-in editor server: the health endpoint the shell waits for and a small editor page.
import { createServer } from "node:http";

const host = process.env.HOST ?? "127.0.0.1";
const port = Number(process.env.PORT ?? 3000);

const page = `<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Zarn Video Editor</title></head>
<body><h1>Zarn Video Editor</h1><p>The editor is running.</p></body>
</html>
`;

const server = createServer((request, response) => {
  const path = (request.url ?? "/").split("?")[0];
  if (request.method === "GET" && path === "/api/health") {
    response.writeHead(200, { "content-type": "application/json" });
    response.end(JSON.stringify({ status: "ok" }));
  } else if (request.method === "GET" && path === "/") {
    response.writeHead(200, { "content-type": "text/html; charset=utf-8" });
    response.end(page);
  } else {
    response.writeHead(404, { "content-type": "text/plain" });
    response.end("not found\n");
  }
});

server.listen(port, host, () => {
  console.log(`editor server listening on http://${host}:${port}`);
});
