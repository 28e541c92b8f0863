/*
 * Hands out numbers for found elements and later turns a number back into a window, a rectangle or
 * a click point. An entry is either a live UI Automation element, asked anew each time, or a
 * recognised text with the rectangle it was seen in. Lookups go through one function, so an id
 * that was cleared away gives the same "find it again" error everywhere.
 */
#include "win/elements.h"

#include "win/app.h"

namespace ql_desktop {

std::uint32_t ElementTable::add(ElementEntry entry) {
  // The table is emptied as a whole: with 4096 entries present, the next add leaves only the new
  // one, and all earlier ids become unknown.
  if (entries_.size() >= kElementTableCap) clear();
  const std::uint32_t id = next_id_;
  // After the largest id the count restarts at 1, which keeps 0 unused.
  next_id_ = id == UINT32_MAX ? 1 : id + 1;
  // Overwrites, because a restarted or reset count can meet an id that is still in the table.
  entries_.insert_or_assign(id, std::move(entry));
  return id;
}

// The pointer goes stale once the table is cleared, which any add may do at the cap.
const ElementEntry* ElementTable::find(std::uint32_t id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

std::uint32_t register_uia_element(ElementTable& table, ql_winapi::WindowHandle window, ql_winapi::UiElement element) {
  return table.add(UiaEntry{window, std::move(element)});
}

Element register_ocr_match(ElementTable& table, const WindowInfo& window, std::string text, Rect bounds) {
  Element e;
  e.id = table.add(OcrEntry{window.handle, bounds});
  e.role = "text";
  e.name = std::move(text);
  e.visible = true;
  e.enabled = true;
  e.bounds = bounds;
  e.window = window.title;
  return e;
}

Failure uia_failure(const ql_winapi::WinError& e) {
  if (e.hresult == ql_winapi::kElementNotAvailable) return Failure{FailureKind::Fail, std::string(kElementGone)};
  return Failure{FailureKind::Error, e.text()};
}

std::expected<const ElementEntry*, Failure> element_entry(const ElementTable& table, std::uint32_t id) {
  if (const auto* entry = table.find(id)) return entry;
  return std::unexpected(Failure{FailureKind::Error, std::string(kUnknownElement)});
}

std::expected<ql_winapi::WindowHandle, Failure> element_window(const ElementTable& table, std::uint32_t id) {
  auto entry = element_entry(table, id);
  if (!entry) return std::unexpected(std::move(entry.error()));
  // Both entry types have a `window` member, so one generic lambda serves either.
  return std::visit([](const auto& e) { return e.window; }, **entry);
}

std::expected<Rect, Failure> element_bounds(const ElementTable& table, std::uint32_t id) {
  auto entry = element_entry(table, id);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (const auto* ocr = std::get_if<OcrEntry>(*entry)) return ocr->bounds;
  auto bounds = ql_winapi::current_bounds(std::get<UiaEntry>(**entry).element);
  if (!bounds) return std::unexpected(uia_failure(bounds.error()));
  return *bounds;
}

std::expected<std::pair<std::int32_t, std::int32_t>, Failure> element_click_point(const ElementTable& table,
                                                                                  std::uint32_t id) {
  auto entry = element_entry(table, id);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (const auto* uia = std::get_if<UiaEntry>(*entry)) {
    // Every failure here only means the element is clicked where it is.
    if (auto off = ql_winapi::current_offscreen(uia->element);
        off && *off && ql_winapi::has_pattern(uia->element, ql_winapi::Pattern::ScrollItem))
      (void)ql_winapi::scroll_into_view(uia->element);
  }
  // Read only after the scrolling, which moves the element; earlier bounds would put the click in
  // the old place.
  auto b = element_bounds(table, id);
  if (!b) return std::unexpected(std::move(b.error()));
  if (b->width <= 0 || b->height <= 0)
    return std::unexpected(Failure{FailureKind::Fail, "the element has no area on screen (hidden or scrolled away)"});
  // Halves are rounded down, so x 10 with width 5 gives 12; the sum is taken in 64 bits to avoid
  // overflow.
  return std::pair{static_cast<std::int32_t>(std::int64_t{b->x} + b->width / 2),
                   static_cast<std::int32_t>(std::int64_t{b->y} + b->height / 2)};
}

}  // namespace ql_desktop
