/*
 * Turns a chord such as "Ctrl+Shift+a" into a KeyChord, or nullopt when some part is not
 * recognised. parse_key peels off the "+"-separated prefixes, gathers their bits through
 * modifier_bit, and hands what is left to key_named. That tries the table of named keys first,
 * then function keys, then a single character. Nothing is kept between calls.
 */
#include <array>
#include <charconv>

#include "ql_core/utf8.h"
#include "ql_journey/surface.h"

namespace ql_journey {

namespace {

struct KeyDefinition {
  std::string_view name;
  std::string_view code;
  std::int32_t vk;
  // Left empty for a key that types nothing; key_named then leaves the chord's text unset.
  std::optional<std::string_view> text;
};

constexpr std::array<KeyDefinition, 19> kKeys{{
    {"Enter", "Enter", 13, "\r"},
    {"Tab", "Tab", 9, std::nullopt},  // a Tab chord types no tab character
    {"Escape", "Escape", 27, std::nullopt},
    {"Backspace", "Backspace", 8, std::nullopt},
    {"Delete", "Delete", 46, std::nullopt},
    {"ArrowLeft", "ArrowLeft", 37, std::nullopt},
    {"ArrowUp", "ArrowUp", 38, std::nullopt},
    {"ArrowRight", "ArrowRight", 39, std::nullopt},
    {"ArrowDown", "ArrowDown", 40, std::nullopt},
    {"Home", "Home", 36, std::nullopt},
    {"End", "End", 35, std::nullopt},
    {"PageUp", "PageUp", 33, std::nullopt},
    {"PageDown", "PageDown", 34, std::nullopt},
    {"Space", "Space", 32, " "},
    {" ", "Space", 32, " "},
    {"Shift", "ShiftLeft", 16, std::nullopt},
    {"Control", "ControlLeft", 17, std::nullopt},
    {"Alt", "AltLeft", 18, std::nullopt},
    {"Meta", "MetaLeft", 91, std::nullopt},
}};

// Case is ignored here for ASCII letters, while key_named matches names exactly: "CTRL+Enter"
// parses, "Ctrl+enter" does not. Each modifier has a bit of its own, so they combine with OR: ctrl
// and shift give 2 | 8 = 10.
std::optional<std::uint32_t> modifier_bit(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "alt" || lower == "option") return 1;
  if (lower == "ctrl" || lower == "control") return 2;
  if (lower == "meta" || lower == "cmd" || lower == "command") return 4;
  if (lower == "shift") return 8;
  return std::nullopt;
}

std::optional<KeyChord> key_named(std::string_view name) {
  for (const auto& k : kKeys) {
    if (k.name != name) continue;
    KeyChord c;
    c.key = name == "Space" ? " " : std::string(name);
    c.code = std::string(k.code);
    c.windows_virtual_key_code = k.vk;
    if (k.text) c.text = std::string(*k.text);
    return c;
  }
  // F1 to F12 map to 112 to 123. The bar on a leading zero refuses "F05"; "F13" fails the range,
  // then fails below as more than one character. A lone "F" is too short and becomes the letter.
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'F' && name[1] != '0') {
    int n = 0;
    auto [end, ec] = std::from_chars(name.data() + 1, name.data() + name.size(), n);
    if (ec == std::errc() && end == name.data() + name.size() && n >= 1 && n <= 12) {
      return KeyChord{std::string(name), std::string(name), std::nullopt, 111 + n, 0};
    }
  }
  std::size_t pos = 0;
  // Exactly one code point must fill the whole name, so an unknown word such as "Foo" ends here.
  if (name.empty() || ql_core::decode_utf8(name, pos) == ql_core::kInvalidUtf8 || pos != name.size()) {
    return std::nullopt;
  }
  KeyChord c{std::string(name), "", std::string(name), 0, 0};
  char ch = name[0];
  // "a" and "A" both give KeyA and 65, but key and text keep the case as written, and no shift bit
  // is added. A character that is neither ASCII letter nor digit keeps an empty code and 0.
  if (name.size() == 1 && ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'))) {
    char upper = ch >= 'a' ? static_cast<char>(ch - 'a' + 'A') : ch;
    c.code = std::string("Key") + upper;
    c.windows_virtual_key_code = upper;
  } else if (name.size() == 1 && ch >= '0' && ch <= '9') {
    c.code = std::string("Digit") + ch;
    c.windows_virtual_key_code = ch;
  }
  return c;
}

}  // namespace

std::optional<KeyChord> parse_key(std::string_view chord) {
  // Must come before the loop, which would take this "+" for a separator after an empty modifier
  // name and refuse it.
  if (chord == "+") return KeyChord{"+", "", "+", 0, 0};
  std::uint32_t modifiers = 0;
  for (;;) {
    auto plus = chord.find('+');
    if (plus == std::string_view::npos) break;
    auto bit = modifier_bit(chord.substr(0, plus));
    if (!bit) return std::nullopt;
    modifiers |= *bit;
    chord.remove_prefix(plus + 1);
  }
  auto key = key_named(chord);
  if (!key) return std::nullopt;
  key->modifiers = modifiers;
  return key;
}

}  // namespace ql_journey
