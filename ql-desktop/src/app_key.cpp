#include "ql_desktop/app_key.h"

#include "win/apps.h"

namespace ql_desktop {

// The worker's catalogue names its apps by the same key.
std::string app_key(std::string_view name) { return app_slug(name); }

}  // namespace ql_desktop
