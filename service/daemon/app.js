// Sample workspace service: serves the workspace's web pages on 127.0.0.1:HTTP_PORT.
// Plain Node.js (18 or later), no packages.
'use strict';

const fs = require('fs');
const http = require('http');
const path = require('path');

const port = Number.parseInt(process.env.HTTP_PORT || '41900', 10);
const webRoot = process.env.MORVEX_WEB_DIST ? path.resolve(process.env.MORVEX_WEB_DIST) : '';
const workspace = process.env.MORVEX_WORKSPACE || '';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.jpeg': 'image/jpeg',
  '.gif': 'image/gif',
  '.ico': 'image/x-icon',
  '.webp': 'image/webp',
  '.woff': 'font/woff',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
  '.map': 'application/json; charset=utf-8',
};

function send(res, status, body, type) {
  res.writeHead(status, {
    'Content-Type': type || 'text/plain; charset=utf-8',
    'Content-Length': Buffer.byteLength(body),
    'Cache-Control': 'no-cache',
    'X-Content-Type-Options': 'nosniff',
  });
  res.end(res.req.method === 'HEAD' ? undefined : body);
}

// The file under webRoot that a request path names, or null when it names nothing there.
// Both the path as written and the path after following links must stay inside webRoot.
function resolveInRoot(urlPath, rootReal) {
  let decoded;
  try {
    decoded = decodeURIComponent(urlPath);
  } catch (_) {
    return null;
  }
  if (decoded.includes('\0')) return null;
  const candidate = path.resolve(rootReal, '.' + path.posix.normalize('/' + decoded));
  if (candidate !== rootReal && !candidate.startsWith(rootReal + path.sep)) return null;
  let real;
  try {
    real = fs.realpathSync(candidate);
  } catch (_) {
    return null;
  }
  if (real !== rootReal && !real.startsWith(rootReal + path.sep)) return null;
  let stat = fs.statSync(real);
  if (stat.isDirectory()) {
    real = path.join(real, 'index.html');
    try {
      stat = fs.statSync(real);
    } catch (_) {
      return null;
    }
  }
  return stat.isFile() ? real : null;
}

const MISSING_WEB_PAGE =
  '<!doctype html><meta charset="utf-8"><title>Morvex workspace</title>' +
  '<h1>Morvex workspace</h1><p>The workspace pages are not installed.</p>';

function handle(req, res) {
  if (req.method !== 'GET' && req.method !== 'HEAD') {
    res.setHeader('Allow', 'GET, HEAD');
    send(res, 405, 'method not allowed\n');
    return;
  }
  const urlPath = (req.url || '/').split('?')[0].split('#')[0];
  let rootReal = null;
  try {
    rootReal = webRoot ? fs.realpathSync(webRoot) : null;
  } catch (_) {
    rootReal = null;
  }
  if (!rootReal) {
    if (urlPath === '/' || urlPath === '/index.html') {
      send(res, 200, MISSING_WEB_PAGE, TYPES['.html']);
    } else {
      send(res, 404, 'not found\n');
    }
    return;
  }
  const file = resolveInRoot(urlPath, rootReal);
  if (!file) {
    send(res, 404, 'not found\n');
    return;
  }
  fs.readFile(file, (err, data) => {
    if (err) {
      send(res, 500, 'cannot read the file\n');
      return;
    }
    const type = TYPES[path.extname(file).toLowerCase()] || 'application/octet-stream';
    res.writeHead(200, {
      'Content-Type': type,
      'Content-Length': data.length,
      'Cache-Control': 'no-cache',
      'X-Content-Type-Options': 'nosniff',
    });
    res.end(req.method === 'HEAD' ? undefined : data);
  });
}

if (!Number.isInteger(port) || port < 1 || port > 65535) {
  console.error(`morvex-service: HTTP_PORT "${process.env.HTTP_PORT}" is not a port`);
  process.exit(2);
}

const server = http.createServer((req, res) => {
  res.on('finish', () => console.log(`${req.method} ${req.url} ${res.statusCode}`));
  try {
    handle(req, res);
  } catch (e) {
    console.error(`morvex-service: ${req.method} ${req.url} failed: ${e && e.message}`);
    if (!res.headersSent) send(res, 500, 'internal error\n');
  }
});

// A service restarted by the shell may start while its killed predecessor still holds the
// port for a moment: retry briefly before giving up.
let listenAttempts = 0;
server.on('error', (e) => {
  if (e.code === 'EADDRINUSE' && ++listenAttempts < 20) {
    setTimeout(() => server.listen(port, '127.0.0.1'), 250);
    return;
  }
  console.error(`morvex-service: cannot listen on 127.0.0.1:${port}: ${e.message}`);
  process.exit(1);
});

server.listen(port, '127.0.0.1');
server.on('listening', () => {
  console.log(`morvex-service listening on http://127.0.0.1:${port}/ (node ${process.version})`);
  if (!webRoot) console.error('morvex-service: warning: MORVEX_WEB_DIST is not set');
  else if (!fs.existsSync(webRoot)) console.error(`morvex-service: warning: no web folder at ${webRoot}`);
  else console.error(`morvex-service: warning: serving ${webRoot} without authentication, local use only`);
  if (workspace && !fs.existsSync(workspace)) {
    console.error(`morvex-service: warning: workspace folder ${workspace} does not exist`);
  }
});

for (const signal of ['SIGTERM', 'SIGINT']) {
  process.on(signal, () => {
    console.log(`morvex-service stopping (${signal})`);
    server.close(() => process.exit(0));
    setTimeout(() => process.exit(0), 1000).unref();
  });
}
