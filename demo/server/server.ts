// Stand-in editor server: the health endpoint the shell waits for and a small editor page.
import { appendFileSync } from "node:fs";
import { createServer } from "node:http";

// For the start-up benchmark: with ZARN_DEMO_TIMING_LOG set, lines "<event> <epoch ms>" are
// appended there: the process's own start, the moment it listens, the moment it counts as
// ready, each health answer of 200, and the page's report of being parsed (the page's own
// clock). ZARN_DEMO_READY_DELAY_MS holds health at 503 until that long after the process
// started, so a benchmark can choose the server's time to become ready.
const timingLog = process.env.ZARN_DEMO_TIMING_LOG;
const note = (event: string, at: number) => {
  if (timingLog) appendFileSync(timingLog, `${event} ${at.toFixed(1)}\n`);
};
// performance.timeOrigin is the process's start, before Node and tsx loaded this file.
note("start", performance.timeOrigin);
const readyDelay = Number(process.env.ZARN_DEMO_READY_DELAY_MS ?? 0);
let ready = readyDelay <= 0;

const host = process.env.HOST ?? "127.0.0.1";
const port = Number(process.env.PORT ?? 3000);

// The report runs last in the body, so its time is the page's parse having reached its end.
const parsedReport = timingLog
  ? `<script>fetch("/api/parsed?t=" + Date.now(), { keepalive: true });</script>`
  : "";
const page = `<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Zarn Video Editor</title></head>
<body><h1>Zarn Video Editor</h1><p>The editor is running.</p>${parsedReport}</body>
</html>
`;

const server = createServer((request, response) => {
  const [path, query = ""] = (request.url ?? "/").split("?");
  if (request.method === "GET" && path === "/api/health") {
    if (!ready) {
      response.writeHead(503, { "content-type": "application/json" });
      response.end(JSON.stringify({ status: "starting" }));
      return;
    }
    note("health200", Date.now());
    response.writeHead(200, { "content-type": "application/json" });
    response.end(JSON.stringify({ status: "ok" }));
  } else if (request.method === "GET" && path === "/api/parsed" && timingLog) {
    note("parsed", Number(new URLSearchParams(query).get("t")));
    response.writeHead(204);
    response.end();
  } else if (request.method === "GET" && path === "/") {
    response.writeHead(200, { "content-type": "text/html; charset=utf-8" });
    response.end(page);
  } else {
    response.writeHead(404, { "content-type": "text/plain" });
    response.end("not found\n");
  }
});

server.listen(port, host, () => {
  note("listening", Date.now());
  const becomeReady = () => {
    ready = true;
    note("ready", Date.now());
  };
  const wait = performance.timeOrigin + readyDelay - Date.now();
  if (ready) note("ready", Date.now());
  else if (wait <= 0) becomeReady();
  else setTimeout(becomeReady, wait);
  console.log(`editor server listening on http://${host}:${port}`);
});
