// UI Automation through COM: the automation object, cached searches and subtrees, live reads
// and pattern calls, over our declarations of the client interfaces.
#include "ql_winapi/uia.h"

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <algorithm>
#include <climits>
#include <span>

#include "win32/desktop/common.h"
#include "win32/desktop/uia_client.h"
#include "win32/desktop/uia_tree.h"

namespace ql_winapi {

using namespace win;
namespace u = win::uia;

namespace {

// Takes over the reference the caller already holds: no AddRef is made, and the last copy to go
// calls Release. The deleter goes through void*, so T's IUnknown part must sit at its very start,
// as it does for single-inheritance COM interfaces.
template <class T>
std::shared_ptr<void> shared(T* object) {
  return std::shared_ptr<void>(object, [](void* p) { static_cast<IUnknown*>(p)->Release(); });
}

// The stored pointer is untyped, so this cast is right only because create_automation stores a
// u::Automation; element_of relies likewise on a u::Element being stored. Both lend the pointer
// without adding a reference, so the wrapper has to outlive its use.
u::Automation* automation_of(const Automation& a) { return static_cast<u::Automation*>(a.object().get()); }
u::Element* element_of(const UiElement& e) { return static_cast<u::Element*>(e.object().get()); }

std::unexpected<WinError> failed(HRESULT hr) { return std::unexpected(win_error(hr)); }

constexpr DWORD kProviderTimeoutMs = 10000;

// A VARIANT cleared when it goes.
struct Variant {
  VARIANT v;
  Variant() { ::VariantInit(&v); }
  ~Variant() { ::VariantClear(&v); }
  // A copy would share the string or array inside, and both destructors would free it.
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
};

// These converters demand the exact variant type and coerce nothing; another type, VT_EMPTY
// included, gives nullopt. The explicit length keeps embedded nulls and is 0 for a null BSTR.
std::optional<std::string> text_of(const VARIANT& v) {
  if (v.vt != VT_BSTR) return std::nullopt;
  return utf8(v.bstrVal, ::SysStringLen(v.bstrVal));
}
std::optional<bool> bool_of(const VARIANT& v) {
  if (v.vt != VT_BOOL) return std::nullopt;
  // VARIANT_TRUE is -1, not 1, so the test is against false.
  return v.boolVal != VARIANT_FALSE;
}
std::optional<std::int32_t> int_of(const VARIANT& v) {
  if (v.vt != VT_I4) return std::nullopt;
  return v.lVal;
}
// A rectangle comes as four doubles: left, top, width, height.
std::optional<Rect> rect_of(const VARIANT& v) {
  if (v.vt != (VT_ARRAY | VT_R8) || !v.parray || ::SafeArrayGetDim(v.parray) != 1) return std::nullopt;
  // These starting bounds describe an empty array, so if the bounds can't be read the count is 0
  // and the value is refused. A proper rectangle has bounds such as 0 and 3, giving 4.
  LONG low = 0, high = -1;
  ::SafeArrayGetLBound(v.parray, 1, &low);
  ::SafeArrayGetUBound(v.parray, 1, &high);
  if (high - low + 1 != 4) return std::nullopt;
  double* d = nullptr;
  // Access locks the array. It must be unlocked again before the owning Variant is cleared, since
  // a locked array can't be destroyed.
  if (FAILED(::SafeArrayAccessData(v.parray, reinterpret_cast<void**>(&d)))) return std::nullopt;
  // The casts drop the fraction towards zero: 10.7 becomes 10 and -10.7 becomes -10.
  const Rect r{static_cast<std::int32_t>(d[0]), static_cast<std::int32_t>(d[1]), static_cast<std::int32_t>(d[2]),
               static_cast<std::int32_t>(d[3])};
  ::SafeArrayUnaccessData(v.parray);
  return r;
}

// Reads what an earlier request stored in the element, without asking the provider again. A
// property that was not in that request fails and comes back as nullopt, as does one of an
// unexpected type. The converter decides both the accepted type and the result type.
template <class F>
auto cached(u::Element* e, u::PropertyId property, F convert) -> decltype(convert(std::declval<const VARIANT&>())) {
  Variant v;
  if (FAILED(e->GetCachedPropertyValue(property, &v.v))) return std::nullopt;
  return convert(v.v);
}

// The live counterpart of cached: it asks the provider now, and so can be slow or fail if the
// element has gone. The result type is the converter's with its optional stripped, because a
// missing value is reported as an error instead.
template <class F>
auto current(const UiElement& element, u::PropertyId property, F convert)
    -> std::expected<typename decltype(convert(std::declval<const VARIANT&>()))::value_type, WinError> {
  Variant v;
  if (HRESULT hr = element_of(element)->GetCurrentPropertyValue(property, &v.v); FAILED(hr)) return failed(hr);
  auto value = convert(v.v);
  // The call succeeded but the value's type was not the one the converter takes.
  if (!value) return failed(E_UNEXPECTED);
  return *value;
}

// The properties every cached element carries.
constexpr u::PropertyId kCachedProperties[] = {
    u::kControlType, u::kName, u::kAutomationId, u::kClassName, u::kIsOffscreen, u::kIsEnabled, u::kHasKeyboardFocus,
    u::kBoundingRectangle, u::kIsPassword, u::kIsValueAvailable, u::kIsToggleAvailable, u::kIsSelectionItemAvailable,
    u::kIsExpandCollapseAvailable, u::kValueValue, u::kToggleState, u::kSelectionItemIsSelected,
    u::kExpandCollapseState};

// Expects an element fetched with kCachedProperties. Each fact stands alone: one that can't be
// read stays unset and the others are still filled in.
CachedFacts facts_of(u::Element* e) {
  CachedFacts f;
  f.control_type = cached(e, u::kControlType, int_of);
  f.name = cached(e, u::kName, text_of);
  f.automation_id = cached(e, u::kAutomationId, text_of);
  f.class_name = cached(e, u::kClassName, text_of);
  f.offscreen = cached(e, u::kIsOffscreen, bool_of);
  f.enabled = cached(e, u::kIsEnabled, bool_of);
  f.has_keyboard_focus = cached(e, u::kHasKeyboardFocus, bool_of);
  f.bounds = cached(e, u::kBoundingRectangle, rect_of);
  f.password = cached(e, u::kIsPassword, bool_of);
  // UI Automation can answer a pattern's property with a default even when the element lacks the
  // pattern. So the state is read only after the matching availability flag says true, and an
  // unreadable flag counts as false.
  f.value.offered = cached(e, u::kIsValueAvailable, bool_of).value_or(false);
  if (f.value.offered) f.value.state = cached(e, u::kValueValue, text_of);
  f.toggle.offered = cached(e, u::kIsToggleAvailable, bool_of).value_or(false);
  if (f.toggle.offered) f.toggle.state = cached(e, u::kToggleState, int_of);
  f.selection_item.offered = cached(e, u::kIsSelectionItemAvailable, bool_of).value_or(false);
  if (f.selection_item.offered) f.selection_item.state = cached(e, u::kSelectionItemIsSelected, bool_of);
  f.expand_collapse.offered = cached(e, u::kIsExpandCollapseAvailable, bool_of).value_or(false);
  if (f.expand_collapse.offered) f.expand_collapse.state = cached(e, u::kExpandCollapseState, int_of);
  return f;
}

// The scope says which nodes, relative to the element fetched, have their properties stored. The
// properties listed here are the only ones cached can read afterwards, so a fact added to facts_of
// needs its id in kCachedProperties too.
std::expected<Com<u::CacheRequest>, WinError> cache_request(u::Automation* a, int scope, bool raw,
                                                            std::span<const u::PropertyId> properties) {
  Com<u::CacheRequest> request;
  if (HRESULT hr = a->CreateCacheRequest(request.put()); FAILED(hr)) return failed(hr);
  for (auto p : properties)
    if (HRESULT hr = request->AddProperty(p); FAILED(hr)) return failed(hr);
  if (HRESULT hr = request->put_TreeScope(scope); FAILED(hr)) return failed(hr);
  // A new request filters to the control view by default. The raw view also keeps elements that
  // providers mark as neither control nor content.
  if (raw) {
    Com<u::Condition> all;
    if (HRESULT hr = a->get_RawViewCondition(all.put()); FAILED(hr)) return failed(hr);
    if (HRESULT hr = request->put_TreeFilter(all.get()); FAILED(hr)) return failed(hr);
  }
  return request;
}

}  // namespace

namespace win {

// A null array counts as empty. Single elements that can't be fetched are skipped, so the result
// may be shorter than both the array and the limit; only a failure to read the length is an error.
std::expected<std::vector<Com<u::Element>>, WinError> elements_of(u::ElementArray* array, int most) {
  std::vector<Com<u::Element>> out;
  if (!array) return out;
  int n = 0;
  if (HRESULT hr = array->get_Length(&n); FAILED(hr)) return failed(hr);
  n = std::min(n, most);
  for (int i = 0; i < n; ++i) {
    Com<u::Element> e;
    if (SUCCEEDED(array->GetElement(i, e.put())) && e) out.push_back(std::move(e));
  }
  return out;
}

// Turns an element with a cached subtree into a tree, depth first, taking over the element's
// reference. Children are left unset when they can't be read or the level limit is reached, which
// differs from an empty list, meaning that there are none.
CachedNode node_of(Com<u::Element> e, int depth) {
  CachedNode node;
  node.self.facts = facts_of(e.get());
  Com<u::ElementArray> children;
  // The limit bounds the recursion: a node at kDeepestSubtreeLevel is still returned with its
  // facts, but its children are not looked for.
  if (depth < kDeepestSubtreeLevel && SUCCEEDED(e->GetCachedChildren(children.put()))) {
    if (auto kids = elements_of(children.get(), INT_MAX)) {
      // Set before the loop so that a leaf ends up with an empty list and not an unset one.
      node.children.emplace();
      for (auto& k : *kids) node.children->push_back(node_of(std::move(k), depth + 1));
    }
  }
  // Comes last because release() empties e, which the reads of facts and children above still
  // need.
  node.self.element = UiElement(shared(e.release()));
  return node;
}

// Collects names from the level under e downwards; e's own name is not part of the result. Unlike
// in node_of, too great a depth or a failed read looks the same as having no children.
std::vector<NameNode> names_below(u::Element* e, int depth) {
  std::vector<NameNode> out;
  Com<u::ElementArray> children;
  if (depth > kDeepestNameLevel || FAILED(e->GetCachedChildren(children.put()))) return out;
  auto kids = elements_of(children.get(), INT_MAX);
  if (!kids) return out;
  for (auto& k : *kids) out.push_back(NameNode{cached(k.get(), u::kName, text_of), names_below(k.get(), depth + 1)});
  return out;
}

}  // namespace win

namespace {

// Asks the live element for one of its control patterns. P, id and iid must all name the same
// pattern, because the pointer is filled in untyped.
template <class P>
std::expected<Com<P>, WinError> pattern(const UiElement& element, u::PatternId id, const GUID& iid) {
  Com<P> p;
  HRESULT hr = element_of(element)->GetCurrentPatternAs(id, iid, p.put_void());
  if (FAILED(hr)) return failed(hr);
  // An element without the pattern can answer with success and a null pointer, so that case is
  // turned into an error here.
  if (!p) return failed(E_NOINTERFACE);
  return p;
}

std::expected<void, WinError> done(HRESULT hr) {
  if (FAILED(hr)) return failed(hr);
  return {};
}

}  // namespace

std::expected<Automation, WinError> create_automation() {
  // COM must be ready on this thread before the object is created.
  enter_apartment();
  u::Automation* object = nullptr;
  // The newer class is tried first because it offers the Automation2 interface used for the
  // time-outs below. Where it isn't registered, the older class is created with the same base
  // interface.
  HRESULT hr = ::CoCreateInstance(u::kClsidAutomation8, nullptr, CLSCTX_INPROC_SERVER, u::kIidAutomation,
                                  reinterpret_cast<void**>(&object));
  if (FAILED(hr) || !object)
    hr = ::CoCreateInstance(u::kClsidAutomation, nullptr, CLSCTX_INPROC_SERVER, u::kIidAutomation,
                            reinterpret_cast<void**>(&object));
  // Success with a null object has no failing code to report, so E_NOINTERFACE stands in.
  if (FAILED(hr) || !object) return failed(FAILED(hr) ? hr : E_NOINTERFACE);
  // A provider that hangs ends each call after 10 s instead of the worker with it; a system
  // without these time-outs uses the object as it is.
  u::Automation2* bounded = nullptr;
  // Both time-outs are set as best effort and their results ignored. The settings belong to the
  // object, so the extra reference from QueryInterface can be released at once.
  if (SUCCEEDED(object->QueryInterface(u::kIidAutomation2, reinterpret_cast<void**>(&bounded))) && bounded) {
    bounded->put_ConnectionTimeout(kProviderTimeoutMs);
    bounded->put_TransactionTimeout(kProviderTimeoutMs);
    bounded->Release();
  }
  return Automation(shared(object));
}

std::expected<UiElement, WinError> window_element(const Automation& automation, WindowHandle window) {
  Com<u::Element> e;
  if (HRESULT hr = automation_of(automation)->ElementFromHandle(hwnd(window), e.put()); FAILED(hr)) return failed(hr);
  // A null element despite success is reported like an element that has gone, so callers handle
  // one case.
  if (!e) return failed(static_cast<HRESULT>(kElementNotAvailable));
  return UiElement(shared(e.release()));
}

// Counts live elements in the control view without caching anything. The scope is descendants, so
// the window's own element isn't included.
std::expected<std::uint32_t, WinError> count_control_descendants(const Automation& automation, WindowHandle window) {
  auto root = window_element(automation, window);
  if (!root) return std::unexpected(root.error());
  Com<u::Condition> control;
  if (HRESULT hr = automation_of(automation)->get_ControlViewCondition(control.put()); FAILED(hr)) return failed(hr);
  Com<u::ElementArray> found;
  if (HRESULT hr = element_of(*root)->FindAll(u::kScopeDescendants, control.get(), found.put()); FAILED(hr))
    return failed(hr);
  int n = 0;
  // A null array or an unreadable length leaves the count at 0.
  if (found) found->get_Length(&n);
  return static_cast<std::uint32_t>(std::max(n, 0));
}

// Finds elements that match every field set in the condition, searching the root itself as well as
// everything below it. At most kMostFoundPerWindow results are returned, each with its facts
// already read.
std::expected<std::vector<CachedElement>, WinError> find_all_cached(const Automation& automation,
                                                                   const UiElement& root,
                                                                   const Condition& condition) {
  u::Automation* a = automation_of(automation);
  // The first slot is for the control view condition, so the list combined below is never empty,
  // even when the caller sets no field. With a control type and a class name but no automation id,
  // it ends up with three conditions.
  std::vector<Com<u::Condition>> parts(1);
  if (HRESULT hr = a->get_ControlViewCondition(parts[0].put()); FAILED(hr)) return failed(hr);
  // Takes over the VARIANT and clears it whether or not the condition could be made, so callers
  // must not clear it again. Only a condition that was created joins the list.
  auto add = [&](u::PropertyId property, VARIANT value) -> HRESULT {
    Com<u::Condition> c;
    const HRESULT hr = a->CreatePropertyCondition(property, value, c.put());
    ::VariantClear(&value);
    if (SUCCEEDED(hr)) parts.push_back(std::move(c));
    return hr;
  };
  // Returns a bare VARIANT because the Variant wrapper can't be copied, and its destructor would
  // free the string before add sees it.
  auto text = [](const std::string& s) {
    VARIANT v;
    ::VariantInit(&v);
    const std::wstring w = wide(s);
    v.vt = VT_BSTR;
    v.bstrVal = ::SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
    return v;
  };
  if (condition.control_type) {
    VARIANT v;
    ::VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = *condition.control_type;
    if (HRESULT hr = add(u::kControlType, v); FAILED(hr)) return failed(hr);
  }
  if (condition.automation_id)
    if (HRESULT hr = add(u::kAutomationId, text(*condition.automation_id)); FAILED(hr)) return failed(hr);
  if (condition.class_name)
    if (HRESULT hr = add(u::kClassName, text(*condition.class_name)); FAILED(hr)) return failed(hr);
  // Borrowed pointers: parts must stay alive and unchanged until the combined condition has been
  // created.
  std::vector<u::Condition*> raw;
  for (auto& p : parts) raw.push_back(p.get());
  Com<u::Condition> all;
  HRESULT hr = a->CreateAndConditionFromNativeArray(raw.data(), static_cast<int>(raw.size()), all.put());
  if (FAILED(hr)) return failed(hr);
  // Element scope stores properties for each match alone, not for its children, so these results
  // can't be passed to node_of for a subtree.
  auto request = cache_request(a, u::kScopeElement, false, kCachedProperties);
  if (!request) return std::unexpected(request.error());
  Com<u::ElementArray> found;
  if (hr = element_of(root)->FindAllBuildCache(u::kScopeSubtree, all.get(), request->get(), found.put()); FAILED(hr))
    return failed(hr);
  auto elements = elements_of(found.get(), kMostFoundPerWindow);
  if (!elements) return std::unexpected(elements.error());
  std::vector<CachedElement> out;
  for (auto& e : *elements) {
    // The facts are read first, since release() on the next line empties e.
    CachedFacts facts = facts_of(e.get());
    out.push_back(CachedElement{UiElement(shared(e.release())), std::move(facts)});
  }
  return out;
}

// One request brings back the properties of the whole subtree, and node_of then walks the stored
// copy without a provider call per node. The tree is therefore a snapshot; current_bounds and its
// siblings read live values.
std::expected<CachedNode, WinError> fetch_subtree(const Automation& automation, const UiElement& root) {
  auto request = cache_request(automation_of(automation), u::kScopeSubtree, false, kCachedProperties);
  if (!request) return std::unexpected(request.error());
  Com<u::Element> updated;
  if (HRESULT hr = element_of(root)->BuildUpdatedCache(request->get(), updated.put()); FAILED(hr)) return failed(hr);
  if (!updated) return failed(static_cast<HRESULT>(kElementNotAvailable));
  return node_of(std::move(updated));
}

std::expected<std::vector<NameNode>, WinError> descendant_names(const Automation& automation,
                                                                const UiElement& element) {
  constexpr u::PropertyId name[] = {u::kName};
  // Requests only the name, but through the raw view, so text held by elements outside the control
  // view is found too. Descendants must be in the scope, or names_below would have no cached
  // children to walk.
  auto request = cache_request(automation_of(automation), u::kScopeElement | u::kScopeDescendants, true, name);
  if (!request) return std::unexpected(request.error());
  Com<u::Element> updated;
  if (HRESULT hr = element_of(element)->BuildUpdatedCache(request->get(), updated.put()); FAILED(hr))
    return failed(hr);
  if (!updated) return failed(static_cast<HRESULT>(kElementNotAvailable));
  return names_below(updated.get());
}

std::expected<Rect, WinError> current_bounds(const UiElement& element) {
  return current(element, u::kBoundingRectangle, rect_of);
}
std::expected<bool, WinError> current_offscreen(const UiElement& element) {
  return current(element, u::kIsOffscreen, bool_of);
}
std::expected<std::int32_t, WinError> current_control_type(const UiElement& element) {
  return current(element, u::kControlType, int_of);
}
std::expected<bool, WinError> current_keyboard_focusable(const UiElement& element) {
  return current(element, u::kIsKeyboardFocusable, bool_of);
}
std::expected<void, WinError> set_focus(const UiElement& element) { return done(element_of(element)->SetFocus()); }

// Fetches the pattern from the live element and drops it at once. Any failure reads as false, so
// an element that has gone can't be told from one without the pattern.
bool has_pattern(const UiElement& element, Pattern which) {
  switch (which) {
    case Pattern::Toggle: return pattern<u::TogglePattern>(element, u::kTogglePattern, u::kIidTogglePattern).has_value();
    case Pattern::Invoke: return pattern<u::InvokePattern>(element, u::kInvokePattern, u::kIidInvokePattern).has_value();
    case Pattern::SelectionItem:
      return pattern<u::SelectionItemPattern>(element, u::kSelectionItemPattern, u::kIidSelectionItemPattern).has_value();
    case Pattern::ExpandCollapse:
      return pattern<u::ExpandCollapsePattern>(element, u::kExpandCollapsePattern, u::kIidExpandCollapsePattern)
          .has_value();
    case Pattern::Value: return pattern<u::ValuePattern>(element, u::kValuePattern, u::kIidValuePattern).has_value();
    case Pattern::ScrollItem:
      return pattern<u::ScrollItemPattern>(element, u::kScrollItemPattern, u::kIidScrollItemPattern).has_value();
  }
  // Reached only for a value outside the cases above.
  return false;
}

std::expected<std::int32_t, WinError> toggle_state(const UiElement& element) {
  auto p = pattern<u::TogglePattern>(element, u::kTogglePattern, u::kIidTogglePattern);
  if (!p) return std::unexpected(p.error());
  // UI Automation's numbering is passed on as it is: 0 is off, 1 is on and 2 is indeterminate.
  int state = 0;
  if (HRESULT hr = (*p)->get_CurrentToggleState(&state); FAILED(hr)) return failed(hr);
  return state;
}
std::expected<void, WinError> toggle(const UiElement& element) {
  auto p = pattern<u::TogglePattern>(element, u::kTogglePattern, u::kIidTogglePattern);
  if (!p) return std::unexpected(p.error());
  // Moves on to the control's next state and can't ask for a particular one. A caller that wants a
  // given state has to compare toggle_state before and after.
  return done((*p)->Toggle());
}
std::expected<void, WinError> invoke(const UiElement& element) {
  auto p = pattern<u::InvokePattern>(element, u::kInvokePattern, u::kIidInvokePattern);
  if (!p) return std::unexpected(p.error());
  return done((*p)->Invoke());
}
std::expected<void, WinError> select_item(const UiElement& element) {
  auto p = pattern<u::SelectionItemPattern>(element, u::kSelectionItemPattern, u::kIidSelectionItemPattern);
  if (!p) return std::unexpected(p.error());
  // Select replaces the present selection; it does not add to it.
  return done((*p)->Select());
}
std::expected<std::int32_t, WinError> expand_collapse_state(const UiElement& element) {
  auto p = pattern<u::ExpandCollapsePattern>(element, u::kExpandCollapsePattern, u::kIidExpandCollapsePattern);
  if (!p) return std::unexpected(p.error());
  // Also UI Automation's own numbering: 0 collapsed, 1 expanded, 2 partially expanded, 3 a leaf
  // with nothing to expand.
  int state = 0;
  if (HRESULT hr = (*p)->get_CurrentExpandCollapseState(&state); FAILED(hr)) return failed(hr);
  return state;
}
std::expected<void, WinError> expand(const UiElement& element) {
  auto p = pattern<u::ExpandCollapsePattern>(element, u::kExpandCollapsePattern, u::kIidExpandCollapsePattern);
  if (!p) return std::unexpected(p.error());
  return done((*p)->Expand());
}
std::expected<void, WinError> collapse(const UiElement& element) {
  auto p = pattern<u::ExpandCollapsePattern>(element, u::kExpandCollapsePattern, u::kIidExpandCollapsePattern);
  if (!p) return std::unexpected(p.error());
  return done((*p)->Collapse());
}
std::expected<bool, WinError> value_read_only(const UiElement& element) {
  auto p = pattern<u::ValuePattern>(element, u::kValuePattern, u::kIidValuePattern);
  if (!p) return std::unexpected(p.error());
  BOOL read_only = FALSE;
  if (HRESULT hr = (*p)->get_CurrentIsReadOnly(&read_only); FAILED(hr)) return failed(hr);
  return read_only != FALSE;
}
std::expected<void, WinError> set_value(const UiElement& element, std::string_view value) {
  auto p = pattern<u::ValuePattern>(element, u::kValuePattern, u::kIidValuePattern);
  if (!p) return std::unexpected(p.error());
  const std::wstring w = wide(value);
  // The explicit length keeps embedded nulls. The string stays ours during the call, so it is
  // freed here.
  BSTR text = ::SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
  // The result is held back so that the string is freed on failure as well as success.
  const HRESULT hr = (*p)->SetValue(text);
  ::SysFreeString(text);
  return done(hr);
}
std::expected<void, WinError> scroll_into_view(const UiElement& element) {
  auto p = pattern<u::ScrollItemPattern>(element, u::kScrollItemPattern, u::kIidScrollItemPattern);
  if (!p) return std::unexpected(p.error());
  return done((*p)->ScrollIntoView());
}

}  // namespace ql_winapi
