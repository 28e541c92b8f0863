#pragma once
// A simulated computer with one application ("Form") whose window holds a tree of elements,
// opened on a virtual clock; the worker's operations are called as the request loop calls them.
#include <chrono>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ql_winapi/sim_testing.h"
#include "ql_winapi/uia.h"
#include "win/app.h"
#include "win/mod.h"
#include "win/uia.h"

namespace ql_desktop::testing {

namespace sim = ql_winapi::sim_testing;

// The Form window at (100, 100), 800×600; `elements` is its element tree.
inline nlohmann::json form_desktop(const nlohmann::json& elements, const nlohmann::json& more = nlohmann::json::object()) {
  nlohmann::json d = {
      {"files", {{{"path", "C:\\Apps\\form.exe"}, {"description", "Form"}}}},
      {"shortcuts", {{{"path", "Form.lnk"}, {"target", "C:\\Apps\\form.exe"}}}},
      {"programs",
       {{{"path", "C:\\Apps\\form.exe"},
         {"windows",
          {{{"title", "Form"}, {"controls", 10}, {"bounds", {{"x", 100}, {"y", 100}, {"width", 800}, {"height", 600}}},
            {"elements", elements}}}}}}}};
  d.update(more);
  return d;
}

class DeskTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::use_clock(&clock_); }
  void TearDown() override {
    close_app(env_, state_);
    sim::load_desktop(nlohmann::json::object());
    sim::use_clock(nullptr);
  }
  // Loads the computer and opens Form.
  void open(const nlohmann::json& description) {
    clock_.advance(std::chrono::minutes(1));
    sim::load_desktop(description);
    state_.uia.automation = *ql_winapi::create_automation();
    auto entry = resolve_app(env_, "Form");
    ASSERT_TRUE(entry) << entry.error().message;
    auto window = start_app(env_, state_, *entry);
    ASSERT_TRUE(window) << window.error().message;
    window_ = *window;
    sim::take_events();
    sim::take_input();
  }
  std::expected<std::optional<Element>, Failure> find(const Query& q) {
    return find_elements(state_.uia, app_windows(state_, q.window), q);
  }
  // The id of the element a query finds (0 when none).
  std::uint32_t id_of(const Query& q) {
    auto e = find(q);
    EXPECT_TRUE(e && *e) << (e ? "nothing" : e.error().message);
    return e && *e ? (**e).id : 0;
  }
  static Query by_id(std::string automation_id) {
    Query q;
    q.automation_id = std::move(automation_id);
    return q;
  }
  static Query by_name(std::string name) {
    Query q;
    q.name = std::move(name);
    return q;
  }

  sim::VirtualClock clock_;
  AppCache apps_;
  std::vector<std::string> notes_;
  WorkerEnv env_{clock_, apps_, [this](std::string_view line) { notes_.emplace_back(line); }};
  WorkerState state_;
  WindowInfo window_;
};

}  // namespace ql_desktop::testing
