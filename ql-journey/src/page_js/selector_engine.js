// Answers one element or null. Its own visibility test skips "collapse" and connection: the
// agent's check below decides what the caller is told.
function (kind, value) {
  const shown = (e) => {
    const s = getComputedStyle(e);
    if (s.visibility === 'hidden' || s.display === 'none') return false;
    const r = e.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  };
  const pick = (list) => {
    for (const e of list) if (shown(e)) return e;
    return list.length ? list[0] : null;
  };
  if (kind === 'css') return pick(Array.from(document.querySelectorAll(value)));
  if (kind === 'xpath') {
    const found = document.evaluate(value, document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);
    const list = [];
    for (let i = 0; i < found.snapshotLength; i++) {
      const n = found.snapshotItem(i);
      const e = n.nodeType === Node.ELEMENT_NODE ? n : n.parentElement;
      if (e) list.push(e);
    }
    return pick(list);
  }
  if (kind === 'pierce') {
    const list = [];
    const collect = (root) => {
      list.push(...root.querySelectorAll(value));
      for (const e of root.querySelectorAll('*')) if (e.shadowRoot) collect(e.shadowRoot);
    };
    collect(document);
    return pick(list);
  }
  const norm = (t) => (t || '').replace(/\s+/g, ' ').trim();
  const wanted = norm(value);
  const lower = wanted.toLowerCase();
  if (!document.body) return null;
  const skip = new Set(['SCRIPT', 'STYLE', 'NOSCRIPT', 'TEMPLATE']);
  const candidates = Array.from(document.body.querySelectorAll('*')).filter((e) => !skip.has(e.tagName));
  const textOf = new Map();
  const text = (e) => {
    let t = textOf.get(e);
    if (t === undefined) {
      t = norm(e.innerText !== undefined ? e.innerText : e.textContent);
      textOf.set(e, t);
    }
    return t;
  };
  const deepest = (test) => {
    const hits = new Set(candidates.filter(test));
    return candidates.filter((e) => hits.has(e) && !Array.from(e.children).some((c) => hits.has(c)));
  };
  // The exact text, then the same text in any case ("Log In" for "Log in", before "Log in
  // with Google"), then any text that holds it.
  const exact = deepest((e) => text(e) === wanted);
  if (exact.length) return pick(exact);
  const folded = deepest((e) => text(e).toLowerCase() === lower);
  if (folded.length) return pick(folded);
  return pick(deepest((e) => text(e).toLowerCase().includes(lower)));
}
