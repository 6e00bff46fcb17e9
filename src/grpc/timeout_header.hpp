#pragma once
// The text of the grpc-timeout request header: at most 8 digits and a unit
// (H, M, S, m, u, n). The coarsest unit that states the time exactly is
// used; when none fits in 8 digits, the finest that fits, rounded up.
#include <chrono>
#include <string>

namespace velder::grpc {

std::string encode_grpc_timeout(std::chrono::nanoseconds timeout);

}  // namespace velder::grpc
