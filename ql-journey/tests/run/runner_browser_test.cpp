// Journeys run on the real browser, headless, on loopback pages: the injected field scripts,
// a journey with a secret, a URL wait, a redacted read and full evidence, a refused
// navigation, and a renderer killed while a navigation waits.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "../browser/real_browser.h"
#include "ql_core/sha256.h"
#include "ql_journey/run/browser_opener.h"
#include "ql_journey/run/evidence.h"
#include "ql_journey/run/runner.h"

namespace {

using namespace ql_journey;
using namespace std::chrono_literals;
using ql_core::RunRecord;
using ql_core::RunResult;

class RunnerBrowserTest : public ql_test::RealBrowserSuite {
 public:
  RunRecord run(const std::string& start_path, std::string script,
                std::shared_ptr<BrowserProcess> browser = nullptr) {
    JourneyEntry j;
    j.name = "shop";
    j.script = std::move(script);
    j.script_hash = ql_core::sha256_hex(j.script);
    const std::string start = start_path.starts_with("http") ? start_path : url("a.test", start_path);
    j.target = JourneyTarget{BrowserTarget{start, allow_, std::nullopt}};
    j.timeout = timeout_;
    j.secrets.values = secrets_;
    RunLimits limits;
    limits.max_timeout = ql_core::Duration{90, 0};
    limits.full_evidence = full_evidence_;
    RunTuning tuning;
    tuning.page_open_limit = 60s;  // a loaded machine opens pages slowly
    tuning.capture_limit = capture_limit_;
    tuning.element_wait = element_wait_;
    return runtime_->block_on(run_journey(
        browser_engine(browser ? browser : *browser_), j, limits,
        tuning));
  }

