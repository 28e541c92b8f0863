/*
 * Turns one alert of a template into PromQL text that stays within a byte limit. render_alert_rule
 * picks the grouping labels, fills in "$window", then swaps each "$param." reference for a query
 * on a marker metric whose name comes from marker_field_name. The final text goes through
 * measured, which runs the same writer twice, first to count and then to build. param_references
 * finds names by the same name_end rule as the renderer, so both agree on where a reference ends.
 */
#include "de_dudu/rules.h"

#include <algorithm>

#include "ql_core/text.h"

namespace de_dudu {

// Lowers ASCII capitals and puts "_" before each one that is not first: "maxLoad" gives
// "max_load", and "caURL" gives "ca_u_r_l". Four spare bytes are reserved for underscores; a name
// with more just makes the string grow.
std::string marker_field_name(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 4);
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c >= 'A' && c <= 'Z') {
      if (i > 0) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

constexpr std::string_view kParam = "$param.";

// The end of the parameter name that starts at `pos`: ASCII letters, digits and "_".
std::size_t name_end(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    const char c = text[pos];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) break;
    ++pos;
  }
  return pos;
}

}  // namespace

// Names come back in order of appearance, repeats included. "$param." with no name character
// behind it gives an empty name.
std::vector<std::string> param_references(std::string_view expr) {
  std::vector<std::string> out;
  for (std::size_t at = expr.find(kParam); at != std::string_view::npos; at = expr.find(kParam, at)) {
    at += kParam.size();
    out.emplace_back(expr.substr(at, name_end(expr, at) - at));
  }
  return out;
}

std::string quote_promql_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Without the escaped backslash, a text ending in "\" would escape the closing quote.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace de_dudu

namespace de_dudu {
namespace {

// Counts the length of the text first, then writes it: the same steps serve both.
class Out {
 public:
  explicit Out(bool counting) : counting_(counting) {}
  Out& operator<<(std::string_view s) {
    if (counting_)
      size_ += s.size();
    else
      text_ += s;
    return *this;
  }
  Out& operator<<(const std::vector<std::string_view>& labels) {
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) *this << ", ";
      *this << labels[i];
    }
    return *this;
  }
  std::size_t size() const { return counting_ ? size_ : text_.size(); }
  void reserve(std::size_t n) { text_.reserve(n); }
  // Empties the builder, so it has to be the last call; in counting mode there is no text to take.
  std::string take() { return std::move(text_); }

 private:
  bool counting_;
  std::size_t size_ = 0;
  std::string text_;
};

std::string too_long(std::size_t size, std::size_t limit) {
  return "the rendered rule is " + std::to_string(size) + " bytes, more than the limit of " + std::to_string(limit);
}

// The text `write` makes, measured first and built only within the limit.
template <typename F>
ql_core::Result<std::string> measured(F write, std::size_t limit) {
  // `write` runs twice, so it must give the same text both times and change nothing it reads. A
  // size equal to the limit passes.
  Out count(true);
  write(count);
  if (count.size() > limit) return ql_core::fail(too_long(count.size(), limit));
  Out out(false);
  out.reserve(count.size());
  write(out);
  return out.take();
}

}  // namespace

