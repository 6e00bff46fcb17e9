#include "base/error_chain.hpp"

namespace velder::base {

std::string format_error_chain(const ChainedError& error) {
    std::string out = error.display();
    for (const ChainedError* cause = error.cause(); cause != nullptr; cause = cause->cause()) {
        out += "; ";
        out += cause->display();
    }
    return out;
}

}  // namespace velder::base
