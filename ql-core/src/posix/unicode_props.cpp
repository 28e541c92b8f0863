/*
 * Answers questions about single code points from ICU's property data, and changes the case of
 * text. The predicates keep no state and cast their char32_t to ICU's signed UChar32. Of the two
 * case functions, one lowers a whole UTF-8 string through UTF-16 and back, the other folds one
 * code point into at most three.
 */
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "unicode_props.h"

namespace ql_core::detail {

bool is_zero_width(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  const auto category = u_charType(cp);
  return category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_FORMAT_CHAR ||
         u_hasBinaryProperty(cp, UCHAR_GRAPHEME_EXTEND);
}

bool is_wide(char32_t c) {
  const auto width = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_EAST_ASIAN_WIDTH);
  return width == U_EA_WIDE || width == U_EA_FULLWIDTH;
}

bool is_unprintable(char32_t cp) {
  // U+0020 is itself a space separator, so it must leave before the switch; other spaces such as
  // U+00A0 are reported as unprintable.
  if (cp == U' ') return false;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return false;
  }
}

bool is_grapheme_extend(char32_t cp) {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND);
}

bool is_white_space(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)); }

bool is_alphabetic(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC); }

bool is_number(char32_t cp) {
  const auto type = u_charType(static_cast<UChar32>(cp));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string lower_case(std::string_view utf8) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::size_t case_fold(char32_t c, char32_t (&out)[3]) {
  out[0] = c;
  // Surrogates and values past U+10FFFF come back unchanged as one code point, because
  // U16_APPEND_UNSAFE does no checking.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 1;
  UChar src[2];
  std::int32_t n = 0;
  U16_APPEND_UNSAFE(src, n, static_cast<UChar32>(c));
  UChar folded[8];
  UErrorCode error = U_ZERO_ERROR;
  const std::int32_t len = u_strFoldCase(folded, 8, src, n, U_FOLD_CASE_DEFAULT, &error);
  if (U_FAILURE(error)) return 1;
  std::size_t count = 0;
  // Full folding can lengthen the text: U+00DF becomes ss, so count is 2.
  for (std::int32_t i = 0; i < len && count < 3;) {
    UChar32 cp;
    U16_NEXT_UNSAFE(folded, i, cp);
    out[count++] = static_cast<char32_t>(cp);
  }
  return count;
}

}  // namespace ql_core::detail
