// The host guard's host rules and its decision on paused requests.
#include "ql_journey/browser/guard.h"

#include <gtest/gtest.h>

namespace {

using namespace ql_journey;
using nlohmann::json;

// Each pair is a host text and the form expected from it. Outer white space, Unicode spaces
// included, goes away, ASCII letters fold, and brackets, trailing dots and a numeric port are
// dropped. "::1" keeps its colons, as its last group is not taken for a port, and ":80a" stays
// because it is not all digits. "example.com.:8080" keeps its dot, since the dot is not at the end
// until the port is gone.
TEST(GuardTest, NormalizeHost) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" Example.COM. ", "example.com"},
      {"example.com:8443", "example.com"},
      {"[::1]:8080", "::1"},
      {"[::1", "::1"},
      {"::1", "::1"},
      {"example.com:80a", "example.com:80a"},
      {"example.com:", "example.com"},
      {"...", ""},
      {"example.com.:8080", "example.com."},
      {"\u00a0\u3000Shop.Example\u2003", "shop.example"},
      {"ÄBC.example", "Äbc.example"},  // only ASCII letters fold
      {"", ""},
  };
  // The streamed input names the failing row, and EXPECT lets the remaining rows run.
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_host(in), out) << "input: " << in;
}

TEST(GuardTest, EffectiveAllowHosts) {
  using V = std::vector<std::string>;
  // Vectors compare element by element, so order counts here as well as content. The two spellings
  // of the CDN host collapse into one entry, the empty entry vanishes, and the start URL's host
  // joins the list.
  EXPECT_EQ(effective_allow_hosts("https://Shop.Example.com/",
                                  {"cdn.example.net", " CDN.example.net ", ""}),
            (V{"cdn.example.net", "shop.example.com"}));
  EXPECT_EQ(effective_allow_hosts("https://example.com", {}), V{"example.com"});
  // Without a scheme the text is no absolute URL, so it contributes no host and the list stays
  // empty.
  EXPECT_EQ(effective_allow_hosts("example.com", {}), V{});
  // The start host b.test is already an entry once port 81 is dropped, so it appears only once.
  EXPECT_EQ(effective_allow_hosts("http://b.test:81/", {"*.Z.test", "a.test", "b.test"}),
            (V{"*.z.test", "a.test", "b.test"}));
  EXPECT_EQ(effective_allow_hosts("https://bücher.example/", {}), V{"xn--bcher-kva.example"});
  EXPECT_EQ(effective_allow_hosts("http://[::1]:9/", {}), V{"::1"});

  // Entries take the form of the hosts they are compared with; what is no host stays as written.
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"bücher.test", "xn--bcher-kva.test"},
      {"*.Bücher.TEST.", "*.xn--bcher-kva.test"},
      {"bücher.test\u3002", "xn--bcher-kva.test"},  // a full stop only IDNA turns into a dot
      {"0:0:0:0:0:0:0:1", "::1"},
      {"[0:0::1]", "::1"},
      {"::FFFF:127.0.0.1", "::ffff:7f00:1"},
      {"0x7f.1", "127.0.0.1"},
      {"https://a.test/", "https://a.test/"},
      {"a b.test", "a b.test"},
  };
  // An empty start URL adds no host, which leaves the converted entry alone in the result.
  for (const auto& [entry, form] : entries)
    EXPECT_EQ(effective_allow_hosts("", {entry}), V{form}) << "entry: " << entry;
  // The entries are written in Unicode and in long IPv6 form, so these URLs match only if both
  // sides are brought to the same form.
  for (const auto& url : {"https://bücher.test/", "https://www.BÜCHER.test/x", "http://[::1]:8/"})
    EXPECT_TRUE(host_allowed(effective_allow_hosts("", {"bücher.test", "*.bücher.test",
                                                        "0:0:0:0:0:0:0:1"}),
                             url))
        << url;
}

