/*
 * Turns the UI Automation subtree of each window into nested nodes under one application node.
 * `take_snapshot` fetches a window's cached subtree and hands it to `snapshot_nodes`, which
 * recurses and builds the children before their parent. One node budget runs through the whole
 * walk, so earlier windows can leave later ones with a bare window node.
 */
#include "win/snapshot.h"

#include "win/app.h"
#include "win/uia.h"

namespace ql_desktop {

std::vector<Node> snapshot_nodes(const ql_winapi::Automation& automation, const ql_winapi::CachedNode& element,
                                 std::uint32_t& budget, std::uint32_t depth) {
  if (depth > kSnapshotDepth || budget == 0) return {};
  const ElementFacts facts = describe_and_name(automation, element.self);
  std::vector<Node> children;
  if (element.children)
    for (const auto& child : *element.children) {
      auto nodes = snapshot_nodes(automation, child, budget, depth + 1);
      children.insert(children.end(), std::make_move_iterator(nodes.begin()), std::make_move_iterator(nodes.end()));
    }
  const bool container = facts.role == "pane" || facts.role == "group" || facts.role == "custom" || facts.role == "unknown";
  // At depth 0 the container stays: the caller takes only the first node for a window and would
  // lose its siblings.
  if (container && facts.name.empty() && facts.automation_id.empty() && depth != 0) return children;
  if (facts.role == "text" && facts.name.empty()) return {};
  // The children have already drawn on the budget and may have emptied it; the test keeps the
  // unsigned count from wrapping, and the parent is still kept to hold them.
  if (budget > 0) --budget;
  // A button named "Save" whose one child is the text "Save" becomes a leaf.
  if (children.size() == 1 && children[0].role == "text" && children[0].name == facts.name &&
      children[0].children.empty())
    children.clear();
  Node node;
  node.role = facts.role;
  if (!facts.name.empty()) node.name = facts.name;
  node.value = facts.value;
  if (!facts.automation_id.empty()) node.automation_id = facts.automation_id;
  node.checked = facts.checked;
  if (!facts.enabled) node.disabled = true;
  node.expanded = facts.expanded;
  if (facts.focused) node.focused = true;
  if (facts.selected == true) node.selected = true;
  node.children = std::move(children);
  return {std::move(node)};
}

Node take_snapshot(WorkerUia& uia, const std::vector<WindowInfo>& windows, std::string_view app_title) {
  std::uint32_t budget = kSnapshotBudget;
  Node root;
  root.role = "application";
  root.name = std::string(app_title);
  for (const auto& window : windows) {
    auto element = ql_winapi::window_element(uia.automation, window.handle);
    if (!element) continue;
    auto tree = ql_winapi::fetch_subtree(uia.automation, *element);
    if (!tree) continue;
    auto nodes = snapshot_nodes(uia.automation, *tree, budget, 0);
    Node node = nodes.empty() ? Node{} : std::move(nodes.front());
    node.role = "window";
    if (!window.title.empty()) node.name = window.title;
    root.children.push_back(std::move(node));
  }
  return root;
}

}  // namespace ql_desktop
