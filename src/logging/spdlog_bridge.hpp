#pragma once

namespace velder::logging {

// Replaces spdlog's default logger (which writes to the console) with one
// that hands every record to our logger, target "spdlog" or its own name.
void route_spdlog_here();

}  // namespace velder::logging
