#include "caching/seeded_hash.hpp"

#include <random>

namespace velder::caching {

HashSeed HashSeed::random() {
    // libstdc++ draws from getrandom(2) here.
    std::random_device rd;
    auto draw = [&rd] { return (std::uint64_t{rd()} << 32) | rd(); };
    HashSeed s;
    s.k0 = draw();
    s.k1 = draw();
    return s;
}

}  // namespace velder::caching
