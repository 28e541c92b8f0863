/*
 * Converts a domain name to its ASCII form with ICU's UTS #46 processing, and gives nullopt when
 * ICU fails or reports an error outside the tolerated set. The ICU handle is opened on the first
 * call and shared by later ones; if opening fails, every later call gives nullopt too.
 */
#include "browser/idna.h"

#include <cstdint>

#include <unicode/uidna.h>

namespace ql_journey {

std::optional<std::string> uts46_to_ascii(const std::string& domain) {
  static UIDNA* idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    return uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII,
                           &err);
  }();
  if (!idna) return std::nullopt;
  // Room for growth through Punycode: a 10-byte name gets 104 bytes. A longer result makes ICU
  // report an overflow, which ends in nullopt.
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                     out.data(), static_cast<int32_t>(out.size()), &info, &err);
  if (U_FAILURE(err)) return std::nullopt;
  // Hyphen placement and DNS lengths are not checked by browsers.
  constexpr std::uint32_t lenient = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                    UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // Faults in the name are reported here, apart from err. A leading hyphen alone passes; a
  // disallowed character does not.
  if ((info.errors & ~lenient) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace ql_journey
