// The workspace service of the bridge bench, installed as resources/daemon/app.js of a copy of
// the program. Its page (the shell opens it once the port answers) times round trips through
// the page API and posts the figures back; the service appends them to BRIDGE_BENCH_RECORD.
'use strict';
const fs = require('fs');
const http = require('http');

const measure = fs.readFileSync(process.env.BRIDGE_BENCH_SCRIPT, 'utf8');
const page = `<!doctype html>
<html><head><meta charset="utf-8"><title>bridge bench</title></head><body>
<script>${measure}</script>
<script>
  const call = () => window.__MORVEX__.core.invoke('plugin:app|version');
  morvexRoundTrips(call, ${Number(process.env.BRIDGE_BENCH_BATCHES)}, ${Number(process.env.BRIDGE_BENCH_SIZE)})
    .then((r) => fetch('/report', {method: 'POST', body: JSON.stringify({page_api: r})}),
          (e) => fetch('/report', {method: 'POST', body: JSON.stringify({error: String(e)})}));
</script></body></html>`;

const server = http.createServer((req, res) => {
  if (req.method === 'POST' && req.url === '/report') {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      fs.appendFileSync(process.env.BRIDGE_BENCH_RECORD, body + '\n');
      res.writeHead(204);
      res.end();
    });
    return;
  }
  res.writeHead(200, {'Content-Type': 'text/html; charset=utf-8'});
  res.end(page);
});
const port = Number(process.env.HTTP_PORT);
server.on('error', (err) => {
  if (err.code !== 'EADDRINUSE') throw err;
  setTimeout(() => server.listen(port, '127.0.0.1'), 20);
});
server.listen(port, '127.0.0.1');
