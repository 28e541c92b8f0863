// The spec file check end to end: (path, document) -> sorted diagnostics, or the object.
#include "de_dudu/check.h"

#include "check_cases.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <string>
#include <vector>

namespace de_dudu {
namespace {

using check_cases::Case;
using check_cases::diagnostics_of;
using check_cases::run;
using check_cases::show;
using check_cases::Want;

// A valid browser journey; `spec_lines` are added to its [spec] table and `meta_lines`
// replace its metadata.
std::string journey(std::string_view spec_lines = "", std::string_view meta_lines = "name = \"checkout\"\nowner = \"web-team\"\n",
                    std::string_view target = "browser = { startUrl = \"https://shop.example.com/\" }\n",
                    std::string_view selector = "selector = {}\n") {
  std::string doc = "apiVersion = \"v1alpha1\"\nkind = \"Journey\"\n[metadata]\n";
  doc += meta_lines;
  doc += "[spec]\ninterval = \"5m\"\ntimeout = \"30s\"\nscript = \"print(1)\"\n";
  doc += selector;
  doc += target;
  doc += spec_lines;
  return doc;
}

// A path that passes the path rule and lies in the directory for a Journey, so cases using it only
// meet faults of the document itself.
const std::string J = "journeys/checkout.toml";

TEST(CheckSpecFile, PathRule) {
  EXPECT_TRUE(is_valid_spec_path("x.toml"));
  // The two escaped bytes are one UTF-8 letter. Letters beyond ASCII and a space inside a name are
  // both allowed, while the list below refuses a space after the extension.
  EXPECT_TRUE(is_valid_spec_path("journeys/web/caf\xc3\xa9 shop.toml"));
  EXPECT_TRUE(is_valid_spec_path("A:/B.toml"));
  // Covers hidden names, dot segments, empty segments, a leading slash, backslashes, the case of
  // the extension, control characters and bytes that are not UTF-8. The U+0085 entry is split into
  // two literals because a hex escape takes every hex digit that follows, so the b of b.toml would
  // otherwise be read as part of it.
  for (std::string bad : {".toml", "a/.hidden.toml", "./a.toml", "a/../b.toml", "a//b.toml", "/a.toml", "a\\b.toml",
                          "a.TOML", "a.toml ", "a\tb.toml", "a\xc2\x85" "b.toml", "a\x7f.toml", "toml", "a\xff.toml"})
    EXPECT_FALSE(is_valid_spec_path(bad)) << bad;
  // 1019 letters plus the 5 bytes of ".toml" make 1024 bytes, the longest path accepted. One more
  // letter in front gives 1025 and is refused.
  std::string longest = std::string(1019, 'a') + ".toml";
  EXPECT_TRUE(is_valid_spec_path(longest));
  EXPECT_FALSE(is_valid_spec_path("a" + longest));
}

TEST(CheckSpecFile, StopsAtPathTextAndObject) {
  // A wanted entry is code, message, key path and line. The path is judged first, so "= = =" adds
  // no syntax finding after a bad path. Empty text is valid TOML and therefore gets as far as the
  // missing apiVersion. The oversized text is one long comment, legal TOML but for its 1048577
  // bytes, one over 1 MiB. Syntax faults found while reading carry a line; the size fault has
  // none.
  run({
      {"bad path even when the text is not TOML", "journeys/../x.toml", "= = =",
       {{"spec.invalid_path", "invalid spec path \"journeys/../x.toml\"", {}, {}}}},
      {"control characters of a path are quoted", "a\tb.toml", "",
       {{"spec.invalid_path", "invalid spec path \"a\\tb.toml\"", {}, {}}}},
      {"empty text", J, "", {{"spec.schema", "missing apiVersion", {}, {}}}},
      {"syntax error on line 3", J, "a = 1\nb = 2\nc = = 3\n",
       {{"spec.syntax", "Error while parsing value: could not determine value type", {}, 3}}},
      {"syntax error at the first byte", J, "=\n", {{"spec.syntax", "Error while parsing root table: expected keys, tables, whitespace or comments, saw '='", {}, 1}}},
      {"CR LF line ends count once", J, "a = 1\r\nb = 2\r\nc = = 3\r\n",
       {{"spec.syntax", "Error while parsing value: could not determine value type", {}, 3}}},
      {"too large", J, std::string(1048577, '#'),
       {{"spec.syntax", "file is 1048577 bytes, the limit is 1048576", {}, {}}}},
      {"date-time", J, "x = 1979-05-27\n",
       {{"spec.syntax", "datetime 1979-05-27 is not supported; quote it as a string", {}, 1}}},
      {"nan", J, "x = nan\n", {{"spec.syntax", "nan and inf are not allowed", {}, 1}}},
      {"-inf", J, "x = -inf\n", {{"spec.syntax", "nan and inf are not allowed", {}, 1}}},
  });
}

TEST(CheckSpecFile, HeaderFaultsInOrder) {
  // Complete metadata, so the cases that append it get past the metadata step and reach the fault
  // in the spec body.
  const std::string meta = "[metadata]\nname = \"a\"\nowner = \"b\"\n";
  // One header fault ends the check, so each case wants a single finding. The order is unknown
  // top-level keys, apiVersion, kind, metadata, then the body. The first case has two unknown keys
  // and no version, yet only "alpha" is reported, as it sorts before "zeta". A value of the wrong
  // type counts as missing. An absent [spec] is reported as the first field its kind lacks:
  // interval for a Journey, precedence for a Layer.
  run({
      {"extra key before missing version", J, "kind = \"Journey\"\nzeta = 1\nalpha = 2\n",
       {{"spec.schema", "unknown top-level key \"alpha\"", {}, {}}}},
      {"version of another kind", J, "apiVersion = 1\n", {{"spec.schema", "missing apiVersion", {}, {}}}},
      {"other version", J, "apiVersion = \"v1beta1\"\n",
       {{"spec.schema", "unsupported apiVersion \"v1beta1\", expected \"v1alpha1\"", {}, {}}}},
      {"missing kind", J, "apiVersion = \"v1alpha1\"\n", {{"spec.schema", "missing kind", {}, {}}}},
      {"kind not a text", J, "apiVersion = \"v1alpha1\"\nkind = 3\n", {{"spec.schema", "missing kind", {}, {}}}},
      {"kind with a trailing space", J, "apiVersion = \"v1alpha1\"\nkind = \"Journey \"\n",
       {{"spec.schema", "unknown SpecKind \"Journey \"", {}, {}}}},
      {"kind in lower case", J, "apiVersion = \"v1alpha1\"\nkind = \"journey\"\n",
       {{"spec.schema", "unknown SpecKind \"journey\"", {}, {}}}},
      {"missing metadata", J, "apiVersion = \"v1alpha1\"\nkind = \"Journey\"\n",
       {{"spec.schema", "missing [metadata]", {}, {}}}},
      {"no spec table", J, "apiVersion = \"v1alpha1\"\nkind = \"Journey\"\n" + meta,
       {{"spec.schema", "spec: missing field `interval`", {}, {}}}},
      {"a Layer without a spec table", "layers/a.toml",
       "apiVersion = \"v1alpha1\"\nkind = \"Layer\"\n" + meta,
       {{"spec.schema", "spec: missing or non-integer precedence", {}, {}}}},
      {"metadata faults come before the kind's body", "layers/a.toml",
       "apiVersion = \"v1alpha1\"\nkind = \"Layer\"\n[metadata]\nname = \"a\"\n",
       {{"spec.schema", "metadata: missing field `owner`", {}, {}}}},
  });
}

TEST(CheckSpecFile, MetadataFaults) {
  // The text goes in before any table header, so a case can pass either a [metadata] table or a
  // top-level line such as "metadata = 7". The empty [spec] that follows lacks interval, so each
  // case also shows that metadata faults are reported ahead of spec faults.
  auto doc = [](std::string meta) {
    return "apiVersion = \"v1alpha1\"\nkind = \"Journey\"\n" + meta + "\n[spec]\n";
  };
  // Metadata may also be written as an array whose elements stand for its four fields in order.
  // One element is too short and reports length 1; five are too many and report length 5. With
  // both required fields absent, name is the one reported.
  run({
      {"name only", J, doc("[metadata]\nname = \"a\""), {{"spec.schema", "metadata: missing field `owner`", {}, {}}}},
      {"neither", J, doc("[metadata]"), {{"spec.schema", "metadata: missing field `name`", {}, {}}}},
      {"extra key", J, doc("[metadata]\nname = \"a\"\nowner = \"b\"\nteam = \"c\""),
       {{"spec.schema",
         "metadata: unknown field `team`, expected one of `name`, `owner`, `description`, `labels`", {}, {}}}},
      {"label of another type", J, doc("[metadata]\nname = \"a\"\nowner = \"b\"\nlabels = { x = 1 }"),
       {{"spec.schema", "metadata: invalid type: integer `1`, expected a string", {}, {}}}},
      {"labels not a table", J, doc("[metadata]\nname = \"a\"\nowner = \"b\"\nlabels = [1]"),
       {{"spec.schema", "metadata: invalid type: sequence, expected a map", {}, {}}}},
      {"metadata of another type", J, doc("metadata = 7"),
       {{"spec.schema", "metadata: invalid type: integer `7`, expected struct Metadata", {}, {}}}},
      {"array too short", J, doc("metadata = [\"a\"]"),
       {{"spec.schema", "metadata: invalid length 1, expected struct Metadata with 4 elements", {}, {}}}},
      {"array too long", J, doc("metadata = [\"a\", \"b\", \"c\", {}, 5]"),
       {{"spec.schema", "metadata: invalid length 5, expected fewer elements in array", {}, {}}}},
  });
}

TEST(CheckSpecFile, JourneyBodyFaults) {
  auto body = [](std::string spec) {
    return "apiVersion = \"v1alpha1\"\nkind = \"Journey\"\n[metadata]\nname = \"a\"\nowner = \"b\"\n[spec]\n" + spec;
  };
  // Body faults have neither key path nor line: the place is part of the message, after "spec: ",
  // as in "spec: browser.viewport.width: ...".
  auto schema = [](std::string m) { return std::vector<Want>{{"spec.schema", "spec: " + m, {}, {}}}; };
  // Leaves out selector on purpose. The first case uses it as it stands to show the field is
  // required; cases aimed at another fault add their own selector.
  const std::string base = "interval = \"5m\"\ntimeout = \"30s\"\nscript = \"x\"\n";
  // The first fault ends the check here too. Unknown keys go by byte value, so "Alpha" comes
  // before "zeta" because capitals sort below small letters. Viewport sizes must fit 32 unsigned
  // bits: 4294967296 is 2^32, one past the largest, and -1 is below the range. Array positions in
  // messages count from 0, so the 7 in ["a", 7] is allowHosts[1]. A browser given as an array has
  // room for three elements, and the fourth is refused.
  run({
      {"selector is required", J, body(base), schema("missing field `selector`")},
      {"interval first", J, body("timeout = \"1s\"\nselector = {}\n"), schema("missing field `interval`")},
      {"unknown keys in byte order", J, body(base + "selector = {}\nzeta = 1\nAlpha = 2\n"),
       schema("Alpha: unknown field `Alpha`, expected one of `interval`, `timeout`, `selector`, `browser`, "
              "`desktop`, `secrets`, `script`, `evidence`")},
      {"spec not a table", J,
       "apiVersion = \"v1alpha1\"\nkind = \"Journey\"\nspec = 60\n[metadata]\nname = \"a\"\nowner = \"b\"\n",
       schema("invalid type: integer `60`, expected struct Journey")},
      {"text field", J, body(base + "selector = {}\nevidence = \"yes\"\n"),
       schema("evidence: invalid type: string \"yes\", expected a boolean")},
      {"secret given as a text", J, body(base + "selector = {}\nsecrets = { api = \"key\" }\n"),
       schema("secrets.api: invalid type: string \"key\", expected struct SecretRef")},
      {"secrets not a table", J, body(base + "selector = {}\nsecrets = 1.5\n"),
       schema("secrets: invalid type: floating point `1.5`, expected a map")},
      {"viewport without height", J,
       body(base + "selector = {}\nbrowser = { startUrl = \"http://x\", viewport = { width = 1 } }\n"),
       schema("browser.viewport: missing field `height`")},
      {"viewport width -1", J,
       body(base + "selector = {}\nbrowser = { startUrl = \"http://x\", viewport = { width = -1, height = 1 } }\n"),
       schema("browser.viewport.width: invalid value: integer `-1`, expected u32")},
      {"viewport width 2^32", J,
       body(base + "selector = {}\nbrowser = { startUrl = \"http://x\", viewport = { width = 4294967296, height = 1 } }\n"),
       schema("browser.viewport.width: invalid value: integer `4294967296`, expected u32")},
      {"viewport width as a float", J,
       body(base + "selector = {}\nbrowser = { startUrl = \"http://x\", viewport = { width = 1280.5, height = 1 } }\n"),
       schema("browser.viewport.width: invalid type: floating point `1280.5`, expected u32")},
      {"viewport as a short array", J,
       body(base + "selector = {}\nbrowser = { startUrl = \"http://x\", viewport = [1] }\n"),
       schema("browser.viewport: invalid length 1, expected struct Viewport with 2 elements")},
      {"unknown viewport key", J,
       body(base + "selector = {}\nbrowser = { startUrl = \"http://x\", viewport = { w = 1 } }\n"),
       schema("browser.viewport.w: unknown field `w`, expected `width` or `height`")},
      {"unknown desktop key", J, body(base + "selector = {}\ndesktop = { name = \"x\" }\n"),
       schema("desktop.name: unknown field `name`, expected `app`")},
      {"allowHosts element", J,
       body(base + "selector = {}\nbrowser = { startUrl = \"http://x\", allowHosts = [\"a\", 7] }\n"),
       schema("browser.allowHosts[1]: invalid type: integer `7`, expected a string")},
      {"browser with too many elements", J, body(base + "selector = {}\nbrowser = [\"http://x\", [], [1, 2], 4]\n"),
       schema("browser: invalid length 4, expected fewer elements in array")},
      {"selector not a table", J, body(base + "selector = \"a\"\n"), schema("selector: selector must be a table")},
  });
}

TEST(CheckSpecFile, SelectorFaults) {
  // Passes an empty selector argument so that journey() does not write "selector = {}". TOML
  // forbids defining one table twice, so with that line present the [spec.selector] header would
  // be a syntax error and no selector rule would be reached.
  auto sel = [](std::string selector) { return journey("", "name = \"a\"\nowner = \"b\"\n",
                   "browser = { startUrl = \"https://a\" }\n", "") + "[spec.selector]\n" + selector; };
  auto schema = [](std::string m) { return std::vector<Want>{{"spec.schema", "spec: selector: " + m, {}, {}}}; };
  // Selector keys are taken in byte order: "aa", then matchExpressions, then matchLabels. Within
  // an expression the order is unknown fields, a missing key, a missing operator, the type of
  // values, the operator's name, the values it needs, and last the form of the key. That is why
  // key "A" with operator "Near" reports the operator, and key "A" with glob "[a" reports the
  // glob. Integers are accepted as values, so [1, 2] for Lt fails on the count, while 1.5 fails on
  // its type.
  run({
      {"unknown key sorts first", J, sel("aa = 1\nmatchLabels = 2\n"), schema("unknown selector field \"aa\"")},
      {"expressions before labels", J, sel("matchExpressions = 1\nmatchLabels = 2\n"),
       schema("matchExpressions must be an array")},
      {"labels not a table", J, sel("matchLabels = 2\n"), schema("matchLabels must be a table")},
      {"bad label key", J, sel("matchLabels = { Os = \"x\" }\n"), schema("invalid label key \"Os\"")},
      {"label value not text", J, sel("matchLabels = { os = 1 }\n"), schema("matchLabels.os must be a string")},
      {"expression not a table", J, sel("matchExpressions = [1]\n"), schema("expression must be a table")},
      {"unknown field before missing key", J, sel("matchExpressions = [{ op = 1 }]\n"),
       schema("unknown expression field \"op\"")},
      {"missing key", J, sel("matchExpressions = [{ operator = \"In\" }]\n"), schema("expression needs key")},
      {"missing operator", J, sel("matchExpressions = [{ key = \"a\" }]\n"), schema("expression needs operator")},
      {"values not an array", J, sel("matchExpressions = [{ key = \"a\", operator = \"In\", values = \"x\" }]\n"),
       schema("values must be an array")},
      {"float value", J, sel("matchExpressions = [{ key = \"a\", operator = \"Gt\", values = [1.5] }]\n"),
       schema("values must be strings")},
      {"operator case", J, sel("matchExpressions = [{ key = \"a\", operator = \"in\", values = [\"x\"] }]\n"),
       schema("unknown operator \"in\"")},
      {"bad key and bad operator report the operator", J,
       sel("matchExpressions = [{ key = \"A\", operator = \"Near\" }]\n"), schema("unknown operator \"Near\"")},
      {"In without values", J, sel("matchExpressions = [{ key = \"a\", operator = \"In\" }]\n"),
       schema("operator In needs at least one value")},
      {"Exists with a value", J, sel("matchExpressions = [{ key = \"a\", operator = \"Exists\", values = [\"x\"] }]\n"),
       schema("operator Exists takes no values")},
      {"Gt with a plus sign", J, sel("matchExpressions = [{ key = \"a\", operator = \"Gt\", values = [\"+1\"] }]\n"),
       schema("operator Gt needs exactly one integer value")},
      {"Lt with two values", J, sel("matchExpressions = [{ key = \"a\", operator = \"Lt\", values = [1, 2] }]\n"),
       schema("operator Lt needs exactly one integer value")},
      {"glob before key", J, sel("matchExpressions = [{ key = \"A\", operator = \"Glob\", values = [\"[a\"] }]\n"),
       schema("glob \"[a\": unterminated [")},
      {"reversed range", J, sel("matchExpressions = [{ key = \"a\", operator = \"NotGlob\", values = [\"[z-a]\"] }]\n"),
       schema("glob \"[z-a]\": reversed range z-a")},
      {"bad expression key", J, sel("matchExpressions = [{ key = \"-a\", operator = \"Exists\" }]\n"),
       schema("invalid label key \"-a\"")},
      {"good selector", J,
       sel("matchLabels = { os = \"\" }\nmatchExpressions = [{ key = \"n\", operator = \"Gt\", values = [-0] }, "
           "{ key = \"a/b.c_d-e\", operator = \"DoesNotExist\", values = [] }]\n"),
       {}},
  });
}

TEST(CheckSpecFile, CommonRules) {
  // Once a document has parsed into an object, its rule faults are collected together instead of
  // ending at the first. The wanted lists are in message order by bytes, so "invalid Journey"
  // precedes "invalid label" (J sorts below l). The directory match heeds case, as "Journeys/"
  // fails. A label value is measured in characters: 256 two-byte letters pass although they take
  // 512 bytes, and 257 plain ones fail.
  run({
      {"journey under layers, bad name, long timeout: sorted by message", "layers/checkout.toml",
       [] {
         std::string doc = journey("", "name = \"Checkout\"\nowner = \"web\"\n");
         // Swaps the only "30s" in the document, the timeout, for a value over the 60s limit. This
         // adds a third fault whose message sorts last.
         doc.replace(doc.find("30s"), 3, "90s");
         return doc;
       }(),
       {{"spec.wrong_directory", "a Journey must live under journeys/", {}, {}},
        {"spec.invalid_name", "invalid Journey name \"Checkout\"", "metadata.name", {}},
        {"journey.timeout", "timeout is at most 60s", "spec.timeout", {}}}},
      {"five findings", "Journeys/x.toml",
       journey("", "name = \"-web\"\nowner = \"Platform\"\nlabels = { \"A\" = \"x\", b = \"line\\nfeed\", c = \"ok\" }\n"),
       {{"spec.wrong_directory", "a Journey must live under journeys/", {}, {}},
        {"spec.invalid_name", "invalid Journey name \"-web\"", "metadata.name", {}},
        {"spec.invalid_label", "invalid label \"A\"", "metadata.labels", {}},
        {"spec.invalid_label", "invalid label \"b\"", "metadata.labels", {}},
        {"spec.invalid_owner", "owner \"Platform\" is not a team slug", "metadata.owner", {}}}},
      {"deeper folders are fine, trailing dash slug is fine", "journeys/web/a.toml",
       journey("", "name = \"web-1.prod\"\nowner = \"team-\"\n"), {}},
      {"name of 254 bytes", J, journey("", "name = \"a" + std::string(253, 'b') + "\"\nowner = \"o\"\n"),
       {{"spec.invalid_name", "invalid Journey name \"a" + std::string(253, 'b') + "\"", "metadata.name", {}}}},
      {"label value of 257 characters", J,
       journey("", "name = \"a\"\nowner = \"o\"\nlabels = { k = \"" + std::string(257, 'x') + "\", ok = \"" +
                       [] { std::string s; for (int i = 0; i < 256; ++i) s += "\xc3\xa9"; return s; }() + "\" }\n"),
       {{"spec.invalid_label", "invalid label \"k\"", "metadata.labels", {}}}},
  });
  // The name rule depends on the kind. A Secret takes capitals and underscores and is accepted
  // here at 1000 characters; a Journey refuses both and stops at 253 bytes. An empty name fails
  // even for a Secret.
  EXPECT_TRUE(check_name(SpecKind::Secret, "API_KEY_2"));
  EXPECT_FALSE(check_name(SpecKind::Journey, "API_KEY_2"));
  EXPECT_FALSE(check_name(SpecKind::Secret, ""));
  EXPECT_TRUE(check_name(SpecKind::Secret, std::string(1000, 'A')));
  EXPECT_TRUE(check_name(SpecKind::Journey, std::string(253, 'a')));
  // A Journey name may have dots inside, as in "web-1.prod" above, but may not end with one.
  EXPECT_FALSE(check_name(SpecKind::Journey, "web."));
  // A team slug has at most 63 characters. It may not begin with a dash, though "team-" with a
  // trailing one is accepted above.
  EXPECT_FALSE(is_team_slug(std::string(64, 'a')));
  EXPECT_TRUE(is_team_slug(std::string(63, 'a')));
  EXPECT_FALSE(is_team_slug("-team"));
  // Policy kinds live two folders deep, and the directory is given with its trailing slash.
  EXPECT_EQ(kind_directory(SpecKind::RolloutPolicy), "policies/rollout/");
  EXPECT_EQ(kind_directory(SpecKind::ApprovalPolicy), "policies/approval/");
}

TEST(CheckSpecFile, JourneyRules) {
  const std::string desktop = "desktop = { app = \"Notepad\" }\n";
  const std::string browser = "browser = { startUrl = \"https://a\" }\n";
  // Builds a Journey whose fields are all valid except for what the case passes in. The extra text
  // must stay last, because it may open [spec.secrets] and any spec key after that header would
  // fall into the secrets table.
  auto with = [&](std::string interval, std::string timeout, std::string target, std::string extra = "") {
    return "apiVersion = \"v1alpha1\"\nkind = \"Journey\"\n[metadata]\nname = \"a\"\nowner = \"b\"\n[spec]\n"
           "interval = \"" + interval + "\"\ntimeout = \"" + timeout + "\"\nselector = {}\nscript = \"x\"\n" +
           target + extra;
  };
  // The upper limit compares whole seconds, so 60s500ms counts as 60 and passes while 61s fails.
  // The test for zero does not round: 1ms and 0.5s are both accepted. 36501d is one day more than
  // 100 times 365. Unparsable durations come out in message order, "2x" before "5 m", although
  // interval stands first in the document. With both targets present only the target fault is
  // reported, not the blank app. A bad secret key and a bad secretRef in one entry give two
  // findings with the same key path.
  run({
      {"5m and 60s pass", J, with("5m", "60s", browser), {}},
      {"1m passes", J, with("5m", "1m", desktop), {}},
      {"whole seconds only", J, with("5m", "60s500ms", desktop), {}},
      {"61s", J, with("5m", "61s", desktop), {{"journey.timeout", "timeout is at most 60s", "spec.timeout", {}}}},
      {"zero", J, with("0s", "0", desktop),
       {{"journey.interval", "interval must be greater than 0", "spec.interval", {}},
        {"journey.timeout", "timeout must be greater than 0", "spec.timeout", {}}}},
      {"little but more than 0", J, with("1ms", "0.5s", desktop), {}},
      {"unparsable durations", J, with("5 m", "2x", desktop),
       {{"spec.invalid_duration", "invalid duration \"2x\"", "spec.timeout", {}},
        {"spec.invalid_duration", "invalid duration \"5 m\"", "spec.interval", {}}}},
      {"a duration past a hundred years", J, with("36501d", "1s", desktop),
       {{"spec.invalid_duration", "invalid duration \"36501d\"", "spec.interval", {}}}},
      {"both targets", J, with("5m", "1s", browser + "desktop = { app = \" \" }\n"),
       {{"journey.target", "a journey has either browser or desktop", "spec", {}}}},
      {"no target", J, with("5m", "1s", ""), {{"journey.target", "a journey has either browser or desktop", "spec", {}}}},
      {"blank app", J, with("5m", "1s", "desktop = { app = \" \\u3000\\t\" }\n"),
       {{"journey.app", "desktop.app names the app to start", "spec.desktop.app", {}}}},
      {"scheme in upper case", J, with("5m", "1s", "browser = { startUrl = \"HTTPS://a\" }\n"),
       {{"journey.start_url", "startUrl must be an http(s) URL", "spec.browser.startUrl", {}}}},
      {"scheme alone", J, with("5m", "1s", "browser = { startUrl = \"https://\" }\n"), {}},
      // The guard allows a host on every port: an entry with one would allow more than it says.
      {"allowHosts entries with a port", J,
       with("5m", "1s",
            "browser = { startUrl = \"https://a.test\", allowHosts = [\"evil.test:18602\", "
            "\" [::1]:80 \", \"b.test.:\", \"*.ok.test\", \"::1\", \"[::1]\", \"c.test:8x\", "
            "\"https://d.test:443/\"] }\n"),
       {{"journey.allow_hosts", "allowHosts entry \" [::1]:80 \" has a port: an entry is a host or \"*.\" and a domain, and allows every port", "spec.browser.allowHosts", {}},
        {"journey.allow_hosts", "allowHosts entry \"b.test.:\" has a port: an entry is a host or \"*.\" and a domain, and allows every port", "spec.browser.allowHosts", {}},
        {"journey.allow_hosts", "allowHosts entry \"evil.test:18602\" has a port: an entry is a host or \"*.\" and a domain, and allows every port", "spec.browser.allowHosts", {}}}},
      {"secret names", J, with("5m", "1s", desktop, "[spec.secrets]\napi-key = { secretRef = \"api-key\" }\nok_1 = { secretRef = \"Fine_2\" }\n"),
       {{"journey.secret_name", "secret name \"api-key\" must match [A-Za-z0-9_]+", "spec.secrets.api-key", {}},
        {"journey.secret_name", "secretRef \"api-key\" is not a Secret name", "spec.secrets.api-key", {}}}},
  });
}

TEST(CheckSpecFile, ScriptSize) {
  std::string doc = journey("", "name = \"a\"\nowner = \"b\"\n");
  const std::string line = "script = \"print(1)\"\n";
  // 262144 bytes is exactly 256 KiB, the longest text value a document may hold and also the
  // longest script, so this document must give no findings.
  doc.replace(doc.find(line), line.size(), "script = \"" + std::string(262144, 'x') + "\"\n");
  EXPECT_EQ(show(diagnostics_of(J, doc)), show({}));
  // A document cannot hold a longer text value; the rule still guards objects built otherwise.
  doc.replace(doc.find("xx"), 0, "x");
  EXPECT_EQ(show(diagnostics_of(J, doc)),
            show({{"spec.syntax", "string of 262145 bytes, the limit is 262144", {}, 9}}));
  // Built by hand and given straight to validate_object, which skips the reader and its limit on
  // text values. This is how the script size rule can be reached at all.
  SpecObject object;
  object.metadata = {"a", "b", {}, {}};
  Journey j;
  // The durations and the target are valid, so the oversized script is the only fault and the list
  // must have exactly one entry.
  j.interval = "5m";
  j.timeout = "1s";
  j.desktop = Desktop{"x"};
  j.script = std::string(262145, 'x');
  object.spec = j;
  auto found = validate_object(J, object);
  // Has to be an ASSERT: on an empty list the test must stop here, before found[0] is read.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].code, "journey.script_size");
  EXPECT_EQ(found[0].message, "script is larger than 256 KiB");
  EXPECT_EQ(found[0].key_path, "spec.script");
}

TEST(CheckSpecFile, AcceptedJourneyCarriesTheRecord) {
  // The evidence line has to come before the [spec.secrets] header; after it, TOML would read
  // evidence as another secret.
  auto result = check_spec_file(J, journey("evidence = false\n[spec.secrets]\nAPI = { secretRef = \"shop\" }\n"));
  // The result holds either the checked object or a list of diagnostics. get_if gives null in the
  // second case, so the ASSERT below must stop the test before the pointer is used.
  auto* checked = std::get_if<CheckedSpec>(&result);
  ASSERT_NE(checked, nullptr);
  EXPECT_EQ(checked->path, J);
  EXPECT_EQ(checked->object.kind, SpecKind::Journey);
  EXPECT_EQ(checked->object.metadata.name, "checkout");
  const Journey* j = checked->object.journey();
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(j->timeout, "30s");
  EXPECT_FALSE(j->evidence);
  ASSERT_TRUE(j->browser);
  EXPECT_EQ(j->browser->start_url, "https://shop.example.com/");
  // Browser fields left out of the document are no fault: allowHosts becomes an empty list and
  // viewport stays unset.
  EXPECT_TRUE(j->browser->allow_hosts.empty());
  EXPECT_FALSE(j->browser->viewport);
  EXPECT_EQ(j->secrets.at("API").secret_ref, "shop");
  EXPECT_FALSE(checked->canonical.empty());
}

TEST(CheckSpecFile, CallsRunOnManyThreadsAtOnce) {
  const std::string good = journey("[spec.secrets]\nA = { secretRef = \"a\" }\n");
  const std::string bad = journey("", "name = \"Bad\"\nowner = \"o\"\n");
  // Both reference results are computed before any thread starts. std::get throws if a document
  // gives the other kind of outcome, so the threads cannot be compared against a wrong baseline.
  const auto want_good = std::get<CheckedSpec>(check_spec_file(J, good)).canonical;
  const auto want_bad = std::get<std::vector<Diagnostic>>(check_spec_file(J, bad));
  // Atomic because all the threads may add to it at once. They only count, and the one assertion
  // is made on the main thread after they are done.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  // Four threads with 200 rounds of two calls each make 1600 checks, mixing an accepted and a
  // rejected document so that state shared between calls would show up as a changed result.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto g = check_spec_file(J, good);
        auto b = check_spec_file(J, bad);
        auto* gc = std::get_if<CheckedSpec>(&g);
        auto* bd = std::get_if<std::vector<Diagnostic>>(&b);
        // The null tests come first in the chain, so neither pointer is followed when a call
        // returned the wrong kind of outcome; that counts as a mismatch as well.
        if (!gc || gc->canonical != want_good || !bd || *bd != want_bad) ++mismatches;
      }
    });
  // The threads use this function's locals by reference, so they must end before those go away.
  // Destroying a thread that was not joined would also terminate the program, and only after the
  // joins is the count final.
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(RenderDiagnostic, ShowsLineMessageAndKeyPathWithoutRawControls) {
  // This diagnostic has a key path but no line, so the path follows in parentheses and there is no
  // line prefix.
  Diagnostic d = with_key_path(file_diagnostic("journey.timeout", "timeout is at most 60s", J), "spec.timeout");
  EXPECT_EQ(render_diagnostic_line(d), "timeout is at most 60s (spec.timeout)");
  Diagnostic syntax = file_diagnostic("spec.syntax", "bad", J);
  syntax.line = 7;
  EXPECT_EQ(render_diagnostic_line(syntax), "line 7: bad");
  // A secret name may hold an escape character; the key path takes it unquoted.
  auto result = check_spec_file(J, journey("[spec.secrets]\n\"a\\u001b[2Jb\" = { secretRef = \"s\" }\n"));
  auto* list = std::get_if<std::vector<Diagnostic>>(&result);
  ASSERT_NE(list, nullptr);
  // Only the secret's key breaks a rule; the secretRef "s" is a valid name, so a single finding is
  // expected.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].key_path, "spec.secrets.a\x1b[2Jb");  // kept exact in the record
  std::string line = render_diagnostic_line((*list)[0]);
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
  EXPECT_EQ(line, "secret name \"a\\u{1b}[2Jb\" must match [A-Za-z0-9_]+ (spec.secrets.a\\u{1b}[2Jb)");
}

}  // namespace
}  // namespace de_dudu
