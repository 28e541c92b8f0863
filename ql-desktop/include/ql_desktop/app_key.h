#pragma once
// The comparison key of an application name, as the worker names its apps and as a runner's
// list of allowed apps is matched: lower-cased (full Unicode mapping), letters and digits
// kept, every other run one "-", none at either end. "Notepad++" → notepad.
#include <string>
#include <string_view>

namespace ql_desktop {

std::string app_key(std::string_view name);

}  // namespace ql_desktop
