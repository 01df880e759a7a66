// Placeholder sample service: listens on HTTP_PORT and serves a page.
'use strict';
const http = require('http');
const port = Number(process.env.HTTP_PORT || 41900);
http.createServer((req, res) => {
  res.writeHead(200, {'Content-Type': 'text/html; charset=utf-8'});
  res.end('<!doctype html><title>Morvex workspace</title><h1>Workspace</h1>');
}).listen(port, '127.0.0.1', () => console.log(`listening on ${port}`));