// The gate looks names up in two queues by the entry that admitted them.
TEST(GuardTest, AdmittingEntry) {
  const std::vector<std::string> list = {"*.a.test", "*.test", "b.a.test"};
  // All three entries cover b.a.test, and the exact one wins although it stands last in the list.
  EXPECT_EQ(admitting_entry(list, "http://b.a.test/"), "b.a.test");  // its own entry first
  EXPECT_EQ(admitting_entry(list, "wss://c.a.test:9/"), "*.a.test");
  EXPECT_EQ(admitting_entry(list, "http://x.test/"), "*.test");
  // A wildcard needs a label in front of its suffix, so "*.test" does not admit the bare name
  // "test".
  EXPECT_EQ(admitting_entry(list, "http://test/"), std::nullopt);
  // No entry admits a data URL, though host_allowed accepts one: nullopt here is not the same as a
  // refusal.
  EXPECT_EQ(admitting_entry(list, "data:text/plain,x"), std::nullopt);
  EXPECT_EQ(admitting_entry(list, "ftp://b.a.test/"), std::nullopt);
}

TEST(GuardTest, HostAllowed) {
  struct Case {
    std::vector<std::string> list;
    std::string url;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {{"*.example.com"}, "https://shop.example.com/x", true},
      {{"*.example.com"}, "https://a.b.example.com/x", true},
      {{"*.example.com"}, "https://example.com/", false},
      {{"*.example.com"}, "https://wwwexample.com/", false},
      {{"*.example.com"}, "https://badexample.com/", false},
      {{"example.com"}, "wss://example.com:8443/socket", true},
      {{"example.com"}, "http://example.com:8080/", true},
      {{"example.com"}, "HTTP://EXAMPLE.com./", true},
      {{"example.com"}, "http://user:pw@example.com/", true},
      {{"example.com"}, "http://example.com@evil.test/", false},
      {{"example.com"}, "http://evil.test\\@example.com/", false},
      {{"example.com"}, "ftp://example.com/", false},
      {{"example.com"}, "file:///C:/x.html", false},
      {{"example.com"}, "about:blank", true},
      {{"example.com"}, "data:text/plain,hi", true},
      {{"example.com"}, "blob:https://other.example/1", true},
      {{"example.com"}, "javascript:void(0)", true},
      {{"example.com"}, "chrome-error://chromewebdata/", true},
      {{"example.com"}, "chrome://settings/", false},
      {{"example.com"}, "", false},
      {{"example.com"}, "not a url", false},
      {{"example.com"}, "http:///nohost", false},
      {{"example.com"}, "http://example.com:99999/", false},
      {{}, "http://example.com/", false},
      {{}, "about:blank", true},
      {{"127.0.0.1"}, "http://0x7f.1/", true},
      {{"::1"}, "http://[0:0::1]:8080/", true},
      {{"*.example.com"}, "*.example.com", false},
      {{"xn--bcher-kva.example"}, "https://BÜCHER.example/", true},
      {{"a.test"}, "http://a%2Etest/", true},
      {{"a.test"}, "http://a.test../", true},  // an empty last label is no number
      // The browser connects to an all-ASCII name as written, an "xn--" label that is no
      // Punycode too: the guard reads the same name.
      {{"a.b.c.xn--pokxncvks"}, "http://a.b.c.XN--pokxncvks/", true},
      {{"10.0.0.xn--pokxncvks"}, "http://10.0.0.xN--pokxncvks/", true},
      {{"xn--"}, "http://xn--/", true},
      // It escapes an asterisk; the name stays under its pattern.
      {{"*.example.com"}, "http://*.example.com/", true},
      {{"*.example.com"}, "http://%2A.example.com/", true},
      {{"xn--ls8h.test"}, "http://XN--LS8H.test/", true},
      {{"xn--bcher-kva.example"}, "http://xn--bcher-kva.example/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(host_allowed(c.list, c.url), c.allowed) << "url: " << c.url;
}

TEST(GuardTest, HostOrText) {
  EXPECT_EQ(host_or_text("https://Shop.Example.com:8443/a"), "shop.example.com");
  // The brackets stay here, unlike in the allow list, where the same address is "::1".
  EXPECT_EQ(host_or_text("http://[::1]:8080/"), "[::1]");
  EXPECT_EQ(host_or_text("not a url"), "not a url");
  EXPECT_EQ(host_or_text("data:text/plain,x"), "data:text/plain,x");
  // A file URL names a host only after "file://", and a drive letter there is no host.
  EXPECT_EQ(host_or_text("file:///C:/x.html"), "file:///C:/x.html");
  EXPECT_EQ(host_or_text("file://C:/x.html"), "file://C:/x.html");
  EXPECT_EQ(host_or_text("file:/share/x.html"), "file:/share/x.html");
  // URL parsing turns the host "localhost" of a file URL into an empty one, so the whole text
  // comes back.
  EXPECT_EQ(host_or_text("file://localhost/x.html"), "file://localhost/x.html");
  EXPECT_EQ(host_or_text("file://Server/share/x.html"), "server");
  // Port 81 shows only in the full URL in parentheses, not in the host named first.
  EXPECT_EQ(navigation_refused_message("http://evil.test:81/p?q"),
            "host guard: navigation to evil.test is outside allowHosts (http://evil.test:81/p?q)");
}

json paused(const std::string& url, const std::string& type, std::optional<std::string> frame) {
  // nlohmann reads a braced list of string-keyed pairs as an object, so the inner double braces
  // make "request" an object with one "url" key.
  json p = {{"requestId", "interception-1"}, {"request", {{"url", url}}}, {"resourceType", type}};
  if (frame) p["frameId"] = *frame;
  return p;
}

TEST(GuardTest, PausedRequestsAreDecided) {
  const std::vector<std::string> allow = {"a.test"};
  auto run = RunControl::create(ql_core::Duration{60, 0});
  CdpConnection none;
  // Every call shares the same run, so refused hosts and the end reason build up from one
  // expectation to the next, and their order matters. "MAIN" is the frame whose Document requests
  // count as navigation.
  auto decide = [&](json params) {
    return guard_paused_request(CdpEvent{"Fetch.requestPaused", "S", std::move(params)}, "MAIN",
                                allow, *run, none);
  };
  EXPECT_TRUE(decide(paused("http://a.test/", "Document", "MAIN")));
  // Ten refusals of one host must leave a single img.test in the list checked below.
  for (int i = 0; i < 10; ++i)
    EXPECT_FALSE(decide(paused("http://img.test/x.png", "Image", "MAIN")));
  // A Document in another frame is refused like a subresource: its host is recorded and the run
  // goes on.
  EXPECT_FALSE(decide(paused("http://frame.test/", "Document", "CHILD")));
  EXPECT_FALSE(decide(json::object()));  // no URL: refused, recorded under the empty text
  EXPECT_FALSE(run->end_reason());
  // Hosts are listed once each, in the order of their first refusal.
  EXPECT_EQ(run->blocked_hosts(), (std::vector<std::string>{"img.test", "frame.test", ""}));

  // The same refusal in the main frame ends the run with an error.
  EXPECT_FALSE(decide(paused("http://evil.test:81/x", "Document", "MAIN")));
  auto reason = run->end_reason();
  // ASSERT leaves the test here if there is no reason, so the dereferences below never touch an
  // empty optional.
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->message,
            "host guard: navigation to evil.test is outside allowHosts (http://evil.test:81/x)");
  EXPECT_EQ(reason->result, ql_core::RunResult::Error);
  EXPECT_FALSE(reason->stop);
  EXPECT_EQ(run->blocked_hosts().size(), 3u);  // the refused navigation is not listed

  // A later refused navigation leaves the first reason in place.
  EXPECT_FALSE(decide(paused("http://other.test/", "Document", "MAIN")));
  EXPECT_EQ(run->end_reason()->message, reason->message);
}

}  // namespace
