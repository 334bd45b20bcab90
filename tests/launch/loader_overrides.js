  // Test build only: the page address may set the waits and time limits, so that the tests need not sit
  // through the real ones, e.g. index.html?delays=1,2,3,4,5&probe=2500&edge=1500.
  var OVERRIDES = new URLSearchParams(location.search);
  if (OVERRIDES.has("probe")) PROBE_TIMEOUT_MS = Number(OVERRIDES.get("probe"));
  if (OVERRIDES.has("edge")) EDGE_TIMEOUT_MS = Number(OVERRIDES.get("edge"));
  if (OVERRIDES.has("delays")) DELAYS = OVERRIDES.get("delays").split(",").map(Number);
