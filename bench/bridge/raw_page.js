// The raw window's page: the same timing as the page API's, over raw script messages.
function morvexRawBench(batches, size) {
  const pending = new Map();
  let next = 1;
  window.__rawAnswer = (id, value) => {
    const resolve = pending.get(id);
    pending.delete(id);
    resolve(JSON.parse(value));
  };
  const byScript = () => new Promise((resolve) => {
    const id = next++;
    pending.set(id, resolve);
    window.webkit.messageHandlers.raw.postMessage(id);
  });
  const withReply = () => window.webkit.messageHandlers.rawReply.postMessage('plugin:app|version')
    .then((text) => JSON.parse(text));
  (async () => {
    const script_message = await morvexRoundTrips(byScript, batches, size);
    const with_reply = await morvexRoundTrips(withReply, batches, size);
    window.webkit.messageHandlers.result.postMessage(JSON.stringify({script_message, with_reply}));
  })();
}
