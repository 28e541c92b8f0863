#pragma once
// The element table: the numbers the worker hands out for found elements, and where each
// element is (its window, its bounds, the point it is clicked at).
#include <cstdint>
#include <expected>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "ql_desktop/protocol.h"
#include "ql_desktop/records.h"
#include "ql_winapi/types.h"
#include "ql_winapi/uia.h"

namespace ql_desktop {

struct WindowInfo;

struct UiaEntry {
  ql_winapi::WindowHandle window{};
  ql_winapi::UiElement element;
};
// Text found by recognition: where it was seen, kept as it was.
struct OcrEntry {
  ql_winapi::WindowHandle window{};
  Rect bounds;
};
using ElementEntry = std::variant<UiaEntry, OcrEntry>;

inline constexpr std::size_t kElementTableCap = 4096;
inline constexpr std::string_view kUnknownElement = "unknown element; find it again";
inline constexpr std::string_view kElementGone = "the element is no longer there";

// Ids count from 1 and go on across clears; 0 is never handed out. Reaching the cap clears
// the table before the next registration.
class ElementTable {
 public:
  std::uint32_t add(ElementEntry entry);
  void clear() { entries_.clear(); }
  const ElementEntry* find(std::uint32_t id) const;
  std::size_t size() const { return entries_.size(); }
  std::uint32_t next_id() const { return next_id_; }
  void set_next_id(std::uint32_t id) { next_id_ = id; }

 private:
  std::unordered_map<std::uint32_t, ElementEntry> entries_;
  std::uint32_t next_id_ = 1;
};

std::uint32_t register_uia_element(ElementTable& table, ql_winapi::WindowHandle window, ql_winapi::UiElement element);
// Enters a recognised text and answers its Element record.
Element register_ocr_match(ElementTable& table, const WindowInfo& window, std::string text, Rect bounds);

std::expected<const ElementEntry*, Failure> element_entry(const ElementTable& table, std::uint32_t id);
std::expected<ql_winapi::WindowHandle, Failure> element_window(const ElementTable& table, std::uint32_t id);
// The current bounds: an OCR entry's stored ones, a UIA element's live ones.
std::expected<Rect, Failure> element_bounds(const ElementTable& table, std::uint32_t id);
// The centre of the element on screen, scrolled into view first when it offers that.
std::expected<std::pair<std::int32_t, std::int32_t>, Failure> element_click_point(const ElementTable& table,
                                                                                  std::uint32_t id);

// A failed UI Automation call: "the element is no longer there" (fail) when the element is
// gone, else the system's text (error).
Failure uia_failure(const ql_winapi::WinError& e);

}  // namespace ql_desktop