  bool full_evidence_ = false;
  SecretValues secrets_ = {{"pw", "hunter2"}};
  std::vector<std::string> allow_;
  std::chrono::milliseconds element_wait_{10'000};
  ql_core::Duration timeout_{90, 0};
  std::chrono::milliseconds capture_limit_{30'000};

  // The failed-navigation table: its rows sent on as the run's end takes its evidence, or the
  // others. Two halves run as two tests, side by side.
  void failed_navigations(bool at_the_end_rows);
  // The clicks table, every other row from `half` (0 or 1): two tests, side by side.
  void clicks_on_controls(int half);
  // The fills table, every other row from `half`.
  void fills_fields(int half);
};

std::string steps_of(const RunRecord& r) {
  std::string out;
  for (const auto& s : r.steps) {
    out += s.name + " " + std::string(ql_core::to_text(s.result));
    if (s.error) out += " [" + *s.error + "]";
    out += "\n";
  }
  return out;
}

// fill on a select, a read-only input and a contenteditable; clear; readText of a password.
TEST_F(RunnerBrowserTest, TheInjectedFieldScripts) {
  element_wait_ = 3s;  // the read-only field is waited for before it is refused
  server_->route("/fields", R"(<title>Fields</title>
<select id=s><option value=a>A</option><option value=b>B</option></select>
<input id=ro readonly value=fixed>
<div id=ce contenteditable>old text</div>
<input id=q value=old>
<input id=pw type=password value=hunter2>
<p id=log></p>
<script>
  const log = (t) => document.getElementById('log').textContent += t + ';';
  s.addEventListener('input', () => log('input ' + s.value));
  s.addEventListener('change', () => log('change ' + s.value));
  q.addEventListener('change', () => log('q [' + q.value + ']'));
</script>)");
  auto r = run("/fields",
               "app.fill({ css: '#s' }, 'b');\n"
               "print(app.readText({ css: '#log' }));\n"
               "app.fill({ css: '#ce' }, 'new text');\n"
               "print(app.readText({ css: '#ce' }));\n"
               "app.clear({ css: '#q' });\n"
               "print('[' + app.readText({ css: '#q' }) + '] ' + app.readText({ css: '#log' }));\n"
               "print('[' + app.readText({ css: '#pw' }) + ']');\n"
               "app.fill({ css: '#ro' }, 'x');\n");
  EXPECT_EQ(r.output, "input b;change b;\nnew text\n[] input b;change b;q [];\n[]\n");
  EXPECT_EQ(r.result, RunResult::Error);
  EXPECT_EQ(r.message,
            "fill: the element is not editable: { css: \"#ro\" } matched a <input> (role textbox); "
            "select the field itself, e.g. { role: \"textbox\", name: \xE2\x80\xA6 }");
  EXPECT_EQ(steps_of(r), "start error [" + r.message.value_or("") + "]\n");
  ASSERT_FALSE(r.steps.empty());
  EXPECT_EQ(r.steps[0].line, 8u);
}

// Fields as sites build them, a page each, filled as a journey fills them; each page writes
// what it heard. A select by an option's text, fields typing does not reach (a date behind a
// framework's value tracker, a range, a colour), values a field refuses or drops, fields that
// take no text, a field disabled until another is chosen or rebuilt when enabled, fields the
// page swaps for others as they take the focus, sold-out options; and what fill already did:
// fields filled in before, shaped text (upper case, a length limit, a mask set later), two
// lines in a textarea, an empty editor, fields and an editor in a shadow root and slotted into
// one, fields and forms drawn anew on every input, a slow page, selects of several options or
// with non-breaking spaces, and pages that keep the input event from every listener or refuse
// the text. A page that hands the text to a field or editor it shows as the field takes the
// focus passes; one that only sends the focus on to another field shown already fails the fill
// and tells the field left empty of no change. A field that empties or puts back on change what
// it does not take fails the fill; one that shapes it passes. A search field handing its
// text to the page's other search box passes (not one of its own form's row), and a field under
// a bar fixed or stuck over the page, in a shadow root or a holder the pointer passes through,
// is a field shown already.
void RunnerBrowserTest::fills_fields(int half) {
  // What the page heard is shown on it and, for a run that fails and reads nothing more, told
  // to the server before the page goes on.
  const std::string saw = R"x(<!doctype html><meta charset=utf-8><p id=seen></p>
<script>
  const saw = (t) => {
    document.getElementById('seen').textContent += t + ';';
    const told = new XMLHttpRequest();
    told.open('GET', location.pathname + '/saw', false);
    told.send();
  };
  // A value tracker as frameworks keep one on the field itself: the page hears of an input
  // only when the value differs from the last one set through the field.
  const tracked = (field) => {
    const own = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value');
    let known = field.value;
    Object.defineProperty(field, 'value', { get() { return own.get.call(this); },
                                            set(v) { known = String(v); own.set.call(this, v); } });
    field.addEventListener('input', () => { if (field.value !== known) { known = field.value; saw('onChange ' + known); } });
  };
</script>
)x";
  const std::map<std::string, std::string> pages = {
      {"/country", R"x(<label>Country <select id=country oninput="saw('input ' + this.value)"
  onchange="saw('change ' + this.value)"><option value="">Choose</option><option value=fr>France</option>
  <option value=de>  Germany </option></select></label>)x"},
      {"/date", R"x(<input id=day type=date onchange="saw('change ' + this.value)"><script>tracked(day);</script>)x"},
      {"/range", R"x(<input id=volume type=range value=20 oninput="saw('input ' + this.value)"
  onchange="saw('change ' + this.value)">)x"},
      {"/colour", R"x(<input id=colour type=color onchange="saw('change ' + this.value)">)x"},
      {"/number", R"x(<input id=qty type=number value=2 oninput="saw('input ' + this.value)"
  onchange="saw('change ' + this.value)">)x"},
      {"/digits", R"x(<input id=zip value=12><script>
  // Digits only: anything else is put back as it was.
  let last = zip.value;
  zip.addEventListener('input', () => { if (/\D/.test(zip.value)) zip.value = last; else saw('zip ' + (last = zip.value)); });
</script>)x"},
      {"/phone", R"x(<input id=phone value="(555) 123-4567"><script>
  // Digits shown as a number is written: a person types the digits alone.
  phone.addEventListener('input', () => {
    const d = phone.value.replace(/\D/g, '');
    phone.value = '(' + d.slice(0, 3) + ') ' + d.slice(3, 6) + '-' + d.slice(6, 10);
    saw('phone ' + phone.value);
  });
</script>)x"},
      {"/account", "<select id=account><option value=1>" + std::string(76, 'A') + " hunter2</option></select>"},
      {"/name", R"x(<input id=name value=Ada><script>tracked(document.getElementById('name'));</script>)x"},
      {"/upper", R"x(<input id=code oninput="this.value = this.value.toUpperCase(); saw(this.value)">)x"},
      {"/maxlength", R"x(<input id=pin maxlength=3 oninput="saw(this.value)">)x"},
      {"/notes", R"x(<textarea id=notes onchange="saw(JSON.stringify(this.value))"></textarea>)x"},
      {"/agree", R"x(<label><input type=checkbox id=agree onchange="saw('agree')"> I agree</label>)x"},
      {"/upload", R"x(<input type=file id=cv onchange="saw('cv')">)x"},
      {"/city", R"x(<select id=country onchange="setTimeout(() => { city.disabled = false; }, 800)">
  <option value="">Choose</option><option value=fr>France</option></select>
<input id=city disabled oninput="saw('city ' + this.value)">)x"},
      {"/never", R"x(<input id=city disabled oninput="saw('city ' + this.value)">)x"},
      {"/editor", R"x(<div id=editor contenteditable oninput="saw(this.innerText)"></div>)x"},
      {"/shadow", R"x(<div id=host></div><script>
  const root = host.attachShadow({ mode: 'open' });
  root.innerHTML = '<input id=inner>';
  root.getElementById('inner').addEventListener('input', (e) => saw('inner ' + e.target.value));
</script>)x"},
      {"/slotted", R"x(<div id=host><input id=light oninput="saw('light ' + this.value)"></div><script>
  host.attachShadow({ mode: 'open' }).innerHTML = '<label>Name <slot></slot></label>';
</script>)x"},
      // A page that keeps every input event to itself before any other listener hears it, on a
      // field that holds the value already: nothing tells that the text arrived.
      {"/unheard", R"x(<input id=kept value=Ada onchange="saw('change ' + this.value)"><script>
  window.addEventListener('input', (e) => e.stopImmediatePropagation(), true);
</script>)x"},
      {"/refusing", R"x(<input id=locked value=old oninput="saw('input ' + this.value)"><script>
  locked.addEventListener('beforeinput', (e) => e.preventDefault());
</script>)x"},
      {"/rebuilt", R"x(<div id=box><input id=city disabled></div><script>
  setTimeout(() => { box.innerHTML = '<input id=city oninput="saw(\'city \' + this.value)">'; }, 800);
</script>)x"},
      // Fields the page puts in the named one's place as it takes the focus: drawn anew with
      // the same id in the framework's next tick, a password field for a text field showing
      // the word, a documentation site's search that opens a dialog with a field of its own.
      {"/swapped", R"x(<div id=box><input id=email placeholder=Email onchange="saw('old change')"></div><script>
  email.addEventListener('focus', () => queueMicrotask(() => {
    const next = document.createElement('input');
    next.id = 'email';
    next.addEventListener('input', () => saw('email ' + next.value));
    next.addEventListener('change', () => saw('change ' + next.value));
    box.replaceChildren(next);
    next.focus();
  }));
</script>)x"},
      {"/password", R"x(<input id=pw value=Password onfocus="swap()" onchange="saw('old change')">
<input id=real type=password hidden oninput="saw('password ' + this.value)" onchange="saw('change ' + this.value)">
<script>
  function swap() { pw.hidden = true; real.hidden = false; real.focus(); }
</script>)x"},
      {"/docs", R"x(<header><doc-search></doc-search></header><script>
  customElements.define('doc-search', class extends HTMLElement {
    connectedCallback() {
      const root = this.attachShadow({ mode: 'open' });
      root.innerHTML = '<input id=search placeholder="Search docs"><dialog><input id=query type=search autofocus></dialog>';
      const search = root.getElementById('search'), query = root.getElementById('query');
      search.addEventListener('focus', () => root.querySelector('dialog').showModal());
      search.addEventListener('change', () => saw('header change'));
      query.addEventListener('input', () => saw('query ' + query.value));
      query.addEventListener('change', () => saw('change ' + query.value));
    }
  });
</script>)x"},
      {"/compose", R"x(<input id=message placeholder="Write a message"><iframe id=editor hidden
  srcdoc="<body contenteditable></body>"></iframe><script>
  message.addEventListener('focus', () => {
    const body = editor.contentDocument.body;
    body.oninput = () => saw('editor ' + body.innerText);
    body.onchange = () => saw('change ' + body.innerText);
    message.hidden = true;
    editor.hidden = false;
    body.focus();
  });
</script>)x"},
      // Where the page hands the text to a field or editor it shows as the named one takes the
      // focus: a shop's header search opening a full-page layer (a plain one, collapsed until
      // then) with a field of its own; a post's textarea giving way to a rich editor as it is
      // hidden the usual visually-hidden way, as it collapses to no height, or as it is put off
      // the page for an editor in a frame whose document is editable.
      {"/search-layer", R"x(<header><input id=search aria-label=Search placeholder="Search products"
  onchange="saw('em=' + this.value)"></header>
<div id=layer style="position:fixed;left:0;top:0;width:100%;height:0;overflow:hidden;background:#fff">
<input id=q placeholder="What are you looking for?"></div><script>
  search.addEventListener('focus', () => { layer.style.height = '100%'; q.focus(); });
  q.addEventListener('input', () => saw('q ' + q.value));
  q.addEventListener('change', () => saw('change ' + q.value));
</script>)x"},
      {"/editor-clip", R"x(<style>.sr-only { position: absolute; width: 1px; height: 1px; margin: -1px; padding: 0;
  border: 0; overflow: hidden; clip: rect(0, 0, 0, 0); }</style>
<textarea id=post aria-label=Post onchange="saw('em=' + this.value)"></textarea>
<div id=editor contenteditable hidden style="min-height:60px"></div><script>
  post.addEventListener('focus', () => { post.classList.add('sr-only'); editor.hidden = false; editor.focus(); });
  editor.addEventListener('input', () => saw('editor ' + editor.innerText));
  editor.addEventListener('change', () => saw('change ' + editor.innerText));
</script>)x"},
      {"/editor-collapse", R"x(<textarea id=post aria-label=Post onchange="saw('em=' + this.value)"></textarea>
<div id=editor contenteditable hidden style="min-height:60px"></div><script>
  post.addEventListener('focus', () => {
    Object.assign(post.style, { height: '0', padding: '0', border: '0' });
    editor.hidden = false;
    editor.focus();
  });
  editor.addEventListener('input', () => saw('editor ' + editor.innerText));
  editor.addEventListener('change', () => saw('change ' + editor.innerText));
</script>)x"},
      {"/editor-frame", R"x(<textarea id=post aria-label=Post onchange="saw('em=' + this.value)"></textarea>
<iframe id=frame hidden srcdoc="<body></body>"></iframe><script>
  post.addEventListener('focus', () => {
    const doc = frame.contentDocument;
    doc.designMode = 'on';
    doc.body.oninput = () => saw('editor ' + doc.body.innerText);
    doc.body.onchange = () => saw('change ' + doc.body.innerText);
    Object.assign(post.style, { position: 'absolute', left: '-10000px' });
    frame.hidden = false;
    doc.body.focus();
  });
</script>)x"},
      // Layers a person cannot see until the header search opens them, though they are laid out
      // already: a drawer parked beside the view, one cut away by a clip path, one under the page.
      {"/search-drawer", R"x(<header><input id=search aria-label=Search onchange="saw('em=' + this.value)"></header>
<div id=drawer style="position:fixed;top:0;right:0;width:400px;height:100%;background:#fff;transform:translateX(100%)">
<input id=q placeholder="What are you looking for?"></div><script>
  search.addEventListener('focus', () => { drawer.style.transform = 'none'; q.focus(); });
  q.addEventListener('input', () => saw('q ' + q.value));
  q.addEventListener('change', () => saw('change ' + q.value));
</script>)x"},
      {"/search-clipped", R"x(<header><input id=search aria-label=Search onchange="saw('em=' + this.value)"></header>
<div id=layer style="position:fixed;inset:0;background:#fff;clip-path:inset(0 0 100% 0)">
<input id=q placeholder="What are you looking for?"></div><script>
  search.addEventListener('focus', () => { layer.style.clipPath = 'none'; q.focus(); });
  q.addEventListener('input', () => saw('q ' + q.value));
  q.addEventListener('change', () => saw('change ' + q.value));
</script>)x"},
      {"/search-under", R"x(<main style="position:relative;z-index:1;background:#fff;min-height:100vh"><header><input id=search
  aria-label=Search onchange="saw('em=' + this.value)"></header></main>
<div id=layer style="position:fixed;inset:0;background:#eee;z-index:0"><input id=q placeholder="What are you looking for?"
  style="margin-top:200px"></div><script>
  search.addEventListener('focus', () => { layer.style.zIndex = 2; q.focus(); });
  q.addEventListener('input', () => saw('q ' + q.value));
  q.addEventListener('change', () => saw('change ' + q.value));
</script>)x"},
      // The named field holding the value already while the page sends the focus to Phone; a
      // form drawn anew as its field takes the focus, the page sending it to the new Phone.
      {"/full-named", R"x(<label>Email <input id=email value="ada@example.com" onchange="saw('em=' + this.value)"></label>
<label>Phone <input id=phone></label><script>
  email.addEventListener('focus', () => phone.focus());
</script>)x"},
      {"/form-redrawn", R"x(<form id=f></form><script>
  const render = (focus) => {
    f.innerHTML = '<label>Email <input id=email onchange="saw(\'em=\' + this.value)"></label>' +
      '<label>Phone <input id=phone></label>';
    document.getElementById('email').addEventListener('focus', () => render('phone'), { once: true });
    if (focus) document.getElementById(focus).focus();
  };
  render();
</script>)x"},
      // Fields that send the focus on as they take it to another field shown already: to the
      // next field, to a confirmation that selects its text (with a look of its own switched on
      // at the page's body), to a confirmation of the same placeholder, to a field full with the
      // same text (nothing is typed anywhere), to the next field of a dialog open already. The
      // named field, left empty, is told of no change.
      {"/next-field", R"x(<input id=email placeholder=Email oninput="saw('email ' + this.value)"
  onchange="saw('em=' + this.value)">
<input id=phone placeholder=Phone><script>
  email.addEventListener('focus', () => document.getElementById('phone').focus());
</script>)x"},
      {"/confirm", R"x(<style>.typing #again { outline: 2px solid teal; }</style>
<label>Email <input id=email oninput="saw('email ' + this.value)" onchange="saw('em=' + this.value)"></label>
<label>Confirm email <input id=again value=x></label><script>
  email.addEventListener('focus', () => { document.body.classList.add('typing'); again.focus(); again.select(); });
</script>)x"},
      {"/twin", R"x(<input id=email placeholder=Email onchange="saw('em=' + this.value)">
<input id=again placeholder=Email><script>
  email.addEventListener('focus', () => again.focus());
</script>)x"},
      {"/full", R"x(<input id=email oninput="saw('email ' + this.value)" onchange="saw('em=' + this.value)">
<input id=code maxlength=15 value="ada@example.com"><script>
  email.addEventListener('focus', () => code.focus());
</script>)x"},
      {"/in-dialog", R"x(<dialog open><input id=user aria-label=User onchange="saw('em=' + this.value)">
<input id=code aria-label=Code></dialog><script>
  user.addEventListener('focus', () => code.focus());
</script>)x"},
      // Drawn anew on every input, the focus put back, as a framework keyed on the value draws
      // it; and a whole form drawn again from its state on every keystroke. Changes are heard
      // where they reach the page.
      {"/redrawn", R"x(<div id=box></div><script>
  let value = '';
  const draw = () => {
    const field = document.createElement('input');
    field.id = 'name';
    field.value = value;
    field.addEventListener('input', () => { value = field.value; saw('name ' + value); draw().focus(); });
    box.replaceChildren(field);
    return field;
  };
  draw();
  box.addEventListener('change', (e) => saw('change ' + e.target.value));
</script>)x"},
      {"/signup", R"x(<form id=signup></form><script>
  const state = { first: '', last: '' };
  const render = (focus) => {
    signup.innerHTML = '<label>First <input id=first></label><label>Last <input id=last></label>';
    for (const k in state) document.getElementById(k).value = state[k];
    if (focus) document.getElementById(focus).focus();
  };
  signup.addEventListener('input', (e) => {
    state[e.target.id] = e.target.value;
    saw(e.target.id + ' ' + e.target.value);
    render(e.target.id);
  });
  signup.addEventListener('change', (e) => saw('change ' + e.target.id + ' ' + e.target.value));
  render();
</script>)x"},
      // A field whose page is slow to answer its input; a phone mask applied a while later.
      {"/slow", R"x(<input id=slow oninput="const end = Date.now() + 400; while (Date.now() < end); saw('slow ' + this.value)">)x"},
      {"/tel", R"x(<input id=tel type=tel oninput="setTimeout(() => {
    const d = this.value.replace(/\D/g, '');
    this.value = '(' + d.slice(0, 3) + ') ' + d.slice(3, 6) + '-' + d.slice(6, 10);
    saw('tel ' + this.value);
  }, 150)">)x"},
      {"/shadow-editor", R"x(<div id=host></div><script>
  host.attachShadow({ mode: 'open' }).innerHTML = '<div id=editor contenteditable></div>';
  host.shadowRoot.getElementById('editor').addEventListener('input', (e) => saw('editor ' + e.target.innerText));
</script>)x"},
      // Sizes sold out, one by itself and one in a group; a size in stock once a colour is
      // chosen; several options chosen at once; an option's text with non-breaking spaces.
      {"/size", R"x(<select id=size oninput="saw('input ' + this.value)" onchange="saw('change ' + this.value)">
  <option value="">Size</option><option value=m>M</option><option value=l disabled>L (sold out)</option>
  <optgroup label=Tall disabled><option value=lt>L Tall</option></optgroup></select>)x"},
      {"/restock", R"x(<select id=colour onchange="setTimeout(() => { large.disabled = false; }, 500)">
  <option value="">Colour</option><option>Red</option></select>
<select id=size onchange="saw('size ' + this.value)"><option value="">Size</option><option id=large value=l disabled>L</option></select>)x"},
      {"/toppings", R"x(<select id=toppings multiple onchange="saw([...this.selectedOptions].map((o) => o.value).join(','))">
  <option value=ham>Ham</option><option value=olives selected>Olives</option><option value=cheese>Cheese</option></select>)x"},
      {"/nbsp", R"x(<select id=size onchange="saw(this.value)"><option value=s>Small</option>
  <option value=xl>Extra&nbsp;large</option></select>)x"},
      // Fields that judge what they are told of on change: a coupon field that clears any code
      // it does not know, a quantity put back to the last good one; a card number grouped, a
      // voucher trimmed and upper-cased.
      {"/coupon", R"x(<label>Coupon <input id=c></label><script>
  c.addEventListener('change', () => { if (c.value === 'SAVE10') saw('applied ' + c.value); else c.value = ''; });
</script>)x"},
      {"/quantity", R"x(<label>Quantity <input id=qty value=1></label><script>
  let last = qty.value;
  qty.addEventListener('change', () => {
    const n = Number(qty.value);
    if (Number.isInteger(n) && n >= 1 && n <= 10) saw('qty ' + (last = qty.value)); else qty.value = last;
  });
</script>)x"},
      {"/card", R"x(<label>Card number <input id=card></label><script>
  card.addEventListener('change', () => {
    card.value = card.value.replace(/\D/g, '').replace(/(\d{4})(?=\d)/g, '$1 ');
    saw('card ' + card.value);
  });
</script>)x"},
      {"/voucher", R"x(<label>Voucher <input id=v onchange="this.value = this.value.trim().toUpperCase(); saw('voucher ' + this.value)"></label>)x"},
      // Phone, a field a person sees, under a cookie bar fixed over the page or a header stuck
      // to its top, as Email sends the focus on to it.
      {"/cookie-bar", R"x(<label style="position:absolute;top:40px">Email <input id=email onchange="saw('em=' + this.value)"></label>
<label style="position:absolute;top:140px">Phone <input id=phone></label>
<div style="position:fixed;left:0;right:0;top:120px;height:60px;background:#222;color:#fff">We use cookies
  <button>Accept</button></div><script>
  email.addEventListener('focus', () => phone.focus());
</script>)x"},
      {"/sticky-header", R"x(<header style="position:sticky;top:0;height:120px;background:#fff;z-index:1">Shop</header>
<div style="height:400px"></div><label>Phone <input id=phone></label><div style="height:400px"></div>
<label>Email <input id=email onchange="saw('em=' + this.value)"></label><div style="height:2000px"></div><script>
  scrollTo(0, phone.getBoundingClientRect().top + scrollY - 60);
  email.addEventListener('focus', () => phone.focus());
</script>)x"},
      // The same bar drawn by a consent component in its shadow root, and one in a holder over
      // the whole view that the pointer passes through.
      {"/cookie-shadow", R"x(<label style="position:absolute;top:40px">Email <input id=email onchange="saw('em=' + this.value)"></label>
<label style="position:absolute;top:140px">Phone <input id=phone></label><div id=consent></div><script>
  consent.attachShadow({ mode: 'open' }).innerHTML =
      '<div style="position:fixed;left:0;right:0;top:120px;height:60px;background:#222;color:#fff">We use cookies</div>';
  email.addEventListener('focus', () => phone.focus());
</script>)x"},
      {"/cookie-holder", R"x(<label style="position:absolute;top:40px">Email <input id=email onchange="saw('em=' + this.value)"></label>
<label style="position:absolute;top:140px">Phone <input id=phone></label>
<div style="position:fixed;inset:0;pointer-events:none;z-index:9"><div style="position:absolute;left:0;right:0;top:120px;
  height:60px;background:#222;color:#fff;pointer-events:auto">We use cookies</div></div><script>
  email.addEventListener('focus', () => phone.focus());
</script>)x"},
      // A header's search sending the focus to the page's own search box, both typed as search
      // fields or each the one field of a search landmark; a search landmark holding a row of
      // fields, and a search field sending the focus to Phone.
      {"/search-main", R"x(<header style="position:sticky;top:0;background:#fff;z-index:1"><input id=search type=search
  aria-label=Search onchange="saw('em=' + this.value)"></header>
<main><h1>Shop</h1><input id=big type=search aria-label="Search products" placeholder="Search products"
  style="font-size:24px;width:600px"><ul id=results></ul></main><script>
  search.addEventListener('focus', () => big.focus());
  big.addEventListener('input', () => { results.innerHTML = '<li>' + big.value + ': 12 results</li>'; saw('big ' + big.value); });
  big.addEventListener('change', () => saw('change ' + big.value));
</script>)x"},
      {"/search-landmark", R"x(<header><form role=search><input id=search aria-label=Search
  onchange="saw('em=' + this.value)"></form></header>
<main><search><input id=big aria-label="Search products"></search></main><script>
  search.addEventListener('focus', () => big.focus());
  big.addEventListener('input', () => saw('big ' + big.value));
  big.addEventListener('change', () => saw('change ' + big.value));
</script>)x"},
      {"/search-row", R"x(<form role=search><label>From <input id=from onchange="saw('em=' + this.value)"></label>
<label>To <input id=to></label></form><script>
  from.addEventListener('focus', () => to.focus());
</script>)x"},
      {"/search-fields-row", R"x(<form><label>From <input id=from type=search onchange="saw('em=' + this.value)"></label>
<label>To <input id=to type=search></label></form><script>
  from.addEventListener('focus', () => to.focus());
</script>)x"},
      {"/search-phone", R"x(<input id=search type=search aria-label=Search onchange="saw('em=' + this.value)">
<label>Phone <input id=phone type=tel></label><script>
  search.addEventListener('focus', () => phone.focus());
</script>)x"},
  };
  for (const auto& [path, body] : pages) {
    server_->route(path, saw + body);
    server_->route(path + "/saw", "");
  }
  struct Case {
    std::string start;
    std::string fill;   // the fills, as the journey writes them
    std::string seen;   // what the page wrote; for a failed fill, nothing
    std::string error;  // the run's message; empty: passed
    RunResult result = RunResult::Failed;
  };
  const std::vector<Case> cases = {
      {"/country", "app.fill({ role: 'combobox', name: 'Country' }, 'France')", "input fr;change fr;", ""},
      {"/country", "app.fill({ css: '#country' }, 'germany')", "input de;change de;", ""},
      {"/country", "app.fill({ css: '#country' }, 'Frankreich')", "",
       "fill: the select has no option \"Frankreich\" (its options: \"Choose\", \"France\", \"Germany\")"},
      {"/date", "app.fill({ css: '#day' }, '2026-03-14')", "onChange 2026-03-14;change 2026-03-14;", ""},
      {"/date", "app.fill({ css: '#day' }, 'next tuesday')", "",
       "fill: the date field did not take \"next tuesday\": it takes YYYY-MM-DD"},
      {"/range", "app.fill({ css: '#volume' }, '70')", "input 70;change 70;", ""},
      {"/range", "app.fill({ css: '#volume' }, '150')", "",
       "fill: the range field did not take \"150\": it takes a whole number from 0 to 100"},
      {"/colour", "app.fill({ css: '#colour' }, 'red')", "change #ff0000;", ""},
      {"/number", "app.fill({ css: '#qty' }, 'forty')", "",
       "fill: the number field did not take \"forty\": it takes a number"},
      {"/number", "app.fill({ css: '#qty' }, '40')", "input 40;change 40;", ""},
      {"/name", "app.fill({ css: '#name' }, 'Grace')", "onChange Grace;", ""},
      {"/digits", "app.fill({ css: '#zip' }, 'abc')", "", "fill: the text field did not take \"abc\""},
      {"/digits", "app.fill({ css: '#zip' }, '12ab')", "", "fill: the text field did not take \"12ab\""},
      {"/phone", "app.fill({ css: '#phone' }, '5551234567')", "phone (555) 123-4567;", ""},
      {"/account", "app.fill({ css: '#account' }, 'nope')", "",
       "fill: the select has no option \"nope\" (its options: \"" + std::string(76, 'A') + " <secret:pw>\")"},
      {"/upper", "app.fill({ css: '#code' }, 'abc')", "ABC;", ""},
      {"/maxlength", "app.fill({ css: '#pin' }, 'abcdef')", "abc;", ""},
      {"/notes", "app.fill({ css: '#notes' }, 'one\\ntwo')", R"("one\ntwo";)", ""},
      {"/agree", "app.fill({ role: 'checkbox', name: 'I agree' }, 'yes')", "",
       "fill: { role: \"checkbox\", name: \"I agree\" } is a checkbox: click it rather than fill it",
       RunResult::Error},
      {"/upload", "app.fill({ css: '#cv' }, 'cv.pdf')", "",
       "fill: { css: \"#cv\" } is a file input, which a journey cannot fill", RunResult::Error},
      {"/city", "app.fill({ css: '#country' }, 'fr');\n  app.fill({ css: '#city' }, 'Lyon')", "city Lyon;", ""},
      {"/never", "app.fill({ css: '#city' }, 'Lyon')", "", "fill: the element is disabled"},
      {"/editor", "app.fill({ css: '#editor' }, 'first words')", "first words;", ""},
      {"/shadow", "app.fill({ pierce: '#inner' }, 'Ada')", "inner Ada;", ""},
      {"/slotted", "app.fill({ css: '#light' }, 'Ada')", "light Ada;", ""},
      {"/unheard", "app.fill({ css: '#kept' }, 'Ada')", "change Ada;", ""},
      {"/refusing", "app.fill({ css: '#locked' }, 'Ada')", "", "fill: the text field did not take \"Ada\""},
      {"/rebuilt", "app.fill({ css: '#city' }, 'Lyon')", "city Lyon;", ""},
      {"/swapped", "app.fill({ css: '#email' }, 'ada@example.com')", "email ada@example.com;change ada@example.com;",
       ""},
      {"/password", "app.fill({ css: '#pw' }, 's3cret')", "password s3cret;change s3cret;", ""},
      {"/docs", "app.fill({ role: 'textbox', name: 'Search docs' }, 'routing')", "query routing;change routing;", ""},
      {"/compose", "app.fill({ css: '#message' }, 'Hello')", "editor Hello;change Hello;", ""},
      {"/next-field", "app.fill({ css: '#email' }, 'ada@example.com')", "",
       "fill: the text field did not take \"ada@example.com\" (the focus went to input#phone)"},
      {"/confirm", "app.fill({ role: 'textbox', name: 'Email' }, 'ada@example.com')", "",
       "fill: the text field did not take \"ada@example.com\" (the focus went to input#again)"},
      {"/full", "app.fill({ css: '#email' }, 'ada@example.com')", "",
       "fill: the text field did not take \"ada@example.com\" (the focus went to input#code)"},
      {"/twin", "app.fill({ css: '#email' }, 'ada@example.com')", "",
       "fill: the text field did not take \"ada@example.com\" (the focus went to input#again)"},
      {"/in-dialog", "app.fill({ role: 'textbox', name: 'User' }, 'ada')", "",
       "fill: the text field did not take \"ada\" (the focus went to input#code)"},
      {"/search-layer", "app.fill({ role: 'textbox', name: 'Search' }, 'shoes')", "q shoes;change shoes;", ""},
      {"/editor-clip", "app.fill({ css: '#post' }, 'Hello')", "editor Hello;change Hello;", ""},
      {"/editor-collapse", "app.fill({ css: '#post' }, 'Hello')", "editor Hello;change Hello;", ""},
      {"/editor-frame", "app.fill({ css: '#post' }, 'Hello')", "editor Hello;change Hello;", ""},
      {"/search-drawer", "app.fill({ role: 'textbox', name: 'Search' }, 'shoes')", "q shoes;change shoes;", ""},
      {"/search-clipped", "app.fill({ role: 'textbox', name: 'Search' }, 'shoes')", "q shoes;change shoes;", ""},
      {"/search-under", "app.fill({ role: 'textbox', name: 'Search' }, 'shoes')", "q shoes;change shoes;", ""},
      {"/full-named", "app.fill({ role: 'textbox', name: 'Email' }, 'ada@example.com')", "",
       "fill: the text field did not take \"ada@example.com\" (the focus went to input#phone)"},
      {"/form-redrawn", "app.fill({ css: '#email' }, 'ada@example.com')", "",
       "fill: the text field did not take \"ada@example.com\" (the focus went to input#phone)"},
      {"/redrawn", "app.fill({ css: '#name' }, 'Ada')", "name Ada;change Ada;", ""},
      {"/signup", "app.fill({ css: '#first' }, 'Ada');\n  app.fill({ css: '#last' }, 'Lovelace')",
       "first Ada;change first Ada;last Lovelace;change last Lovelace;", ""},
      {"/slow", "app.fill({ css: '#slow' }, 'Ada')", "slow Ada;", ""},
      {"/tel", "app.fill({ css: '#tel' }, '5551234567');\n  app.wait(500)", "tel (555) 123-4567;", ""},
      {"/shadow-editor", "app.fill({ pierce: '#editor' }, 'Hello there')", "editor Hello there;", ""},
      {"/size", "app.fill({ css: '#size' }, 'l')", "", "fill: the select's option \"L (sold out)\" is disabled"},
      {"/size", "app.fill({ css: '#size' }, 'l (SOLD OUT)')", "", "fill: the select's option \"L (sold out)\" is disabled"},
      {"/size", "app.fill({ css: '#size' }, 'L Tall')", "", "fill: the select's option \"L Tall\" is disabled"},
      {"/restock", "app.fill({ css: '#colour' }, 'Red');\n  app.fill({ css: '#size' }, 'L')", "size l;", ""},
      {"/toppings", "app.fill({ css: '#toppings' }, 'Cheese')", "cheese;", ""},
      {"/nbsp", "app.fill({ css: '#size' }, 'Extra large')", "xl;", ""},
      {"/coupon", "app.fill({ role: 'textbox', name: 'Coupon' }, 'BOGUS')", "", "fill: the text field did not take \"BOGUS\""},
      {"/coupon", "app.fill({ role: 'textbox', name: 'Coupon' }, 'SAVE10')", "applied SAVE10;", ""},
      {"/quantity", "app.fill({ css: '#qty' }, '50')", "", "fill: the text field did not take \"50\""},
      {"/card", "app.fill({ css: '#card' }, '4111111111111111')", "card 4111 1111 1111 1111;", ""},
      {"/voucher", "app.fill({ css: '#v' }, ' ab12 ')", "voucher AB12;", ""},
      {"/cookie-bar", "app.fill({ css: '#email' }, 'ada@example.com')", "",
       "fill: the text field did not take \"ada@example.com\" (the focus went to input#phone)"},
      {"/sticky-header", "app.fill({ css: '#email' }, 'ada@example.com')", "",
       "fill: the text field did not take \"ada@example.com\" (the focus went to input#phone)"},
      {"/cookie-shadow", "app.fill({ css: '#email' }, 'ada@example.com')", "",
       "fill: the text field did not take \"ada@example.com\" (the focus went to input#phone)"},
      {"/cookie-holder", "app.fill({ css: '#email' }, 'ada@example.com')", "",
       "fill: the text field did not take \"ada@example.com\" (the focus went to input#phone)"},
      {"/search-main", "app.fill({ css: '#search' }, 'shoes')", "big shoes;change shoes;", ""},
      {"/search-landmark", "app.fill({ role: 'textbox', name: 'Search' }, 'shoes')", "big shoes;change shoes;", ""},
      {"/search-row", "app.fill({ css: '#from' }, 'Paris')", "",
       "fill: the text field did not take \"Paris\" (the focus went to input#to)"},
      {"/search-fields-row", "app.fill({ css: '#from' }, 'Paris')", "",
       "fill: the search field did not take \"Paris\" (the focus went to input#to)"},
      {"/search-phone", "app.fill({ css: '#search' }, 'shoes')", "",
       "fill: the search field did not take \"shoes\" (the focus went to input#phone)"},
  };
  element_wait_ = 3s;
  int row = 0;
  for (const auto& c : cases) {
    if (row++ % 2 != half) continue;
    SCOPED_TRACE(c.start + " " + c.fill);
    // Counted per page: a page left behind may still hear something as it loses focus.
    const std::size_t told = server_->count(c.start + "/saw");
    auto r = run(c.start, c.fill + ";\nprint(app.readText({ css: '#seen' }));\n");
    if (c.error.empty()) {
      EXPECT_EQ(r.output, c.seen + "\n");
      EXPECT_EQ(r.result, RunResult::Passed) << r.message.value_or("");
    } else {
      EXPECT_EQ(server_->count(c.start + "/saw"), told);
      EXPECT_EQ(r.result, c.result);
      EXPECT_EQ(r.message.value_or(""), c.error);
    }
  }
}

TEST_F(RunnerBrowserTest, FillsFieldsAsSitesBuildThem) { fills_fields(0); }
TEST_F(RunnerBrowserTest, FillsFieldsAsSitesBuildThemToo) { fills_fields(1); }

// A secret typed into a form, the URL waited for, a read that shows the secret redacted, and
// every step's evidence kept whole.
TEST_F(RunnerBrowserTest, AJourneyWithASecretAndFullEvidence) {
  server_->route("/login", R"(<title>Login</title>
<form action="/welcome" method="get">
  <label>User <input id=user name=user></label>
  <label>Password <input id=pass type=password name=pass></label>
  <button id=go>Sign in</button>
</form>)");
  server_->route("/welcome", R"(<title>Welcome</title><p id=hello></p>
<script>
  const q = new URLSearchParams(location.search);
  hello.textContent = 'Hi ' + q.get('user') + ', your password is ' + q.get('pass');
</script>)");
  full_evidence_ = true;
  auto r = run("/login",
               "app.step('Sign in');\n"
               "app.fill({ css: '#user' }, 'bob');\n"
               "app.fill({ role: 'textbox', name: 'Password' }, app.secret('pw'));\n"
               "app.click({ css: '#go' });\n"
               "app.waitFor({ url: '/welcome' });\n"
               "app.step('Welcome');\n"
               "print(app.readText({ css: '#hello' }));\n"
               "app.screenshot('greeting');\n");
  EXPECT_EQ(r.result, RunResult::Passed) << r.message.value_or("");
  EXPECT_EQ(steps_of(r), "Sign in passed\nWelcome passed\n");
  EXPECT_EQ(r.output, "Hi bob, your password is <secret:pw>\n");
  EXPECT_EQ(server_->count("/welcome"), 1u);
  std::vector<std::string> parts;
  for (const auto& e : r.evidence) {
    parts.push_back(e.part);
    if (e.media_type == "image/png") {
      ASSERT_GT(e.data.size(), 8u);
      EXPECT_EQ(e.data[1], 'P');  // "\x89PNG"
    } else {
      std::string text(e.data.begin(), e.data.end());
      EXPECT_EQ(text.find("hunter2"), std::string::npos) << e.part;
    }
  }
  EXPECT_EQ(parts, (std::vector<std::string>{"01-sign-in.png", "01-sign-in.snapshot.json",
                                             "02-welcome-greeting.png", "02-welcome.png",
                                             "02-welcome.snapshot.json"}));
}

// Secrets as the browser and a page spell them: a search box mirrored into the URL as typed
// (its "+" kept, blank and quotes percent-encoded) and into a log entry's JSON inside JSON, and
// a form on a page in a legacy charset, which sends what the charset lacks as numeric
// references. None reaches the output or a snapshot.
TEST_F(RunnerBrowserTest, SecretsAsTheBrowserAndThePageSpellThem) {
  server_->route("/search", R"(<title>Search</title>
<input id=q aria-label=Search>
<pre id=log></pre>
<script>
  q.addEventListener('input', () => {
    history.replaceState(null, '', '?q=' + q.value);
    log.textContent = JSON.stringify({ entry: JSON.stringify({ typed: q.value }) });
  });
</script>)");
  server_->route("/legacy", ql_test::HttpResponse{200, "text/html; charset=windows-1251", R"(<title>Legacy</title>
<form action="/sent" method="get"><input id=pw name=pw><button id=go>Send</button></form>)"});
  server_->route("/sent", "<title>Sent</title><p>sent</p>");
  full_evidence_ = true;
  secrets_ = {{"q", "Blue+sky \"42\""}, {"pw", "s3cret P\xC3\xA4ssword \xF0\x9F\x94\x91"}};
  auto r = run("/search",
               "app.step('Search');\n"
               "app.fill({ css: '#q' }, app.secret('q'));\n"
               "print(app.waitFor({ url: '42%22' }));\n"
               "app.step('Legacy form');\n"
               "app.navigate('" + url("a.test", "/legacy") + "');\n"
               "app.fill({ css: '#pw' }, app.secret('pw'));\n"
               "app.click({ css: '#go' });\n"
               "print(app.waitFor({ url: '/sent' }));\n");
  EXPECT_EQ(r.result, RunResult::Passed) << r.message.value_or("");
  EXPECT_EQ(r.output, url("a.test", "/search?q=<secret:q>\n") + url("a.test", "/sent?pw=<secret:pw>\n"));
  // The spellings the browser sent.
  bool references = false;
  for (const auto& seen : server_->requests()) {
    if (seen.path() == "/sent") references = seen.target == "/sent?pw=s3cret+P%26%23228%3Bssword+%26%23128273%3B";
  }
  EXPECT_TRUE(references);
  std::size_t snapshots = 0;
  for (const auto& e : r.evidence) {
    if (e.kind != ql_core::EvidenceKind::Snapshot) continue;
    ++snapshots;
    const std::string text(e.data.begin(), e.data.end());
    for (const char* clear : {"sky", "s3cret", "#228", "128273"}) EXPECT_EQ(text.find(clear), std::string::npos) << text;
  }
  EXPECT_EQ(snapshots, 2u);
  ASSERT_FALSE(r.evidence.empty());
  const std::string search(r.evidence[1].data.begin(), r.evidence[1].data.end());
  EXPECT_NE(search.find("/search?q=<secret:q>\""), std::string::npos) << search;
  EXPECT_NE(search.find(R"({\"entry\":\"{\\\"typed\\\":\\\"<secret:q>\\\"}\"})"), std::string::npos) << search;
}

// A navigation the guard refuses sends nothing and ends the run with the blocked host.
TEST_F(RunnerBrowserTest, ARefusedNavigation) {
  server_->route("/home", "<title>Home</title><p>home</p>");
  server_->route("/elsewhere", "<p>elsewhere</p>");
  auto r = run("/home", "app.step('Away');\napp.navigate('" + url("evil.test", "/elsewhere") +
                            "');\nprint('not reached');\n");
  EXPECT_EQ(r.result, RunResult::Error) << r.message.value_or("");
  EXPECT_EQ(server_->count("/elsewhere"), 0u);
  EXPECT_EQ(r.output, std::nullopt);
  EXPECT_EQ(steps_of(r), "Away error [" + r.message.value_or("") + "]\n");
  EXPECT_EQ(r.message, "host guard: navigation to evil.test is outside allowHosts");
}

// Navigations that fail, the start page's and those a page starts itself (a link, a form, a
// script), a page each: the step that meets the failure names it as the browser names it
// without a proxy, at once (a wait ends on it), and so does the page the evidence shows. A
// site that resets its connection halfway through the page is such a failure too; a
// navigation that only aborts (a 204, one the page replaces by another) is none.
void RunnerBrowserTest::failed_navigations(bool at_the_end_rows) {
  ql_test::RefusingPort refusing;
  ql_test::ResettingPort resetting;
  ql_test::DroppingPort dropping;
  const std::string refused = "http://a.test:" + std::to_string(refusing.port()) + "/next";
  const std::string reset = "http://a.test:" + std::to_string(resetting.port()) + "/next";
  const std::string dropped = "http://a.test:" + std::to_string(dropping.port()) + "/next";
  const std::string unresolved = url("nowhere.test", "/next");
  const std::string halfway = url("a.test", "/nav-halfway");
  // A port the browser keeps every page from, as it does a mail server's: no connection is
  // opened for it, and it is named as the browser names it.
  const std::string unsafe = "http://a.test:6000/next";
  allow_ = {"nowhere.test"};
  server_->handle("/nav-halfway", [](const ql_test::HttpRequestSeen&) {
    ql_test::Reply r;
    r.headers = {{"Content-Type", "text/html"}};
    r.body = "<!doctype html><title>Halfway</title><p id=top>top</p>" + std::string(8192, 'x') + "<p id=next>next</p>";
    r.mode = ql_test::Reply::Mode::ResetBody;
    return r;
  });
  server_->route("/nav-next", "<title>Next</title><p id=next>next</p>");
  server_->route("/nav-nothing", ql_test::HttpResponse{204, "text/plain", "", {}});
  server_->route("/nav-link", "<title>Link</title><a id=go href='" + refused + "'>go</a>");
  server_->route("/nav-form", "<title>Form</title><form method=post action='" + unresolved +
                                  "'><input name=q value=1><button id=go>Send</button></form>");
  server_->route("/nav-script", "<title>Script</title><button id=go onclick=\"location.assign('" + reset +
                                    "')\">go</button>");
  server_->route("/nav-partial", "<title>Partial</title><a id=go href='/nav-halfway'>go</a>");
  server_->route("/nav-aborted", "<title>Aborted</title><a id=go href='/nav-nothing'>go</a><p id=here>here</p>");
  server_->route("/nav-replaced", "<title>Replaced</title><button id=go onclick=\"location.href = '" + refused +
                                      "'; location.href = '/nav-next'\">go</button>");
  server_->route("/nav-redirect", ql_test::HttpResponse{302, "text/plain", "", {{"Location", dropped}}});
  // Sent twice to the same address, as many pages do: a refresh and a script's fallback.
  server_->route("/nav-twice", "<title>Twice</title><meta http-equiv=refresh content='0; url=" + dropped +
                                   "'><script>setTimeout(() => { location.href = '" + dropped +
                                   "' }, 1000)</script>");
  // The page sends itself on by itself, as a script or a meta refresh does: the browser
  // answers none of its scripts until that navigation ends.
  server_->route("/nav-pending", "<title>Pending</title><p id=here>still here</p><script>setTimeout(() => "
                                 "location.assign('" + dropped + "'), 200)</script>");
  server_->handle("/nav-empty", [](const ql_test::HttpRequestSeen&) {
    ql_test::Reply r;
    r.delay = std::chrono::milliseconds(500);
    r.mode = ql_test::Reply::Mode::Close;
    return r;
  });
  server_->route("/nav-refresh", "<title>Refresh</title><meta http-equiv=refresh content='0.2; url=/nav-empty'>");
  server_->route("/nav-later", "<title>Later</title><button id=go onclick=\"setTimeout(() => location.assign('" +
                                   refused + "'), 300)\">go</button>");
  // A site that takes the request and answers it long after.
  server_->handle("/nav-slow-site", [](const ql_test::HttpRequestSeen&) {
    ql_test::Reply r{200, {{"Content-Type", "text/html"}}, "<title>Slow</title><p>slow</p>"};
    r.delay = std::chrono::seconds(40);
    return r;
  });
  // One that sends itself on as it loads: the navigation is under way before the journey ends.
  server_->route("/nav-leaving", "<title>Leaving</title><p id=here>still here</p><script>location.assign('" +
                                     dropped + "')</script>");
  server_->route("/nav-slow", "<title>Slow</title><p id=here>still here</p><script>setTimeout(() => "
                              "location.assign('/nav-slow-site'), 200)</script>");
  const std::string click = "app.step('Go');\napp.click({ css: '#go' });\n";
  // A Continue whose handler sends the page on `after` ms after the press, the journey's last
  // click, once the page's own work is done: that work holds the page's main thread from 50 ms
  // after the press (the click asks the page nothing more by then) until the navigation begins,
  // so the run's end, taking its evidence meanwhile, waits on the page until it does.
  int continues_made = 0;
  const auto continues = [&](const std::string& to, int after = 100) {
    const std::string path = "/nav-continue-" + std::to_string(++continues_made);
    server_->route(path, "<title>Continue</title><p id=here>still here</p><button id=go onclick=\"setTimeout(() => { "
                         "const until = Date.now() + " + std::to_string(after - 50) +
                             "; while (Date.now() < until); location.assign('" + to +
                             "') }, 50)\">Continue</button>");
    return path;
  };
  const std::string slow_site = url("a.test", "/nav-slow-site");
  // A run's time-out is 90 s and a capture's limit 30 s (which also bounds the run's end's wait
  // for the page's last navigation) unless the row gives them.
  const struct {
    std::string start, script, message, shows;
    std::uint64_t timeout = 90;
    std::chrono::seconds capture = 30s;
    // Sent on as the journey ends: a loaded machine's click may still be settling as the page
    // begins that navigation, and then waits for it and names it itself. A run that passes
    // keeps its step's snapshot.
    bool at_the_end = false;
  } cases[] = {
      // No step waited for it (the page sent itself on as the journey waited): the run fails.
      {"/nav-later", click + "app.wait(1500);\n", "navigation to " + refused + " failed: net::ERR_CONNECTION_REFUSED"},
      {"/nav-link", click + "app.waitFor({ css: '#next' });\n",
       "click: navigation to " + refused + " failed: net::ERR_CONNECTION_REFUSED"},  // the step that waited
      {"/nav-form", click + "app.waitFor({ css: '#next' });\n",
       "click: navigation to " + unresolved + " failed: net::ERR_NAME_NOT_RESOLVED"},
      {"/nav-script", click + "app.waitFor({ url: '/next' });\n",
       "click: navigation to " + reset + " failed: net::ERR_CONNECTION_RESET"},
      {"/nav-partial", click + "app.click({ css: '#next' });\n",
       "click: navigation to " + halfway + " failed: net::ERR_CONNECTION_RESET"},
      {refused, "app.step('Go');\n", "start: navigation to " + refused + " failed: net::ERR_CONNECTION_REFUSED"},
      {halfway, "app.step('Go');\n", "start: navigation to " + halfway + " failed: net::ERR_CONNECTION_RESET"},
      {unsafe, "app.step('Go');\n", "start: navigation to " + unsafe + " failed: net::ERR_UNSAFE_PORT"},
      {dropped, "app.step('Go');\n", "start: navigation to " + dropped + " failed: net::ERR_CONNECTION_TIMED_OUT"},
      {"/nav-redirect", "app.step('Go');\n",
       "start: navigation to " + url("a.test", "/nav-redirect") + " failed: net::ERR_CONNECTION_TIMED_OUT"},
      {"/nav-twice", "app.step('Go');\napp.waitFor({ url: '/next' }, { timeout: 40000 });\n",
       "waitFor: navigation to " + dropped + " failed: net::ERR_CONNECTION_TIMED_OUT"},
      // Named when it fails, or as still opening when the step's time runs out first; the
      // evidence is then of the page the browser still shows.
      {"/nav-refresh", "app.step('Go');\napp.waitFor({ css: '#next' }, { timeout: 20000 });\n",
       "waitFor: navigation to " + url("a.test", "/nav-empty") + " failed: net::ERR_EMPTY_RESPONSE"},
      {"/nav-pending", "app.step('Go');\napp.wait(500);\napp.waitFor({ css: '#next' }, { timeout: 2000 });\n",
       "waitFor: the page is still opening " + dropped + ": { css: \"#next\" } could not be looked up within 2.0s",
       "still here"},
      {"/nav-pending", "app.step('Go');\napp.wait(500);\napp.waitFor({ url: '/next' }, { timeout: 2000 });\n",
       "waitFor: the page is still opening " + dropped + ": the URL could not be looked up within 2.0s", "still here"},
      // The run's time-out, whatever waits on the page, is named as such and says what the page
      // was doing; the page's navigation is stopped, and the evidence shows what it still shows.
      {"/nav-pending", "app.step('Go');\napp.wait(500);\napp.waitFor({ css: '#next' });\n",
       "timeout: the run did not finish within 10s: the page is still opening " + dropped, "still here", 10},
      // A page still opening an address when its journey ends fails as it fails to open it, even
      // where the site drops packets: the agent gives its connection up only after the run's end
      // has waited its usual time (a capture's limit).
      {"/nav-leaving", "app.step('Go');\n", "navigation to " + dropped + " failed: net::ERR_CONNECTION_TIMED_OUT", "",
       90, 10s},
      // Sent on just before the journey ends: the run's end has waited its usual time well
      // before the agent gives that connection up.
      {"/nav-pending", "app.step('Go');\napp.wait(500);\n",
       "navigation to " + dropped + " failed: net::ERR_CONNECTION_TIMED_OUT", "", 90, 10s},
      // One whose site answers slowly is stopped once that wait is over, as before.
      {"/nav-slow", "app.step('Go');\napp.wait(500);\n", "", "", 90, 10s},
      // app.navigate does not wait for the page's own navigation it replaces.
      {"/nav-slow", "app.step('Go');\napp.wait(500);\napp.navigate('/nav-next');\napp.waitFor({ css: '#next' });\n",
       "", "", 10},
      // Sent on as the run's end takes its evidence: it fails as it fails to open its site; one
      // still opening a slow site after the usual wait is stopped. Either way the step keeps its
      // snapshot.
      {continues(refused), click, "navigation to " + refused + " failed: net::ERR_CONNECTION_REFUSED", "", 90, 30s,
       true},
      {continues(dropped), click, "navigation to " + dropped + " failed: net::ERR_CONNECTION_TIMED_OUT", "", 90, 10s,
       true},
      {continues(unresolved), click, "navigation to " + unresolved + " failed: net::ERR_NAME_NOT_RESOLVED", "", 90,
       30s, true},
      {continues(slow_site), click, "", "", 90, 10s, true},
      {continues(refused, 900), click, "navigation to " + refused + " failed: net::ERR_CONNECTION_REFUSED", "", 90,
       30s, true},
      {continues(dropped, 900), click, "navigation to " + dropped + " failed: net::ERR_CONNECTION_TIMED_OUT", "", 90,
       10s, true},
      {continues(unresolved, 900), click, "navigation to " + unresolved + " failed: net::ERR_NAME_NOT_RESOLVED", "",
       90, 30s, true},
      {continues(slow_site, 900), click, "", "", 90, 10s, true},
      {"/nav-aborted", click + "app.waitFor({ css: '#here' });\n", ""},
      {"/nav-replaced", click + "app.waitFor({ css: '#next' });\n", ""},
  };
  full_evidence_ = true;
  for (const auto& c : cases) {
    if (c.at_the_end != at_the_end_rows) continue;
    SCOPED_TRACE(c.start + ": " + c.script);
    timeout_ = ql_core::Duration{c.timeout, 0};
    capture_limit_ = c.capture;
    auto r = run(c.start, c.script);
    if (c.message.empty()) {
      EXPECT_EQ(r.result, RunResult::Passed) << r.message.value_or("");
      // Of the page it leaves, or of the one it opened where the click waited for it.
      if (c.at_the_end) {
        EXPECT_TRUE(std::ranges::any_of(r.evidence, [](const auto& e) { return e.kind == ql_core::EvidenceKind::Snapshot; }));
      }
      continue;
    }
    EXPECT_EQ(r.result, RunResult::Failed);
    if (!c.at_the_end || r.message != "click: " + c.message) {
      EXPECT_EQ(r.message, c.message);  // not the wait's end, 10 s on
    }
    if (c.start == halfway || c.start == "/nav-partial") continue;  // the page shows what came
    // The failing step's picture of the page, as its snapshot reads. The browser can be told of
    // a connection's time-out only as a time-out.
    std::string name = c.shows.empty() ? c.message.substr(c.message.rfind("net::") + 5) : c.shows;
    if (name == "ERR_CONNECTION_TIMED_OUT") name = "ERR_TIMED_OUT";
    bool shown = false, pictured = false;
    for (const auto& e : r.evidence) {
      pictured = pictured || e.kind == ql_core::EvidenceKind::Screenshot;
      if (e.kind != ql_core::EvidenceKind::Snapshot) continue;
      const std::string text(e.data.begin(), e.data.end());
      shown = shown || text.find(name) != std::string::npos;
      EXPECT_EQ(text.find("SOCKS"), std::string::npos) << text;
    }
    EXPECT_TRUE(shown) << name;
    EXPECT_TRUE(pictured);
  }
}

TEST_F(RunnerBrowserTest, FailedNavigationsNameTheirCause) { failed_navigations(false); }
TEST_F(RunnerBrowserTest, NavigationsBegunAsTheRunEndsAreJudged) { failed_navigations(true); }

// The browser's page for a failed navigation stays as it is: the browser does not open that
// address again on its own (a second after it shows, then on), a navigation the page would begin
// as the run's end takes its evidence. (The browser's own retry of the request comes at once.)
TEST_F(RunnerBrowserTest, AFailedNavigationsErrorPageOpensNothingMore) {
  struct Asked {
    std::mutex mu;
    std::vector<std::chrono::steady_clock::time_point> at;
  };
  auto asked = std::make_shared<Asked>();  // the server outlives the test
  server_->handle("/gone-empty", [asked](const ql_test::HttpRequestSeen&) {
    std::lock_guard lock(asked->mu);
    asked->at.push_back(std::chrono::steady_clock::now());
    ql_test::Reply r;
    r.mode = ql_test::Reply::Mode::Close;
    return r;
  });
  server_->route("/gone", "<title>Gone</title><script>setTimeout(() => location.assign('/gone-empty'), 100)"
                          "</script>");
  full_evidence_ = true;
  auto r = run("/gone", "app.step('Go');\napp.wait(3000);\n");
  EXPECT_EQ(r.message, "navigation to " + url("a.test", "/gone-empty") + " failed: net::ERR_EMPTY_RESPONSE");
  std::lock_guard lock(asked->mu);
  ASSERT_FALSE(asked->at.empty());
  EXPECT_LT(asked->at.back() - asked->at.front(), 900ms) << asked->at.size() << " requests";
}

// Controls as sites build them, a page each, clicked as a journey clicks them; each page
// writes what it saw. Labels that pass the click on, a closed shadow root, endless animations,
// a sticky header over an anchor's target, a control enabled late or never, or drawn anew
// while the click waits (enabled, or its list loaded under a cover), one that moves between
// the aim and the press (its presses kept from what lies there instead), a page that stops
// presses at the window, a cover that stays; and what clicks already reached: handlers
// delegated to the document, links, frames of this and another origin, open shadow roots,
// scroll boxes, zoom, transforms, SVG. And what the aim must tell apart: a control disabled by
// aria-disabled, its own or a container's; a cover inside a closed shadow root; a link button
// that takes no pointer events, beside an icon that passes its press to its button; a link in a
// checkbox's label, and one a hover hint pushes under the pointer in the box's place; controls worked through their labels: a toggle-button radio group, a
// switch whose clipped input lies outside its label, a label that does not work its control.
// A press the element took is the click, whatever the page makes of it: controls that act as
// they are pressed (a suggestion picked, a menu item, a router link, a toast closed, a stepper,
// a menu toggled or pushed aside, a button drawn anew) are pressed once, and a release the page
// moved away from the element goes where the browser sends it, as a hand's does. A label whose
// control is disabled is waited for as the control is; a checkbox or radio whose release the page
// moved elsewhere fails, read back, where a button passes; a button that jumps from the pointer
// is aimed at less and less often.
void RunnerBrowserTest::clicks_on_controls(int half) {
  const std::string saw = R"x(<!doctype html><meta charset=utf-8><body style="margin:0">
<p id=seen style="position:fixed;right:0;bottom:0;margin:0;min-width:1em;min-height:1em"></p>
<script>
  const saw = (t) => {
    document.getElementById('seen').textContent += t + ';';
    fetch('/saw/' + encodeURIComponent(t)).catch(() => {});
  };
</script>)x";
  // A form drawn anew, every node and none with an id, as its e-mail field is left: its hint
  // goes and the box after it (`box`, markup built from `offers`; `hook` sets its listener) moves
  // up under the press.
  const auto redrawn_form = [](const std::string& box, const std::string& hook) {
    return R"x(<div id=form style="margin:40px"></div>
<script>
  let hint = true, offers = false;
  const draw = () => {
    const form = document.getElementById('form');
    form.innerHTML = '<input value="ada@" style="display:block">' +
      (hint ? '<div style="height:60px;color:#b00">Enter a whole address</div>' : '') + )x" + box + R"x(;
    const field = form.querySelector('input');
    field.addEventListener('blur', () => { if (hint) { hint = false; draw(); } });
    )x" + hook + R"x(
    return field;
  };
  draw().focus();
</script>)x";
  };
  const std::map<std::string, std::string> pages = {
      {"/custom-checkbox", R"x(<style>
.custom-control { position: relative; display: block; min-height: 1.5rem; padding-left: 1.5rem; margin: 40px; }
.custom-control-input { position: absolute; left: 0; z-index: -1; width: 1rem; height: 1.25rem; opacity: 0; }
.custom-control-label { position: relative; margin-bottom: 0; vertical-align: top; }
.custom-control-label::before, .custom-control-label::after { position: absolute; top: .25rem; left: -1.5rem;
  display: block; width: 1rem; height: 1rem; content: ""; }
.custom-control-label::before { pointer-events: none; background: #fff; border: 1px solid #adb5bd; }
</style>
<div class="custom-control"><input type=checkbox class=custom-control-input id=remember
  onchange="saw('remember ' + this.checked)"><label class=custom-control-label for=remember>Remember me</label></div>)x"},
      {"/switch", R"x(<style>
.switch { position: relative; display: inline-block; width: 60px; height: 34px; margin: 40px; }
.switch input.whole { position: absolute; inset: 0; margin: 0; opacity: 0; }
.sr-only { position: absolute; width: 1px; height: 1px; margin: -1px; overflow: hidden; clip: rect(0, 0, 0, 0); }
.knob { position: absolute; inset: 0; cursor: pointer; background: #ccc; border-radius: 34px; }
</style>
<label class=switch><input type=checkbox class=whole id=dark onchange="saw('dark ' + this.checked)"><span class=knob></span> Dark mode</label>
<label class=switch style="display:block"><input type=checkbox class=sr-only id=mute
  onchange="saw('mute ' + this.checked)"><span class=knob></span> Mute</label>)x"},
      {"/closed-shadow", R"x(<div id=closed style="margin:40px"></div><script>
  const root = document.getElementById('closed').attachShadow({ mode: 'closed' });
  root.innerHTML = '<button>Inside</button>';
  root.querySelector('button').addEventListener('click', () => saw('inside'));
</script>)x"},
      {"/pulse", R"x(<style>@keyframes pulse { 50% { transform: scale(1.2); } }</style>
<button id=pulse style="margin:80px;animation:pulse .8s infinite" onclick="saw('pulse')">Buy</button>)x"},
      {"/marquee", R"x(<marquee scrollamount=2 style="margin-top:80px;width:600px"><a id=moving href="#here"
  onclick="saw('moving'); return false">Today's offer</a></marquee>)x"},
      {"/sticky", R"x(<header id=top style="position:sticky;top:0;height:80px;background:#eee;z-index:2">Shop</header>
<div style="height:1500px"></div><h2 id=sec style="margin:0;height:20px">Section</h2>
<button id=under onclick="saw('under')">Details</button><div style="height:1500px"></div>)x"},
      {"/enabled-later", R"x(<button id=later disabled onclick="saw('later')">Save</button>
<script>setTimeout(() => { document.getElementById('later').disabled = false; }, 1500);</script>)x"},
      {"/disabled", R"x(<button id=never disabled onclick="saw('never')" onpointerdown="saw('down')">Save</button>)x"},
      {"/stopped-at-window", R"x(<button id=count style="margin:40px" onclick="saw('click ' + (++window.clicks))">Go</button>
<script>
  window.clicks = 0;
  for (const t of ['pointerdown', 'mousedown']) window.addEventListener(t, (e) => e.stopImmediatePropagation(), true);
</script>)x"},
      {"/reopened", R"x(<script>
  // Written anew after its load, as some sites do: the document's listeners all go.
  addEventListener('load', () => setTimeout(() => {
    document.open();
    document.write('<p id=seen style="position:fixed;bottom:0;margin:0"></p>' +
                   '<button id=again style="margin:40px" onpointerdown="saw(\'down\')" ' +
                   'onclick="saw(\'click\')">Again</button>');
    document.close();
  }));
</script>)x"},
      {"/banner", R"x(<button id=buy onclick="saw('buy')" style="margin:40px">Buy</button>
<div id=cookies style="position:fixed;inset:0;background:rgba(0,0,0,.4)" onclick="saw('banner')">We use cookies</div>)x"},
      {"/delegated", R"x(<button data-action=save style="margin:40px;padding:20px"><span style="padding:10px">&#x2714;</span>
  Save</button><script>
  document.addEventListener('click', (e) => {
    const b = e.target.closest('[data-action]');
    if (b) saw(b.dataset.action);
  });
  // Re-rendered on its press, as frameworks do: the click still belongs to it.
  document.addEventListener('mousedown', (e) => { const b = e.target.closest('button'); if (b) b.lastChild.data = ' Save'; });
</script>)x"},
      {"/link", R"x(<a href="/landed" style="display:block;margin:40px">Onwards</a>)x"},
      {"/landed", "<title>Landed</title><p id=seen>landed</p>"},
      {"/frames", R"x(<iframe id=same src="/inner" style="width:300px;height:100px;border:0"></iframe>
<iframe id=other src=")x" + url("b.test", "/inner") + R"x(" style="width:300px;height:100px;border:0"></iframe>
<script>window.addEventListener('message', (e) => saw(e.data));</script>)x"},
      {"/inner", R"x(<body style="margin:0"><button style="width:100%;height:100px"
  onclick="parent.postMessage(location.host.split('.')[0] + ' frame', '*')">In a frame</button>)x"},
      {"/open-shadow", R"x(<div id=outer style="margin:40px"></div><script>
  const one = document.getElementById('outer').attachShadow({ mode: 'open' });
  one.innerHTML = '<div id=mid></div>';
  const two = one.getElementById('mid').attachShadow({ mode: 'open' });
  two.innerHTML = '<button id=deep>Deep</button>';
  two.getElementById('deep').addEventListener('click', () => saw('deep'));
</script>)x"},
      {"/scroll-box", R"x(<div style="height:120px;overflow:auto;margin:40px;border:1px solid"><div style="height:900px"></div>
<button id=low onclick="saw('low')">Low</button><div style="height:900px"></div></div>)x"},
      {"/zoom", R"x(<div style="zoom:1.7;margin:30px"><button id=zoomed onclick="saw('zoomed')">Zoomed</button></div>)x"},
      {"/transform", R"x(<button id=turned onclick="saw('turned')"
  style="margin:80px;transform:translateX(120px) rotate(35deg) scale(1.3)">Turned</button>)x"},
      {"/svg", R"x(<svg width=300 height=200 style="margin:40px"><circle id=dot cx=150 cy=100 r=30 fill=teal
  onclick="saw('dot')"/></svg>)x"},
      {"/busy", R"x(<button id=pay aria-disabled=true style="margin:40px"
  onclick="if (!this.closest('[aria-disabled=true]')) saw('pay')">Pay</button>
<div aria-disabled=true><button id=ship onpointerdown="saw('ship')">Ship</button></div>
<script>setTimeout(() => document.getElementById('pay').removeAttribute('aria-disabled'), 1500);</script>)x"},
      {"/toolbar", R"x(<style>.btn { display: inline-block; padding: 8px; } .btn.disabled { pointer-events: none; opacity: .6; }</style>
<div class=toolbar style="padding:20px" onclick="if (event.target === this) saw('toolbar')">
  <a id=checkout class="btn disabled" role=button aria-disabled=true href="#checkout"
    onclick="saw('checkout'); return false">Checkout</a>
  <a id=export class="btn disabled" role=button href="#export" onclick="saw('export'); return false">Export</a>
  <button onclick="saw('save')"><svg id=icon width=16 height=16 style="pointer-events:none"><rect width=16 height=16 /></svg> Save</button>
</div>
<script>setTimeout(() => {
  const a = document.getElementById('checkout');
  a.classList.remove('disabled');
  a.removeAttribute('aria-disabled');
}, 1500);</script>)x"},
      {"/closed-cover", R"x(<x-pay id=host style="display:block;margin:40px"></x-pay><script>
  const root = document.getElementById('host').attachShadow({ mode: 'closed' });
  root.innerHTML = '<div style="position:relative"><button>Pay now</button>' +
    '<div class=loading style="position:absolute;inset:0;background:rgba(255,255,255,.6)"></div></div>';
  root.querySelector('button').addEventListener('click', () => saw('pay'));
  const layer = root.querySelector('.loading');
  layer.addEventListener('click', () => saw('layer'));
  setTimeout(() => layer.remove(), 1500);
</script>)x"},
      {"/terms", R"x(<label style="position:relative;display:inline-block;margin:40px"><a href="#terms"
  onclick="saw('terms'); return false">Terms</a> I agree<input type=checkbox id=agree onchange="saw('agree ' + this.checked)"
  style="position:absolute;left:0;top:0;width:2em;height:1em;margin:0;opacity:0;z-index:-1"></label>)x"},
      {"/terms-hint", R"x(<label style="display:block;margin:40px;width:200px"><div id=hint></div>
<a href="#terms" style="display:block;height:30px" onclick="saw('terms'); return false">Terms</a>
<input type=checkbox id=agree style="display:block;margin:0;width:30px;height:30px"
  onchange="saw('agree ' + this.checked)"></label>
<script>
  // A hint shown above at the box's first hover pushes it down: its label's link lies where
  // the box was.
  document.getElementById('agree').addEventListener('mouseover', () => {
    document.getElementById('hint').style.height = '30px';
  });
</script>)x"},
      {"/overlaid", R"x(<style>label::after { content: ""; position: absolute; inset: 0; }</style>
<label style="position:relative;display:inline-block;margin:40px"><input type=checkbox
  onchange="saw('agree ' + this.checked)"> I accept the <a id=terms href="#t"
  onclick="saw('terms'); return false">terms</a></label>)x"},
      {"/plan", R"x(<style>
.btn-group { position: relative; display: inline-flex; margin: 40px; }
.btn { display: inline-block; padding: 6px 12px; border: 1px solid #6c757d; }
.btn-group-toggle input[type=radio] { position: absolute; left: 0; top: 0; clip: rect(0, 0, 0, 0); pointer-events: none; }
</style>
<div class="btn-group btn-group-toggle"><label class="btn active"><input type=radio name=plan value=monthly checked
  onchange="saw(this.value)"> Monthly</label><label class=btn><input type=radio name=plan value=yearly
  onchange="saw(this.value)"> Yearly</label></div>)x"},
      {"/settings", R"x(<style>.sr-only { position: absolute; width: 1px; height: 1px; margin: -1px; overflow: hidden; clip: rect(0, 0, 0, 0); }</style>
<div style="margin:40px"><input type=checkbox role=switch id=wifi class=sr-only onchange="saw('wifi ' + this.checked)"><label
  for=wifi style="margin-left:80px">Wi-Fi</label></div>
<div style="margin:40px"><input type=checkbox id=bt class=sr-only onchange="saw('bt ' + this.checked)"><label
  for=bt style="margin-left:80px" onclick="event.preventDefault()">Bluetooth</label></div>
<div style="margin:40px"><input type=checkbox id=offers style="position:absolute;left:-9999px"
  onchange="saw('offers ' + this.checked)"><label for=offers>Offers by mail</label></div>)x"},
      {"/redrawn", R"x(<style>.sr-only { position: absolute; width: 1px; height: 1px; overflow: hidden; clip: rect(0, 0, 0, 0); }</style>
<div id=form style="margin:40px"></div><script>
  // Drawn anew from its state on each press, as small frameworks do: the pressed input is gone.
  let news = false;
  const draw = () => {
    form.innerHTML = '<input type=checkbox id=news class=sr-only' + (news ? ' checked' : '') +
      '><label for=news style="margin-left:80px">Newsletter</label>';
    form.querySelector('label').onclick = (e) => { e.preventDefault(); news = !news; saw('news ' + news); draw(); };
  };
  draw();
</script>)x"},
      {"/hover-hint", R"x(<div id=hints></div>
<button id=go style="margin:0 40px;width:160px;height:40px" onclick="saw('click ' + event.detail)"
  ondblclick="saw('dblclick')">Go</button>
<script>
  // A hint shown above the button at its first hover pushes it down: its field lies where the
  // button was.
  document.getElementById('go').addEventListener('mouseover', () => {
    if (document.getElementById('hint')) return;
    document.getElementById('hints').innerHTML =
      '<input id=hint style="display:block;margin:0 40px;width:300px;height:60px;box-sizing:border-box" onfocus="saw(\'focus\')">';
  });
  for (const t of ['pointerdown', 'mousedown', 'pointerup', 'mouseup', 'click', 'dblclick'])
    document.addEventListener(t, (e) => { if (e.target.id === 'hint') saw('stray ' + t); });
</script>)x"},
      {"/ticker", R"x(<div id=ticker style="height:20px;overflow:hidden;background:#fe9">Prices move</div>
<button id=buy style="margin:10px 40px">Buy</button>
<script>
  let n = 0;
  setInterval(() => { document.getElementById('ticker').style.height = (20 + 30 * (++n % 2)) + 'px'; }, 230);
  document.addEventListener('pointerdown', (e) => saw(e.target.id === 'buy' ? 't' : 'stray'));
</script>)x"},
      {"/blur-hint", R"x(<input id=email value="ada@" style="margin:40px 40px 0">
<div id=hint style="height:60px;margin:0 40px;color:#b00">Enter a whole address</div>
<button id=send style="margin:0 40px" onclick="saw('send')">Send</button>
<script>
  // A check on leaving the field takes its hint away: the press's focus change moves the
  // button up before its release.
  const email = document.getElementById('email');
  email.focus();
  email.addEventListener('blur', () => document.getElementById('hint').remove());
  document.addEventListener('click', (e) => { if (e.target.id !== 'send') saw('stray'); });
</script>)x"},
      {"/dodge", R"x(<button id=dodge style="position:absolute;left:40px;top:40px" onclick="saw('dodge')">Save</button>
<script>
  // Steps aside whenever it is pressed: no release ever lands on it.
  const dodge = document.getElementById('dodge');
  dodge.addEventListener('mousedown', () => { dodge.style.left = (dodge.offsetLeft > 200 ? 40 : 300) + 'px'; });
  document.addEventListener('click', () => saw('stray'));
</script>)x"},
      {"/menu-over", R"x(<button id=size style="margin:40px" onmousedown="open_()">Medium</button>
<ul id=menu hidden style="position:fixed;left:0;top:0;width:300px;margin:0;padding:30px 0;background:#fff;list-style:none">
<li onclick="saw('small')">Small<li onclick="saw('medium')">Medium<li onclick="saw('large')">Large</ul>
<script>
  // A select of a widget kit: opens as it is pressed, its chosen item drawn over the field.
  function open_() { saw('open'); document.getElementById('menu').hidden = false; }
</script>)x"},
      {"/suggest", R"x(<input id=city value=Pa autocomplete=off style="display:block;margin:40px 40px 0;width:200px">
<ul id=list style="margin:0 40px;padding:0;list-style:none;width:200px;border:1px solid #999">
<li>Paris</li><li>Parma</li><li>Pamplona</li></ul>
<div id=picked style="margin:0 40px;width:200px"></div>
<script>
  // Picks on mousedown, so that the field's blur does not close the list first, and closes it.
  const city = document.getElementById('city');
  city.focus();
  for (const li of document.querySelectorAll('#list li')) li.addEventListener('mousedown', (e) => {
    e.preventDefault();
    saw('pick ' + li.textContent);
    city.value = li.textContent;
    document.getElementById('list').remove();
    // The pick shown as a chip that takes it back.
    document.getElementById('picked').innerHTML = '<button id=chip style="width:100%">' + li.textContent + ' &#x2715;</button>';
    document.getElementById('chip').onclick = () => saw('unpick');
  });
  // A second click on anything (the chip, the status line) would be a click of its own.
  document.addEventListener('click', (e) => saw('clicked ' + (e.target.id || e.target.localName)));
</script>)x"},
      {"/menu", R"x(<div style="margin:40px"><button id=more>More</button>
<ul id=menu role=menu style="margin:0;padding:4px;list-style:none;border:1px solid #999;width:160px">
<li role=menuitem>Rename</li><li role=menuitem>Delete</li></ul></div>
<script>
  // Acts as it is pressed and closes.
  for (const li of document.querySelectorAll('[role=menuitem]')) li.addEventListener('mousedown', () => {
    saw(li.textContent.toLowerCase());
    document.getElementById('menu').hidden = true;
  });
</script>)x"},
      {"/router", R"x(<nav style="margin:40px"><a href="/orders" id=orders>Orders</a> <a href="/home">Home</a></nav><main id=view>Home</main>
<script>
  // A router that draws the next view as the link is pressed.
  document.querySelector('nav').addEventListener('mousedown', (e) => {
    const a = e.target.closest('a');
    if (!a) return;
    history.pushState(null, '', a.href);
    document.querySelector('nav').innerHTML = '<a href="/home">Home</a>';
    document.getElementById('view').innerHTML = '<h1>Orders</h1><p>No orders yet</p>';
    saw('view ' + a.textContent.toLowerCase());
  });
  document.querySelector('nav').addEventListener('click', (e) => e.preventDefault());
</script>)x"},
      {"/toast", R"x(<div id=toast role=status style="position:fixed;left:40px;top:40px;padding:10px 20px;background:#333;color:#fff">Saved
<button id=dismiss aria-label=Dismiss>&#x2715;</button></div>
<script>
  document.getElementById('dismiss').addEventListener('mousedown', () => { saw('dismiss'); document.getElementById('toast').remove(); });
</script>)x"},
      {"/stepper", R"x(<input id=qty-note value="3 pcs" style="display:block;margin:40px 40px 0">
<div id=hint style="height:40px;margin:0 40px;color:#b00">Leave a note for the packer</div>
<button id=plus style="margin:0 40px;width:40px">+</button> <span id=count>0</span>
<script>
  // The note's hint goes when the note is left; the stepper counts as it is pressed.
  const note = document.getElementById('qty-note');
  note.focus();
  note.addEventListener('blur', () => document.getElementById('hint').remove());
  let n = 0;
  document.getElementById('plus').addEventListener('mousedown', () => { saw('count ' + (++n)); document.getElementById('count').textContent = n; });
</script>)x"},
      {"/menu-toggle", R"x(<input id=email value="ada@" style="display:block;margin:40px 40px 0">
<div id=hint style="height:50px;margin:0 40px;color:#b00">Enter a whole address</div>
<button id=account style="margin:0 40px">Account</button>
<ul id=menu hidden style="margin:0 40px"><li>Profile<li>Sign out</ul>
<script>
  const email = document.getElementById('email');
  email.focus();
  email.addEventListener('blur', () => document.getElementById('hint').remove());
  // Toggled as it is pressed.
  document.getElementById('account').addEventListener('mousedown', () => {
    const menu = document.getElementById('menu');
    menu.hidden = !menu.hidden;
    saw(menu.hidden ? 'close' : 'open');
  });
</script>)x"},
      {"/menu-pushes", R"x(<div id=above style="margin:40px 40px 0"></div>
<button id=filters style="margin:0 40px">Filters</button>
<script>
  // Opening the panel above its trigger pushes the trigger down, as it is pressed.
  document.getElementById('filters').addEventListener('pointerdown', () => {
    const above = document.getElementById('above');
    const open = !above.firstChild;
    above.innerHTML = open ? '<div style="height:120px;background:#eee">Colour, Size, Price</div>' : '';
    saw(open ? 'open' : 'close');
  });
</script>)x"},
      {"/rekeyed", R"x(<div id=likes style="margin:40px"></div>
<script>
  // Drawn anew as it is pressed, as a framework does when the button's key changes.
  let n = 0;
  const draw = () => {
    document.getElementById('likes').innerHTML = '<button id=like>Like (' + n + ')</button>';
    document.getElementById('like').addEventListener('mousedown', () => { n++; saw('down'); draw(); });
  };
  draw();
</script>)x"},
      {"/narrow", R"x(<button id=send style="margin:40px;width:200px;height:40px;text-align:left">Send</button>
<script>
  // Narrows to its text as it is pressed: the pointer is left over the page.
  const send = document.getElementById('send');
  send.addEventListener('mousedown', () => { saw('down'); send.style.width = '60px'; });
  send.addEventListener('click', () => saw('send'));
</script>)x"},
      {"/drag-clone", R"x(<ul id=list style="margin:40px;padding:0;list-style:none;width:200px">
<li id=first style="padding:10px;border:1px solid #999">First</li><li style="padding:10px;border:1px solid #999">Second</li></ul>
<script>
  // Lifted as it is pressed: a clone of the item follows the pointer.
  document.getElementById('first').addEventListener('pointerdown', (e) => {
    const clone = e.currentTarget.cloneNode(true);
    clone.id = 'clone';
    const r = e.currentTarget.getBoundingClientRect();
    Object.assign(clone.style, { position: 'fixed', left: r.left + 'px', top: r.top + 'px', width: r.width + 'px',
      margin: 0, background: '#def', boxSizing: 'border-box' });
    document.body.append(clone);
    saw('lift');
    addEventListener('pointerup', () => { clone.remove(); saw('drop'); }, { once: true });
  });
</script>)x"},
      {"/pressed-look", R"x(<style>
button { margin: 20px 40px; display: block; }
#shrinks:active { transform: scale(0.95); } #nudged:active { transform: translateY(2px); }
#grows:active { padding: 12px 24px; } #rippled { position: relative; overflow: hidden; }
.ripple { position: absolute; width: 80px; height: 80px; margin: -40px; border-radius: 50%; background: rgba(0,0,0,.2); }
</style>
<button id=shrinks>Shrinks</button><button id=nudged>Nudged</button><button id=grows>Grows</button><button id=rippled>Ripples</button>
<script>
  for (const b of document.querySelectorAll('button')) b.addEventListener('click', () => saw(b.id));
  // A ripple drawn under the pointer as it is pressed.
  document.getElementById('rippled').addEventListener('pointerdown', (e) => {
    const r = e.currentTarget.getBoundingClientRect(), s = document.createElement('span');
    s.className = 'ripple';
    Object.assign(s.style, { left: (e.clientX - r.left) + 'px', top: (e.clientY - r.top) + 'px' });
    e.currentTarget.append(s);
    setTimeout(() => s.remove(), 600);
  });
</script>)x"},
      {"/handle", R"x(<ul style="margin:40px;padding:0;list-style:none;width:240px">
<li style="padding:10px;border:1px solid #999"><span id=grip role=button aria-label="Move" style="cursor:grab;padding:0 8px">&#x2807;</span> Milk</li></ul>
<script>
  // Lifted as it is pressed, as sortable lists do: the handle holds the pointer until it is let go.
  const grip = document.getElementById('grip');
  grip.addEventListener('pointerdown', (e) => {
    grip.setPointerCapture(e.pointerId);
    grip.parentElement.style.transform = 'translateY(-4px)';
    saw('lift');
  });
  grip.addEventListener('pointerup', () => { grip.parentElement.style.transform = ''; saw('drop'); });
</script>)x"},
      {"/mousedown-link", R"x(<a href="/landed" style="display:block;margin:40px" onmousedown="location.href = this.href">Onwards</a>)x"},
      {"/combobox", R"x(<div style="margin:40px;width:200px">
<div id=colour role=combobox tabindex=0 aria-expanded=false aria-controls=colours style="border:1px solid #999;padding:6px">Colour</div>
<ul id=colours role=listbox hidden style="margin:0;padding:0;list-style:none;border:1px solid #999">
<li role=option>Red</li><li role=option>Green</li><li role=option>Blue</li></ul></div>
<script>
  const box = document.getElementById('colour'), list = document.getElementById('colours');
  const options = [...list.children];
  let active = -1;
  const show = (open) => { list.hidden = !open; box.setAttribute('aria-expanded', open); };
  const choose = (o) => { box.textContent = o.textContent; saw('colour ' + o.textContent); show(false); };
  box.addEventListener('click', () => show(list.hidden));
  for (const o of options) o.addEventListener('click', () => choose(o));
  box.addEventListener('keydown', (e) => {
    if (e.key === 'ArrowDown') { show(true); active = Math.min(active + 1, options.length - 1); }
    else if (e.key === 'Enter' && active >= 0) choose(options[active]);
    else return;
    options.forEach((o, i) => o.style.background = i === active ? '#def' : '');
    e.preventDefault();
  });
</script>)x"},
      {"/cookies", R"x(<button id=buy onclick="saw('buy')" style="margin:40px">Buy</button>
<div id=banner style="position:fixed;inset:auto 0 0 0;height:100%;background:rgba(0,0,0,.4)">We use cookies
<button onclick="saw('accept'); document.getElementById('banner').remove()">Accept all</button></div>)x"},
      {"/button-in-link", R"x(<a href="#go" style="display:block;margin:40px" onclick="saw('link'); return false"><button onclick="saw('button')">Go</button></a>)x"},
      {"/veil", R"x(<button id=buy onclick="saw('buy')" style="margin:40px">Buy</button>
<div style="position:fixed;inset:0;background:rgba(0,0,0,.2);pointer-events:none"></div>)x"},
      {"/blank", R"x(<a href="/landed" target=_blank style="display:block;margin:40px" onclick="saw('blank')">Help</a>)x"},
      {"/runaway", R"x(<button id=away style="position:absolute;left:40px;top:40px" onclick="saw('away')">Catch me</button>
<script>
  // Jumps from the pointer, as a joke page's button does: no press ever lands on it.
  const away = document.getElementById('away');
  away.addEventListener('mouseover', () => { away.style.left = (away.offsetLeft > 200 ? 40 : 300) + 'px'; });
  document.addEventListener('pointerdown', () => saw('stray'));
</script>)x"},
      {"/rebuilt", R"x(<div id=pay style="margin:40px"><button disabled>Pay</button></div>
<script>
  // Enabled as frameworks do it: drawn anew.
  setTimeout(() => { document.getElementById('pay').innerHTML = '<button onclick="saw(\'pay\')">Pay</button>'; }, 1000);
</script>)x"},
      {"/newsletter", R"x(<div style="margin:40px"><label for=news>Send me the newsletter</label>
<input type=checkbox id=news disabled onchange="saw('news ' + this.checked)"></div>
<div style="margin:40px"><label><input type=checkbox id=offers disabled onchange="saw('offers')"> Send me offers</label></div>
<div style="margin:40px"><label><input type=checkbox id=partners disabled> Share with
  <a id=partners-link href="#partners" onclick="saw('partners')"><span>our partners</span></a></label></div>
<div style="margin:40px"><label><input type=checkbox id=tfa checked disabled> Two-factor sign-in
  <span id=manage onclick="saw('manage')">Manage</span></label></div>
<script>
  // Ready a moment after it shows; the offers never.
  setTimeout(() => { document.getElementById('news').disabled = false; }, 1500);
</script>)x"},
      {"/blur-box", R"x(<input id=email value="ada@" style="margin:40px 40px 0">
<div id=hint style="height:60px;margin:0 40px;color:#b00">Enter a whole address</div>
<input type=checkbox id=news style="margin:0 40px" onchange="saw('news')">
<input type=radio id=post name=by style="margin:0 40px" onchange="saw('post')">
<div id=promo role=checkbox aria-checked=false tabindex=0 style="margin:0 40px;width:20px;height:20px;border:1px solid"></div>
<div id=mail role=radio aria-checked=false tabindex=0 style="margin:0 40px;width:20px;height:20px;border:1px solid"></div>
<div id=offers role=checkbox aria-checked=false tabindex=0 style="margin:0 40px;width:200px"><span>Send me offers</span></div>
<label style="display:block;margin:0 40px"><input type=checkbox onchange="saw('letters')"> Weekly letters</label>
<script>
  // As on /blur-hint: the press's focus change moves the box up before its release.
  const email = document.getElementById('email');
  email.focus();
  email.addEventListener('blur', () => document.getElementById('hint').remove());
  // Boxes drawn by the page, which says their state in aria-checked.
  for (const b of document.querySelectorAll('[role]')) b.addEventListener('click', () => {
    b.setAttribute('aria-checked', b.getAttribute('role') === 'radio' || b.getAttribute('aria-checked') !== 'true');
    saw(b.id);
  });
</script>)x"},
      // Boxes drawn by the page: toggled on click, as it is pressed, from the keyboard only, or
      // drawn anew (the same id) with the new state.
      {"/custom-boxes", R"x(<div style="margin:40px">
<div id=plain role=checkbox aria-checked=false tabindex=0>Plain</div>
<div id=pressed role=switch aria-checked=true tabindex=0>Pressed</div>
<div id=keyed role=checkbox aria-checked=false tabindex=0>Keyed</div>
<div id=worded role=checkbox aria-checked=false tabindex=0><span>Worded</span></div>
<div id=drawn></div></div>
<script>
  const flip = (b) => { b.setAttribute('aria-checked', b.getAttribute('aria-checked') !== 'true'); saw(b.id + ' ' + b.getAttribute('aria-checked')); };
  document.getElementById('plain').addEventListener('click', (e) => flip(e.currentTarget));
  document.getElementById('worded').addEventListener('click', (e) => flip(e.currentTarget));
  document.getElementById('pressed').addEventListener('mousedown', (e) => flip(e.currentTarget));
  document.getElementById('keyed').addEventListener('keydown', (e) => { if (e.key === ' ') flip(e.currentTarget); });
  let on = false;
  const draw = () => {
    document.getElementById('drawn').innerHTML = '<div id=redrawn role=checkbox aria-checked=' + on + '>Redrawn</div>';
    document.getElementById('redrawn').onclick = () => { on = !on; saw('redrawn ' + on); draw(); };
  };
  draw();
</script>)x"},
      // A setting's title beside its description, a plan card, a required mark: the words of a
      // label whose box is enabled once the settings load, stays disabled, or moves away under
      // the press. An action of its own beside the words is pressed at once.
      {"/settings-row", R"x(<label style="display:block;margin:40px"><input type=checkbox id=offers disabled
  onchange="saw('offers ' + this.checked)"> <span>Email me offers</span><br><small>One email a week, no spam.</small></label>
<script>setTimeout(() => { document.getElementById('offers').disabled = false; }, 1000);</script>)x"},
      {"/plan-card", R"x(<div style="margin:40px"><label style="display:inline-block;padding:10px;border:1px solid"><input
  type=radio name=plan value=free checked onchange="saw(this.value)"> <b>Free</b><br><small>$0 / month</small></label>
<label style="display:inline-block;padding:10px;border:1px solid"><input type=radio name=plan value=pro id=pro disabled
  onchange="saw(this.value)"> <b>Pro</b><br><small>$10 / month</small></label></div>
<script>setTimeout(() => { document.getElementById('pro').disabled = false; }, 1000);</script>)x"},
      {"/consent", R"x(<label style="display:block;margin:40px"><input type=checkbox id=agree disabled
  onchange="saw('agree ' + this.checked)"> <span>I agree to the terms</span> <span style="color:#b00">*</span></label>
<script>setTimeout(() => { document.getElementById('agree').disabled = false; }, 1000);</script>)x"},
      {"/settings-locked", R"x(<label style="display:block;margin:40px" onpointerdown="saw('down')"><input type=checkbox disabled>
  <span>Email me offers</span><br><small>One email a week, no spam.</small></label>)x"},
      {"/settings-hint", R"x(<input id=email value="ada@" style="margin:40px 40px 0">
<div id=hint style="height:60px;margin:0 40px;color:#b00">Enter a whole address</div>
<label style="display:block;margin:0 40px"><input type=checkbox onchange="saw('offers')"> <span>Email me offers</span><br><small>One
  email a week, no spam.</small></label>
<script>
  // As on /blur-hint: the press's focus change moves the row up before its release.
  const email = document.getElementById('email');
  email.focus();
  email.addEventListener('blur', () => document.getElementById('hint').remove());
</script>)x"},
      {"/title-styled", R"x(<style>.title { cursor: pointer; font-weight: 600 }</style>
<label style="display:block;margin:40px"><input type=checkbox id=offers disabled onchange="saw('offers ' + this.checked)">
  <span class=title>Email me offers</span><br><small>One email a week, no spam.</small></label>
<script>setTimeout(() => { document.getElementById('offers').disabled = false; }, 1000);</script>)x"},
      {"/edit-in-label", R"x(<label style="display:block;margin:40px"><input type=checkbox checked disabled> Price alerts
  <span id=edit style="cursor:pointer;color:#06c">Edit</span></label>
<script>document.getElementById('edit').addEventListener('click', () => saw('edit'));</script>)x"},
      // Boxes drawn anew without an id: with their whole form as the e-mail field is left (the
      // hint goes, the box moves up under the press), or as the box is pressed; a menu that
      // closes as its item is chosen.
      {"/form-redrawn-box", redrawn_form(
          R"x('<div role=checkbox aria-checked=' + offers + ' tabindex=0 style="width:200px">Send me offers</div>')x",
          R"x(form.querySelector('[role=checkbox]').addEventListener('click', () => { offers = !offers; saw('offers'); draw(); });)x")},
      {"/form-redrawn-label", redrawn_form(
          R"x('<label style="display:block;width:200px"><input type=checkbox name=offers style="position:absolute;left:-9999px"' +
      (offers ? ' checked' : '') + '> Send me offers</label>')x",
          R"x(form.querySelector('[name=offers]').addEventListener('change', (e) => { offers = e.target.checked; saw('offers'); draw(); });)x")},
      {"/box-redrawn-on-press", R"x(<div id=form style="margin:40px"></div>
<script>
  let on = false;
  const draw = () => {
    const form = document.getElementById('form');
    form.innerHTML = '<div role=checkbox aria-checked=' + on + ' tabindex=0 style="width:200px">Send me offers</div>';
    form.firstChild.addEventListener('mousedown', () => { on = !on; saw('offers ' + on); draw(); });
  };
  draw();
</script>)x"},
      {"/view-menu", R"x(<div id=menu role=menu style="margin:40px;width:200px;border:1px solid"></div>
<script>
  let grid = false;
  const menu = document.getElementById('menu');
  menu.innerHTML = '<div role=menuitemcheckbox aria-checked=' + grid + ' tabindex=-1>Show grid</div>';
  menu.firstChild.addEventListener('click', () => { grid = !grid; saw('grid ' + grid); menu.remove(); });
</script>)x"},
      // Boxes the page draws anew once they took the press: a list that puts chosen items last,
      // a to-do list that drops a done item (its box hidden under a drawn one, worked through its
      // label); the step's selector then finds another item's box of the same role and name. A
      // menu drawn twice, the copy for small screens hidden, whose item is chosen on its release.
      {"/list-chosen-last", R"x(<ul id=list style="margin:40px"></ul>
<script>
  const items = [{ name: 'Apples', on: false }, { name: 'Pears', on: false }];
  const draw = () => {
    document.getElementById('list').innerHTML = items.map((it) => '<li><div role=checkbox aria-label=Select aria-checked=' +
      it.on + ' tabindex=0 style="display:inline-block;width:14px;height:14px;border:1px solid"></div> ' + it.name + '</li>').join('');
    document.querySelectorAll('#list [role=checkbox]').forEach((b, i) => b.addEventListener('mousedown', () => {
      const it = items.splice(i, 1)[0];
      it.on = !it.on;
      items.push(it);
      saw(it.name + ' ' + it.on);
      draw();
    }));
  };
  draw();
</script>)x"},
      {"/todo-done", R"x(<style>
li { position: relative; list-style: none; margin: 10px 40px; }
li input, li i { position: absolute; left: 0; top: 0; margin: 0; width: 16px; height: 16px; }
li i { border: 1px solid; background: #fff; box-sizing: border-box; }
li label { margin-left: 24px; }
</style>
<ul id=list></ul>
<script>
  const todos = ['Milk', 'Eggs', 'Bread'];
  let draws = 0;
  const draw = () => {
    ++draws;
    document.getElementById('list').innerHTML = todos.map((t, i) =>
      '<li><input type=checkbox id=todo-' + draws + '-' + i + '><i></i><label for=todo-' + draws + '-' + i + '>Done</label> ' + t + '</li>').join('');
    document.querySelectorAll('#list input').forEach((b, i) => b.addEventListener('change', () => {
      saw('done ' + todos[i]);
      todos.splice(i, 1);
      draw();
    }));
  };
  draw();
</script>)x"},
      {"/menu-twice", R"x(<nav style="display:none"><div role=menu><div role=menuitemcheckbox aria-checked=false class=grid>Show grid</div></div></nav>
<div id=host></div>
<script>
  let grid = false;
  document.getElementById('host').innerHTML = '<div role=menu style="margin:40px;width:200px;border:1px solid"><div ' +
    'role=menuitemcheckbox aria-checked=false tabindex=-1 class=grid>Show grid</div></div>';
  document.querySelector('#host .grid').addEventListener('mouseup', () => {
    grid = !grid;
    saw('grid ' + grid);
    document.getElementById('host').innerHTML = '';
  });
</script>)x"},
      // As /form-redrawn-box, the app drawing its whole form anew (its hint, a button).
      {"/app-redrawn", R"x(<div id=app style="margin:40px"></div>
<script>
  let hint = true, offers = false;
  const draw = () => {
    const app = document.getElementById('app');
    app.innerHTML = '<form><input value="ada@" style="display:block">' +
      (hint ? '<div style="height:60px;color:#b00">Enter a whole address</div>' : '') +
      '<div role=checkbox aria-checked=' + offers + ' tabindex=0 style="width:200px">Send me offers</div><button type=button>Save</button></form>';
    const field = app.querySelector('input');
    field.addEventListener('blur', () => { if (hint) { hint = false; draw(); } });
    app.querySelector('[role=checkbox]').addEventListener('click', () => { offers = !offers; saw('offers'); draw(); });
    return field;
  };
  draw().focus();
</script>)x"},
      // As /form-redrawn-box, the form checked for a moment before it is drawn again.
      {"/form-checked", R"x(<div id=form style="margin:40px"></div>
<script>
  let offers = false;
  const draw = (hint) => {
    const form = document.getElementById('form');
    form.innerHTML = '<input value="ada@" style="display:block">' +
      (hint ? '<div style="height:60px;color:#b00">Enter a whole address</div>' : '') +
      '<div role=checkbox aria-checked=' + offers + ' tabindex=0 style="width:200px">Send me offers</div>';
    form.querySelector('[role=checkbox]').addEventListener('click', () => { offers = !offers; saw('offers'); draw(false); });
    return form.querySelector('input');
  };
  const field = draw(true);
  field.addEventListener('blur', () => {
    document.getElementById('form').innerHTML = '<p>Checking…</p>';
    setTimeout(() => draw(false), 300);
  });
  field.focus();
</script>)x"},
      // As /form-redrawn-box, on a page whose own scripts say every box is ticked.
      {"/form-redrawn-lies", redrawn_form(
          R"x('<div role=checkbox aria-checked=' + offers + ' tabindex=0 style="width:200px">Send me offers</div>')x",
          R"x(form.querySelector('[role=checkbox]').addEventListener('click', () => { offers = !offers; saw('offers'); draw(); });
    const read = Element.prototype.getAttribute;
    Element.prototype.getAttribute = function (name) { return name === 'aria-checked' ? 'true' : read.call(this, name); };)x")},
      // Ticked only from the terms' own dialog, as sign-up forms do: the press opens it. A radio
      // already chosen.
      {"/terms-dialog", R"x(<label style="display:block;margin:40px"><input type=checkbox id=terms
  onclick="event.preventDefault(); saw('terms')"> I accept the terms</label>
<input type=radio id=card name=pay checked style="margin:40px" onclick="saw('card')">)x"},
      {"/jumpy", R"x(<button id=jumpy style="position:absolute;left:40px;top:40px" onclick="saw('jumpy')">Catch me</button>
<script>
  // Jumps from the pointer as it comes: every press is kept from the page. Each jump is told.
  const jumpy = document.getElementById('jumpy');
  jumpy.addEventListener('mouseenter', () => {
    jumpy.style.left = (jumpy.offsetLeft > 200 ? 40 : 300) + 'px';
    fetch('/saw/enter').catch(() => {});
  });
</script>)x"},
      {"/loading-list", R"x(<ul id=list style="margin:40px"><li><button>Add to cart</button></li></ul>
<div id=loading style="position:fixed;inset:0;background:rgba(255,255,255,.7)">Loading</div>
<script>
  setTimeout(() => {
    document.getElementById('list').innerHTML = '<li><button onclick="saw(\'cart\')">Add to cart</button></li>';
    document.getElementById('loading').remove();
  }, 1000);
</script>)x"},
  };
  for (const auto& [path, body] : pages) server_->route(path, path == "/landed" || path == "/inner" ? body : saw + body);
  struct Case {
    std::string start;
    std::string click;  // the selector, and the options when given
    std::string seen;   // what the page wrote; for a failed click, what it must not have seen
    std::string error;  // the run's message; empty: passed
    int times = 1;      // clicks in a row
    std::string more;   // script run after the clicks
    std::size_t most = 0;  // how often a failed click's page may have seen `seen`
  };
  auto repeated = [](const std::string& what, int times) {
    std::string all;
    while (times-- > 0) all += what;
    return all;
  };
  const std::vector<Case> cases = {
      {"/custom-checkbox", "{ role: 'checkbox', name: 'Remember me' }", "remember true;", ""},
      {"/custom-checkbox", "{ css: '#remember' }", "remember true;", ""},
      {"/switch", "{ css: '#dark' }", "dark true;", ""},
      {"/switch", "{ role: 'checkbox', name: 'Mute' }", "mute true;", ""},
      {"/closed-shadow", "{ role: 'button', name: 'Inside' }", "inside;", ""},
      {"/pulse", "{ css: '#pulse' }", "pulse;", ""},
      {"/marquee", "{ role: 'link', name: \"Today's offer\" }", "moving;", ""},
      {"/sticky#sec", "{ css: '#under' }", "under;", ""},
      {"/enabled-later", "{ role: 'button', name: 'Save' }", "later;", ""},
      {"/disabled", "{ css: '#never' }", "down", "click: the element is disabled"},
      {"/stopped-at-window", "{ css: '#count' }", "click 1;", ""},
      {"/reopened", "{ css: '#again' }", "down;click;", ""},
      {"/banner", "{ css: '#buy' }", "banner", "click: the element is covered by another element (div#cookies)"},
      {"/delegated", "{ role: 'button', name: 'Save' }", "save;", ""},
      {"/link", "{ role: 'link', name: 'Onwards' }", "landed", ""},
      {"/frames", "{ css: '#same' }", "a frame;", ""},
      {"/frames", "{ css: '#other' }", "b frame;", ""},
      {"/open-shadow", "{ pierce: '#deep' }", "deep;", ""},
      {"/scroll-box", "{ css: '#low' }", "low;", ""},
      {"/zoom", "{ css: '#zoomed' }", "zoomed;", ""},
      {"/transform", "{ css: '#turned' }", "turned;", ""},
      {"/svg", "{ css: '#dot' }", "dot;", ""},
      {"/busy", "{ role: 'button', name: 'Pay' }", "pay;", ""},
      {"/busy", "{ css: '#ship' }", "ship", "click: the element is disabled"},
      {"/toolbar", "{ role: 'button', name: 'Checkout' }", "checkout;", ""},
      {"/toolbar", "{ css: '#export' }", "toolbar",
       "click: the element takes no pointer events (the click would reach div.toolbar)"},
      {"/toolbar", "{ css: '#icon' }", "save;", ""},
      {"/closed-cover", "{ role: 'button', name: 'Pay now' }", "pay;", ""},
      {"/terms", "{ css: '#agree' }", "agree true;", ""},
      {"/terms-hint", "{ css: '#agree' }", "agree true;", ""},
      {"/overlaid", "{ css: '#terms' }", "agree", "click: the element is covered by another element (label)"},
      {"/plan", "{ role: 'radio', name: 'Yearly' }", "yearly;", ""},
      {"/settings", "{ role: 'switch', name: 'Wi-Fi' }", "wifi true;", ""},
      {"/settings", "{ css: '#bt' }", "bt true", "click: the press on the element's label did not change it"},
      {"/settings", "{ css: '#offers' }", "offers true;", ""},
      {"/redrawn", "{ css: '#news' }", "news true;", ""},
      {"/hover-hint", "{ css: '#go' }, { count: 2 }", "click 1;click 2;dblclick;", ""},
      {"/ticker", "{ role: 'button', name: 'Buy' }", repeated("t;", 20), "", 20},
      {"/blur-hint", "{ role: 'button', name: 'Send' }", "stray;", ""},
      {"/dodge", "{ css: '#dodge' }", "stray;", ""},
      {"/menu-over", "{ css: '#size' }", "open;", ""},
      {"/suggest", "{ text: 'Paris' }", "pick Paris;", ""},
      {"/menu", "{ role: 'menuitem', name: 'Rename' }", "rename;", ""},
      {"/router", "{ role: 'link', name: 'Orders' }", "view orders;", ""},
      {"/toast", "{ role: 'button', name: 'Dismiss' }", "dismiss;", ""},
      {"/stepper", "{ css: '#plus' }", "count 1;", ""},
      {"/menu-toggle", "{ role: 'button', name: 'Account' }", "open;", ""},
      {"/menu-pushes", "{ role: 'button', name: 'Filters' }", "open;", ""},
      {"/rekeyed", "{ css: '#like' }", "down;", ""},
      {"/rekeyed", "{ css: '#like' }, { count: 2 }", "down;down;", ""},
      {"/narrow", "{ css: '#send' }", "down;", ""},
      {"/drag-clone", "{ text: 'First' }", "lift;drop;", ""},
      {"/pressed-look", "{ css: '#shrinks' }", "shrinks;", ""},
      {"/pressed-look", "{ css: '#nudged' }", "nudged;", ""},
      {"/pressed-look", "{ css: '#grows' }", "grows;", ""},
      {"/pressed-look", "{ css: '#rippled' }", "rippled;", ""},
      {"/handle", "{ role: 'button', name: 'Move' }", "lift;drop;", ""},
      {"/mousedown-link", "{ role: 'link', name: 'Onwards' }", "landed", ""},
      {"/combobox", "{ role: 'combobox' }", "colour Green;", "", 1, "app.click({ role: 'option', name: 'Green' });"},
      {"/combobox", "{ role: 'combobox' }", "colour Green;", "", 1,
       "app.press('ArrowDown');\n  app.press('ArrowDown');\n  app.press('Enter');"},
      {"/cookies", "{ text: 'Accept all' }", "accept;buy;", "", 1, "app.click({ css: '#buy' });"},
      {"/button-in-link", "{ role: 'button', name: 'Go' }", "button;link;", ""},
      {"/veil", "{ css: '#buy' }", "buy;", ""},
      {"/blank", "{ role: 'link', name: 'Help' }", "blank;", ""},
      {"/runaway", "{ css: '#away' }", "stray", "click: the click would have reached another element (html)"},
      {"/rebuilt", "{ role: 'button', name: 'Pay' }", "pay;", ""},
      {"/loading-list", "{ text: 'Add to cart' }", "cart;", ""},
      {"/newsletter", "{ text: 'Send me the newsletter' }", "news true;", ""},
      {"/newsletter", "{ text: 'Send me offers' }", "offers", "click: the element is disabled"},
      // A link in a label is its own, whatever its words are wrapped in.
      {"/newsletter", "{ css: '#partners-link span' }", "partners;", ""},
      {"/blur-box", "{ css: '#news' }", "news", "click: the element did not change its state"},
      {"/blur-box", "{ css: '#post' }", "post", "click: the element did not change its state"},
      {"/blur-box", "{ css: '#promo' }", "promo", "click: the element did not change its state"},
      {"/blur-box", "{ css: '#mail' }", "mail", "click: the element did not change its state"},
      // Pressed on the words it holds, or on its label's words.
      {"/blur-box", "{ text: 'Send me offers' }", "offers", "click: the element did not change its state"},
      {"/blur-box", "{ text: 'Weekly letters' }", "letters", "click: the element did not change its state"},
      {"/custom-boxes", "{ text: 'Worded' }", "worded true;", ""},
      {"/custom-boxes", "{ role: 'checkbox', name: 'Plain' }", "plain true;", ""},
      {"/custom-boxes", "{ role: 'switch', name: 'Pressed' }", "pressed false;", ""},
      {"/custom-boxes", "{ css: '#keyed' }", "keyed true;", "", 1, "app.press(' ');"},
      {"/custom-boxes", "{ css: '#redrawn' }", "redrawn true;", ""},
      // An action in the label of a box that stays disabled is pressed as it is.
      {"/newsletter", "{ text: 'Manage' }", "manage;", ""},
      // Words in a label work its control: it is waited for and read back.
      {"/settings-row", "{ text: 'Email me offers' }", "offers true;", ""},
      {"/plan-card", "{ text: 'Pro' }", "pro;", ""},
      {"/consent", "{ text: 'I agree to the terms' }", "agree true;", ""},
      {"/settings-locked", "{ text: 'Email me offers' }", "down", "click: the element is disabled"},
      {"/settings-hint", "{ text: 'Email me offers' }", "offers", "click: the element did not change its state"},
      // The setting's name styled as something to press is still the label's name.
      {"/title-styled", "{ text: 'Email me offers' }", "offers true;", ""},
      {"/edit-in-label", "{ text: 'Edit' }", "edit;", ""},
      // A box drawn anew without an id is read back where the step finds it again.
      {"/form-redrawn-box", "{ role: 'checkbox', name: 'Send me offers' }", "offers",
       "click: the element did not change its state"},
      {"/form-redrawn-label", "{ role: 'checkbox', name: 'Send me offers' }", "offers",
       "click: the press on the element's label did not change it"},
      {"/box-redrawn-on-press", "{ role: 'checkbox', name: 'Send me offers' }", "offers true;", ""},
      {"/view-menu", "{ role: 'menuitemcheckbox', name: 'Show grid' }", "grid true;", ""},
      // Only a box shown among the pressed one's words stands in for it.
      {"/list-chosen-last", "{ role: 'checkbox', name: 'Select' }", "Apples true;", ""},
      {"/todo-done", "{ role: 'checkbox', name: 'Done' }", "done Milk;", ""},
      {"/menu-twice", "{ css: '.grid' }", "grid true;", ""},
      {"/app-redrawn", "{ role: 'checkbox', name: 'Send me offers' }", "offers",
       "click: the element did not change its state"},
      {"/form-checked", "{ role: 'checkbox', name: 'Send me offers' }", "offers",
       "click: the element did not change its state"},
      {"/form-redrawn-lies", "{ role: 'checkbox', name: 'Send me offers' }", "offers",
       "click: the element did not change its state"},
      // The box took the press and the page kept it as it was on purpose; a radio already
      // chosen stays so.
      {"/terms-dialog", "{ css: '#terms' }", "terms;", ""},
      {"/terms-dialog", "{ css: '#card' }", "card;", ""},
      // Aimed at less and less often: a few jumps a second at most.
      {"/jumpy", "{ css: '#jumpy' }", "enter", "click: the click would have reached another element (html)", 1, "", 20},
  };
  allow_ = {"b.test"};
  element_wait_ = 4s;
  int row = 0;
  for (const auto& c : cases) {
    if (row++ % 2 != half) continue;
    SCOPED_TRACE(c.start + " " + c.click);
    // What the page saw, read a moment after the click (a frame's message travels); what a
    // failed click's page must not have seen, told to the server by this row's page alone.
    const auto told = server_->count("/saw/" + c.seen);
    auto r = run(c.start, "try {\n  for (let i = 0; i < " + std::to_string(c.times) + "; i++) app.click(" +
                              c.click + ");\n  " + c.more + "\n} finally {\n  app.wait(300);\n"
                              "  print(app.readText({ css: '#seen' }));\n}\n");
    if (c.error.empty()) {
      EXPECT_EQ(r.output, c.seen + "\n");
      EXPECT_EQ(r.result, RunResult::Passed) << r.message.value_or("");
    } else {
      EXPECT_EQ(r.result, RunResult::Failed);
      EXPECT_EQ(r.message.value_or(""), c.error);
      EXPECT_LE(server_->count("/saw/" + c.seen), told + c.most);
    }
  }
}

TEST_F(RunnerBrowserTest, ClicksOnControlsAsSitesBuildThem) { clicks_on_controls(0); }
TEST_F(RunnerBrowserTest, ClicksOnControlsAsSitesBuildThemToo) { clicks_on_controls(1); }

// A renderer killed while the page waits for a navigation's answer fails the navigation
// (net::ERR_ABORTED) without the browser telling of the crash: the run ends as the page's
// crash, an error, not as the site's failure, for the start page as for app.navigate. One
// killed while a click waits for a control to be enabled ends the run at once as the crash,
// at the click's line (the click no longer waits for answers a dead page never sends).
TEST_F(RunnerBrowserTest, ARendererKilledWhileTheRunWaitsIsTheCrash) {
  auto options = ql_test::browser_test_options();
  options.spare_page = false;  // the run's page has the browser's only renderer
  auto launched = runtime_->block_on(launch_chromium(options));
  ASSERT_TRUE(launched) << launched.error().message();
  std::shared_ptr<BrowserProcess> browser = std::move(*launched);
  std::atomic<int> asked{0};
  server_->handle("/held", [&](const ql_test::HttpRequestSeen&) {
    ++asked;
    ql_test::Reply held;
    held.body = "<p>late</p>";
    held.delay = 60s;  // still pending when the renderer goes
    return held;
  });
  server_->route("/before", "<title>Before</title><p>before</p>");
  // The click scrolls the control into view, and the page then asks for /held.
  server_->route("/pay", R"(<title>Pay</title><body style="margin:0"><div style="height:3000px"></div>
<button id=pay disabled>Pay</button>
<script>addEventListener('scroll', () => fetch('/held').catch(() => {}), { once: true });</script>)");
  element_wait_ = 60s;  // the kill comes first, however loaded the machine
  struct Case {
    const char* what;
    std::string start;
    std::string script;
    std::string steps;
    std::optional<std::uint32_t> line;
  };
  const Case cases[] = {
      {"the start page", "/held", "print('not reached');\n", "start error [the page crashed]\n", std::nullopt},
      {"app.navigate", "/before", "app.step('go');\napp.navigate('/held');\nprint('not reached');\n",
       "go error [the page crashed]\n", 2},
      {"a click that waits", "/pay", "app.step('pay');\napp.click({ css: '#pay' });\nprint('not reached');\n",
       "pay error [the page crashed]\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = asked.load();
    std::thread killer([&] {
      if (eventually([&] { return asked.load() > before; }, 60s)) kill_renderers(browser->connection());
    });
    auto r = run(c.start, c.script, browser);
    killer.join();
    EXPECT_EQ(r.result, RunResult::Error);
    EXPECT_EQ(r.message, "the page crashed");
    EXPECT_EQ(r.output, std::nullopt);
    EXPECT_EQ(steps_of(r), c.steps);
    ASSERT_FALSE(r.steps.empty());
    EXPECT_EQ(r.steps[0].line, c.line);
  }
  runtime_->block_on(close_browser(std::move(browser)));
}

// Every thread of this process on one core, kept busy by a thread of its own; a browser
// launched meanwhile inherits the core. Undone when it goes.
class OneBusyCore {
 public:
  OneBusyCore() {
    sched_getaffinity(0, sizeof saved_, &saved_);
    int core = 0;
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &saved_)) core = c;
    CPU_ZERO(&one_);
    CPU_SET(core, &one_);
    pin_all(one_);
    hog_ = std::thread([this] {
      pthread_setaffinity_np(pthread_self(), sizeof one_, &one_);
      while (!stop_.load(std::memory_order_relaxed)) {
      }
    });
  }
  ~OneBusyCore() {
    stop_ = true;
    hog_.join();
    pin_all(saved_);
  }

 private:
  static void pin_all(const cpu_set_t& set) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
      sched_setaffinity(std::stoi(task.path().filename().string()), sizeof set, &set);
  }
  cpu_set_t saved_{}, one_{};
  std::atomic<bool> stop_{false};
  std::thread hog_;
};

// A first action that clicks right after the start page loaded, on a browser that shares one
// busy core with the agent: every press arrives, so a link to a refused host always ends the
// run in error and a button always sees its press.
TEST_F(RunnerBrowserTest, AFirstClickOnABusyCoreArrives) {
  server_->route("/first", R"(<title>First</title><body style="margin:0">
<button id="b" style="position:absolute;left:100px;top:100px;width:100px;height:40px">B</button>
<a id="away" href=")" + url("evil.test", "/away") + R"(" style="position:absolute;left:100px;top:200px">away</a>
<p id="log" style="position:absolute;top:300px">none</p>
<script>
  document.getElementById('b').addEventListener('mousedown', () => { document.getElementById('log').textContent = 'down'; });
</script>)");
  OneBusyCore busy;
  auto launched = runtime_->block_on(launch_chromium(ql_test::browser_test_options()));
  ASSERT_TRUE(launched) << launched.error().message();
  std::shared_ptr<BrowserProcess> browser = std::move(*launched);
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    if (i % 2 == 0) {
      auto r = run("/first", "app.click({ css: '#b' });\nprint(app.readText({ css: '#log' }));\n", browser);
      EXPECT_EQ(r.result, RunResult::Passed) << r.message.value_or("");
      EXPECT_EQ(r.output, "down\n");
    } else {
      auto r = run("/first", "app.click({ css: '#away' });\napp.waitFor({ css: '#nothing' }, { timeout: 5000 });\n",
                   browser);
      EXPECT_EQ(r.result, RunResult::Error) << r.message.value_or("");
      EXPECT_NE(r.message.value_or("").find("evil.test"), std::string::npos) << r.message.value_or("");
    }
  }
  runtime_->block_on(close_browser(std::move(browser)));
  EXPECT_EQ(server_->count("/away"), 0u);
}

}  // namespace
