// Round trips from the page, in batches: the mean of each batch of sequential calls (a batch,
// not each call, is timed, since the page's clock is coarse). Both pages of the bench run it.
// `call` starts one round trip and gives a Promise of its answer.
async function morvexRoundTrips(call, batches, size) {
  for (let i = 0; i < size; ++i) await call();  // warm up
  const means = [];
  for (let b = 0; b < batches; ++b) {
    const t0 = performance.now();
    for (let i = 0; i < size; ++i) await call();
    means.push(((performance.now() - t0) * 1000) / size);
  }
  means.sort((a, c) => a - c);
  return {median_us: means[means.length >> 1], min_us: means[0], batches, size};
}
