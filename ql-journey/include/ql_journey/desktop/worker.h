#pragma once
// The real desktop worker behind the runner's DesktopOps seam: each request goes to the
// worker's client as one protocol request, and its failures become the journey's outcomes.
#include <memory>

#include "ql_desktop/client.h"
#include "ql_journey/surface.h"

namespace ql_journey {

// The worker's failure keeps its kind and message (fail or error); a transport failure is an
// error "desktop: {}" with the client's text. Never run over.
OpError with_desktop_context(const ql_desktop::DesktopError& error);

// The client as a run uses it. The request's operation and fields must form a request the
// worker reads; anything else is an error without a request sent.
std::shared_ptr<DesktopOps> worker_desktop(std::shared_ptr<ql_desktop::DesktopClient> client);

}  // namespace ql_journey