ql_core::Result<std::string> render_alert_rule(std::string_view template_name, std::string_view template_version,
                                               const TemplateSpec& spec, const Alert& alert,
                                               const std::vector<std::string>& carried_labels, std::size_t limit) {
  limit = std::min(limit, kMaxRuleBytes);
  // Views: a long use tag is not copied for every alert.
  std::vector<std::string_view> group{"host"};
  if (spec.use_tag) group.push_back(*spec.use_tag);
  // Only the first instance with a for_each tag, in iteration order, adds a grouping label.
  for (const auto& [key, instance] : spec.instances)
    if (instance.for_each && instance.for_each->tag) {
      group.push_back(*instance.for_each->tag);
      break;
    }
  std::vector<std::string_view> extra;
  // Labels already in the group are dropped, because PromQL refuses a label that stands in both on
  // () and group_left ().
  for (const auto& label : carried_labels)
    if (std::find(group.begin(), group.end(), label) == group.end()) extra.push_back(label);
  std::vector<std::string_view> all = group;
  all.insert(all.end(), extra.begin(), extra.end());
  const std::string matcher =
      "{template=" + quote_promql_string(template_name) + ",template_version=" + quote_promql_string(template_version) + "}";
  const std::string_view window = alert.window;

  auto applied = [&](Out& o) {
    if (extra.empty()) {
      o << "max by (" << all << ") (max_over_time(quenlore_use_applied" << matcher << "[" << window << "]))";
      return;
    }
    // Carried labels may change within the window and leave several series for one group, on which
    // the many-to-one match below would fail. topk keeps, per group, the label set with the newest
    // sample. timestamp() returns an instant vector, so its range must be a subquery such as
    // "[5m:]".
    o << "(max by (" << all << ") (max_over_time(quenlore_use_applied" << matcher << "[" << window << "]))"
      << "\nand on (" << all << ") topk by (" << group << ") (1, max by (" << all
      << ") (max_over_time(timestamp(quenlore_use_applied" << matcher << ")[" << window << ":]))))";
  };

  if (alert.absent)
    return measured([&](Out& o) {
      applied(o);
      // Leaves the groups that had the marker in the window but no sample of the absent metric.
      // That text goes in as written with a range behind it, so it must be a selector that can
      // take one.
      o << "\nunless on (" << group << ") max_over_time(" << *alert.absent << "[" << window << "])";
    }, limit);

  // The expression with "$window" replaced, measured before it is built.
  static constexpr std::string_view kWindow = "$window";
  const std::string_view expr = alert.expr ? std::string_view(*alert.expr) : std::string_view();
  std::size_t windows = 0;
  for (std::size_t at = expr.find(kWindow); at != std::string_view::npos; at = expr.find(kWindow, at + kWindow.size()))
    ++windows;
  // "rate(m[$window])" has 16 bytes; with the window "5m" this gives 16 + 2 - 7 = 11, the length
  // of "rate(m[5m])".
  const std::size_t x_size = expr.size() + windows * window.size() - windows * kWindow.size();
  if (x_size > limit) return ql_core::fail(too_long(x_size, limit));
  std::string x;
  x.reserve(x_size);
  for (std::size_t pos = 0;;) {
    // The search runs over expr and not x, so inserted window text is not scanned again.
    const std::size_t at = expr.find(kWindow, pos);
    x.append(expr.substr(pos, at == std::string_view::npos ? expr.npos : at - pos));
    if (at == std::string_view::npos) break;
    x.append(window);
    pos = at + kWindow.size();
  }
  const std::string_view trimmed = ql_core::trim_white_space(x);

  // Each reference is replaced where it stands, in one pass over the expression.
  return measured([&](Out& o) {
    o << "(";
    std::size_t pos = 0;
    for (std::size_t at = trimmed.find(kParam); at != std::string_view::npos; at = trimmed.find(kParam, pos)) {
      const std::size_t end = name_end(trimmed, at + kParam.size());
      const std::string_view name = trimmed.substr(at + kParam.size(), end - at - kParam.size());
      // The text starts with "on", so a reference has to follow a binary operator: "cpu >
      // $param.maxLoad" becomes "cpu > on (host) group_left () max by (host) (...)".
      o << trimmed.substr(pos, at - pos) << "on (" << group << ") group_left () max by (" << group
        << ") (max_over_time(quenlore_use_" << marker_field_name(name) << matcher << "[" << window << "]))";
      pos = end;
    }
    // The product copies the extra labels onto the result and drops series whose group has no
    // marker in the window.
    o << trimmed.substr(pos) << ")\n* on (" << group << ") group_left (" << extra << ")\n";
    applied(o);
  }, limit);
}

}  // namespace de_dudu
