#pragma once
// Keyed hashing for cache maps. Some cache keys are chosen by clients (CONNECT
// host names), so every map hashes with a random key of its own (SipHash)
// instead of the fixed-seed std::hash: colliding keys cannot be precomputed.
//
//   SeededHash<std::string> h{HashSeed::random()};
//   std::size_t v = h("example.com");
// A composite key type provides `void hash_append(SipHasher&, const Key&)`
// (found by argument-dependent lookup) that feeds its fields in order.
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velder::caching {

struct HashSeed {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
    // From the system's random source.
    static HashSeed random();
};

// SipHash-C-D over a byte stream, fed in pieces.
template <int C, int D>
class BasicSipHasher {
public:
    explicit BasicSipHasher(HashSeed seed) noexcept
        : v0_(seed.k0 ^ 0x736f6d6570736575ULL),
          v1_(seed.k1 ^ 0x646f72616e646f6dULL),
          v2_(seed.k0 ^ 0x6c7967656e657261ULL),
          v3_(seed.k1 ^ 0x7465646279746573ULL) {}

    void write(const void* data, std::size_t size) noexcept {
        const auto* p = static_cast<const unsigned char*>(data);
        length_ += size;
        while (size > 0 && tail_size_ != 0) {
            tail_ |= std::uint64_t{*p++} << (8 * tail_size_);
            --size;
            if (++tail_size_ == 8) {
                block(tail_);
                tail_ = 0;
                tail_size_ = 0;
            }
        }
        for (; size >= 8; size -= 8, p += 8) block(load_le(p));
        for (; size > 0; --size) tail_ |= std::uint64_t{*p++} << (8 * tail_size_++);
    }

    void write_u64(std::uint64_t v) noexcept {
        unsigned char bytes[8];
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
        write(bytes, sizeof bytes);
    }

    std::uint64_t finish() const noexcept {
        BasicSipHasher s = *this;
        const std::uint64_t last = s.tail_ | (std::uint64_t{s.length_ & 0xff} << 56);
        s.block(last);
        s.v2_ ^= 0xff;
        for (int i = 0; i < D; ++i) s.round();
        return s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
    }

private:
    static std::uint64_t load_le(const unsigned char* p) noexcept {
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
        return v;
    }
    void block(std::uint64_t m) noexcept {
        v3_ ^= m;
        for (int i = 0; i < C; ++i) round();
        v0_ ^= m;
    }
    void round() noexcept {
        v0_ += v1_;
        v1_ = std::rotl(v1_, 13);
        v1_ ^= v0_;
        v0_ = std::rotl(v0_, 32);
        v2_ += v3_;
        v3_ = std::rotl(v3_, 16);
        v3_ ^= v2_;
        v0_ += v3_;
        v3_ = std::rotl(v3_, 21);
        v3_ ^= v0_;
        v2_ += v1_;
        v1_ = std::rotl(v1_, 17);
        v1_ ^= v2_;
        v2_ = std::rotl(v2_, 32);
    }

    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;
    std::size_t tail_size_ = 0;
    std::uint64_t length_ = 0;
};

// The fast variant used for hash tables.
using SipHasher = BasicSipHasher<1, 3>;

// Texts carry their length so that adjacent fields cannot run into each other.
inline void hash_append(SipHasher& h, std::string_view s) noexcept {
    h.write(s.data(), s.size());
    h.write_u64(s.size());
}
inline void hash_append(SipHasher& h, const std::string& s) noexcept { hash_append(h, std::string_view(s)); }

template <std::integral T>
void hash_append(SipHasher& h, T v) noexcept {
    h.write_u64(static_cast<std::uint64_t>(v));
}

template <class T>
void hash_append(SipHasher& h, const std::optional<T>& v) noexcept {
    h.write_u64(v.has_value() ? 1 : 0);
    if (v) hash_append(h, *v);
}

template <class K>
struct SeededHash {
    HashSeed seed;
    std::size_t operator()(const K& key) const noexcept {
        SipHasher h(seed);
        hash_append(h, key);
        return static_cast<std::size_t>(h.finish());
    }
};

}  // namespace velder::caching
