#pragma once
// UTF-8 helpers for document texts: decoding and control characters.
#include <cstddef>
#include <string>
#include <string_view>

#include "ql_core/text.h"
#include "ql_core/utf8.h"

namespace de_dudu::detail {

inline constexpr char32_t kInvalid = ql_core::kInvalidUtf8;

// decode_utf8(s, pos): decodes one character at `pos` and advances; an invalid sequence gives
// kInvalid and advances one byte.
using ql_core::decode_utf8;

// U+0000..U+001F and U+007F..U+009F.
inline bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Control characters (and invalid bytes) written as \u{..} (\x.. for bytes): for showing
// document texts on a terminal.
using ql_core::escape_controls;

}  // namespace de_dudu::detail
