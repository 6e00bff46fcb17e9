#pragma once
// What directive resolution gave a tunnel, as the passthrough acts on it: the
// directive, or the resolution's failure with its kind and message.
#include "proxy/resolution/directive_resolution.hpp"
#include "proxy/resolution/directive_resolution_context.hpp"

namespace velder::proxy {

using PassthroughDirectiveOutcome = DirectiveResolution;

}  // namespace velder::proxy
