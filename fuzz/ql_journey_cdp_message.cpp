// Reads arbitrary bytes as one message from the browser's DevTools connection, as a text frame
// and as a binary one. Both readings agree on a valid UTF-8 text; an answer carries either a
// result or an error; and what was read, written back as the browser would send it, reads the
// same again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ql_core/utf8.h"
#include "ql_journey/browser/cdp.h"

namespace {

using ql_journey::CdpMessage;

void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "check failed: %s\n", what);
  std::abort();
}

bool same(const CdpMessage& a, const CdpMessage& b) {
  return a.kind == b.kind && a.id == b.id && a.error == b.error && a.result == b.result && a.method == b.method &&
         a.session == b.session && a.params == b.params;
}

// The message as the browser would have sent it.
std::string written(const CdpMessage& m) {
  nlohmann::json json = nlohmann::json::object();
  if (m.kind == CdpMessage::Kind::Answer) {
    json["id"] = m.id;
    if (m.error)
      json["error"] = {{"code", -32000}, {"message", *m.error}};
    else
      json["result"] = m.result;
  } else {
    json["method"] = m.method;
    if (m.session) json["sessionId"] = *m.session;
    if (!m.params.is_null()) json["params"] = m.params;
  }
  return json.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const CdpMessage as_text = ql_journey::read_cdp_message(text, false);
  const CdpMessage as_binary = ql_journey::read_cdp_message(text, true);
  const bool valid = ql_core::is_valid_utf8(text);
  if (valid) check(same(as_text, as_binary), "text and binary readings differ");

  for (const CdpMessage* m : {&as_text, &as_binary}) {
    if (valid && m == &as_binary) break;  // the same reading as the text's
    switch (m->kind) {
      case CdpMessage::Kind::Ignored:
        check(m->id == 0 && !m->error && m->result.is_null() && m->method.empty() && !m->session &&
                  m->params.is_null(),
              "an ignored message carries something");
        continue;
      case CdpMessage::Kind::Answer:
        check(!m->error || m->result.is_null(), "an answer with both a result and an error");
        check(m->method.empty() && !m->session && m->params.is_null(), "an answer with an event's parts");
        break;
      case CdpMessage::Kind::Event:
        check(m->id == 0 && !m->error && m->result.is_null(), "an event with an answer's parts");
        break;
    }
    const CdpMessage again = ql_journey::read_cdp_message(written(*m), false);
    check(same(*m, again), "the message written back reads otherwise");
  }
  return 0;
}
