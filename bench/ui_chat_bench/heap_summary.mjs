// A page's JS heap snapshot, taken through the DevTools protocol after a
// collection, summed by the kind of object and by its constructor or, for
// script sources and code, by what they belong to: where a page's heap is.
export async function heapSnapshot(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("HeapProfiler.enable");
  await cdp.send("HeapProfiler.collectGarbage");
  const chunks = [];
  cdp.on("HeapProfiler.addHeapSnapshotChunk", (c) => chunks.push(c.chunk));
  await cdp.send("HeapProfiler.takeHeapSnapshot", { reportProgress: false, captureNumericValue: false });
  await cdp.detach();
  return JSON.parse(chunks.join(""));
}

// { total, byType: [[type, bytes, count]], byName: [[type:name, bytes, count]] }
// in falling size; names of strings are cut to 60 characters.
export function heapSummary(snap, top = 25) {
  const meta = snap.snapshot.meta;
  const f = meta.node_fields;
  const width = f.length;
  const types = meta.node_types[0];
  const iType = f.indexOf("type"), iName = f.indexOf("name"), iSize = f.indexOf("self_size");
  const nodes = snap.nodes, strings = snap.strings;
  const byType = new Map(), byName = new Map();
  let total = 0;
  const add = (m, k, n) => {
    const v = m.get(k) ?? [0, 0];
    v[0] += n;
    v[1]++;
    m.set(k, v);
  };
  for (let i = 0; i < nodes.length; i += width) {
    const type = types[nodes[i + iType]];
    const size = nodes[i + iSize];
    total += size;
    add(byType, type, size);
    let name = strings[nodes[i + iName]] ?? "";
    if (type === "string" || type === "concatenated string" || type === "sliced string") name = name.length > 60 ? `${name.slice(0, 60)}…(${name.length})` : name;
    add(byName, `${type}:${name}`, size);
  }
  const sorted = (m) => [...m.entries()].map(([k, [b, c]]) => [k, b, c]).sort((a, b) => b[1] - a[1]).slice(0, top);
  return { total, byType: sorted(byType), byName: sorted(byName) };
}

export function printHeapSummary(label, s) {
  const mib = (b) => (b / 1048576).toFixed(2);
  console.log(`  heap snapshot, ${label}: ${mib(s.total)} MiB in its nodes`);
  console.log(`    by kind: ${s.byType.map(([t, b, c]) => `${t} ${mib(b)} MiB (${c})`).join("; ")}`);
  for (const [k, b, c] of s.byName) console.log(`    ${mib(b)} MiB  ${c}  ${JSON.stringify(k).slice(0, 110)}`);
}
