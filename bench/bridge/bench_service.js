// The workspace service of the bridge bench, installed as resources/daemon/app.js of a copy of
// the program. Its page (the shell opens it once the port answers) times round trips through
// the page API and posts the figures back; the service appends them to BRIDGE_BENCH_RECORD.
'use strict';
const fs = require('fs');
// Copied beside this script when the tests install it as the program's service.
const {recorder, pageServer, listen} = require('./serve_pages.js');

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

listen(pageServer({page: () => page, report: recorder(process.env.BRIDGE_BENCH_RECORD)}),
       Number(process.env.HTTP_PORT));
