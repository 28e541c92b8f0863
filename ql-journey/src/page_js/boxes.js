// What a press on an element works, as a person sees it: the label whose words it is, and the
// box (a checkbox or radio, native or drawn with aria-checked) the press must turn. Shared by
// the click's aim, its read-back and the look for a box the page drew anew in the pressed one's
// place, which is told by its role and name.
(() => {
  // A press on a label works the label's control unless a link, button or field inside it
  // takes it (the browser's own rule: such a press is that element's).
  const interactive = 'a[href], audio[controls], button, details, embed, iframe, img[usemap], ' +
    'input:not([type=hidden]), label, object[usemap], select, textarea, video[controls]';
  // What takes a press as itself wherever it stands.
  const ownsPress = 'a, input, textarea, button, select, [role=link], [role=button], [role=checkbox], ' +
    '[role=switch], [role=radio]';
  const widgets = ['button', 'link', 'checkbox', 'switch', 'radio', 'menuitem', 'menuitemcheckbox',
    'menuitemradio', 'tab', 'option', 'combobox', 'textbox', 'searchbox', 'slider', 'spinbutton', 'treeitem'];
  const states = ['checkbox', 'switch', 'radio', 'menuitemcheckbox', 'menuitemradio'];
  const handlers = ['onclick', 'onmousedown', 'onmouseup', 'onpointerdown', 'onpointerup'];
  const roleOf = (n) => (n.getAttribute('role') || '').trim().toLowerCase().split(/\s+/)[0];
  // The words of `of` a press on them gives to `of`: its text outside any link, button or field
  // of its own.
  const wordsIn = (of) => {
    const found = [];
    const texts = of.ownerDocument.createTreeWalker(of, NodeFilter.SHOW_TEXT);
    for (let t = texts.nextNode(); t; t = texts.nextNode()) {
      const owner = t.parentElement && t.parentElement.closest(interactive);
      if (t.data.trim() && (!owner || owner === of || !of.contains(owner))) found.push(t);
    }
    return found;
  };
  // What sets an element apart as something to press: a tabindex, a click handler it declares,
  // a pointer cursor.
  const marks = (n, below) => {
    const found = new Set();
    for (; n && n !== below; n = n.parentElement) {
      if (n.hasAttribute('tabindex')) found.add('tabindex');
      if (handlers.some((h) => n.hasAttribute(h))) found.add('handler');
    }
    return found;
  };
  const pointer = (n) => n.ownerDocument.defaultView.getComputedStyle(n).cursor === 'pointer';
  // Words inside a label are the label: a press on them works its control, as a person who
  // clicks a setting's title or description expects. Only what the page draws as an action of
  // its own there is pressed as itself: a link, button or field, an element with a role, or
  // words after the label's first ones that a tabindex, a click handler or a pointer cursor set
  // apart from its other words (a "Manage" or a "?" beside the setting's name). The first words
  // are the setting's name, however the page styles them. An icon or knob holds no words: it is
  // the label's.
  const wordsOf = (label, e) => {
    if (label === e) return true;
    for (let n = e; n && n !== label; n = n.parentElement) {
      if (n.matches(interactive) || widgets.includes(roleOf(n))) return false;
    }
    const words = wordsIn(label);
    if (!words.some((t) => e.contains(t)) || e.contains(words[0])) return true;
    const others = words.filter((t) => !e.contains(t));
    const mine = marks(e, label);
    if (pointer(e)) mine.add('pointer');
    return !others.some((t) => {
      const theirs = marks(t.parentElement, label);
      if (pointer(t.parentElement)) theirs.add('pointer');
      return [...mine].some((m) => !theirs.has(m));
    });
  };
  // The box a press on `e` turns: `e` itself (a checkbox or radio), the drawn box it is part of
  // (its words, its mark), or the native box of the label whose words it is.
  const of = (e) => {
    const near = e.isContentEditable ? null : e.closest(ownsPress + ', label');
    const label = near && near.localName === 'label' && wordsOf(near, e) ? near : null;
    const toggle = e.localName === 'input' && (e.type === 'checkbox' || e.type === 'radio');
    let drawnBox = e;
    while (drawnBox && !states.includes(roleOf(drawnBox))) drawnBox = drawnBox.parentElement;
    if (drawnBox && (!drawnBox.hasAttribute('aria-checked') || (near && near !== drawnBox && drawnBox.contains(near))))
      drawnBox = null;
    const control = label && label.control;
    const box = toggle ? e : drawnBox ? drawnBox
      : control && control.localName === 'input' && (control.type === 'checkbox' || control.type === 'radio') ? control : null;
    const drawn = !!box && box === drawnBox && box.localName !== 'input';
    const radio = drawn ? roleOf(box).endsWith('radio') : !!box && box.type === 'radio';
    return { label, toggle, box, drawn, radio };
  };
  // A box as a person tells it from others: its role and its name.
  const named = (box) => {
    const root = box.getRootNode();
    const by = (box.getAttribute('aria-labelledby') || '').split(/\s+/).filter(Boolean)
      .map((id) => (root.getElementById ? root.getElementById(id) : null)).filter(Boolean);
    const name = by.length ? by.map((n) => n.textContent).join(' ') : box.getAttribute('aria-label') ||
      (box.labels && box.labels.length ? Array.from(box.labels, (l) => l.textContent).join(' ') : box.textContent);
    return (roleOf(box) || box.type || box.localName) + ' ' + (name || '').replace(/\s+/g, ' ').trim();
  };
  // The words a box stands among, by which a person tells one item's box from the next one's of
  // the same name: those of its row, the part around it up to where another box or field begins
  // (a list's item, a form's line, not the form with its hints), reaching `height` levels up at
  // most. A box the page threw away reaches only as far as what went with it. Gives the row's
  // words and how high it reached.
  const fields = 'input:not([type=hidden]), select, textarea, ' + states.map((r) => '[role=' + r + ']').join(', ');
  const row = (box, height = Infinity) => {
    let at = box, up = 0;
    for (let n = box.parentElement; n && up < height; n = n.parentElement) {
      if (Array.prototype.some.call(n.querySelectorAll(fields), (f) => f !== box)) break;
      at = n;
      ++up;
    }
    return { height: up, words: (at.textContent || '').replace(/\s+/g, ' ').trim() };
  };
  // Whether the box holds what the press was to make of it: a radio checked, any other box
  // another state than it held; read at once or within half a second (a page may set it a
  // moment later). A box drawn anew is read where it stands now, found by its id; one past
  // finding so answers the word "gone" with what it was to hold, its name and its row, to be
  // looked for as the step found it, and whether it was a menu's item (gone with its menu).
  const holds = (want, x) => {
    const state = want.drawn ? x.getAttribute('aria-checked') : x.checked;
    return want.radio ? state === true || String(state).trim().toLowerCase() === 'true' : state !== want.was;
  };
  const settles = async (want, box) => {
    const now = () => (box.isConnected ? box : (box.id && box.ownerDocument.getElementById(box.id)) || null);
    for (let i = 0; now() && !holds(want, now()) && i < 10; ++i)
      await new Promise((done) => setTimeout(done, 50));
    if (now()) return holds(want, now());
    return 'gone ' + JSON.stringify({ drawn: want.drawn, radio: want.radio, was: want.was, named: want.named, row: row(box),
      menu: roleOf(box).startsWith('menuitem') });
  };
  return { interactive, of, named, row, settles };
})()
