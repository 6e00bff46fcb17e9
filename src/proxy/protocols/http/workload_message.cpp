#include "proxy/protocols/http/workload_message.hpp"

#include <string_view>

namespace velder::proxy {
namespace {

std::string version_text(http::Version v) {
    if (v == 20) return "HTTP/2.0";
    return "HTTP/" + std::to_string(v / 10) + "." + std::to_string(v % 10);
}

}  // namespace

std::string debug_form(const WorkloadMessage& message) {
    std::string out = "WorkloadMessage { request: ";
    if (message.request) {
        out += "Some(" + message.request->head.method + " " + message.request->head.target + " " +
               version_text(message.request->head.version) + ")";
    } else {
        out += "None";
    }
    out += ", response: ";
    if (message.response) {
        out += "Some(" + version_text(message.response->head.version) + " " +
               std::to_string(message.response->head.status) + ")";
    } else {
        out += "None";
    }
    out += " }";
    return out;
}

}  // namespace velder::proxy
