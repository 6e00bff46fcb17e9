#include "http/body.hpp"

#include <algorithm>
#include <utility>

namespace velder::http {

namespace asio = boost::asio;

AppendResult append_piece(std::optional<PieceResult> piece, std::string& out) {
    if (!piece) return Appended{.waits = true};
    if (!*piece) return tl::make_unexpected(std::move(piece->error()));
    if (!**piece) return Appended{.end = true};
    std::string& bytes = ***piece;
    const std::size_t n = bytes.size();
    if (out.empty()) {
        out = std::move(bytes);
    } else {
        out += bytes;
    }
    return Appended{.bytes = n};
}

AppendResult BodySource::append_now(std::string& out) { return append_piece(read_now(), out); }

const std::optional<Error>& Body::no_failure() noexcept {
    static const std::optional<Error> none;
    return none;
}

const HeaderList& Body::no_trailers() noexcept {
    static const HeaderList none;
    return none;
}

void Body::RareDeleter::operator()(Rare* rare) const noexcept { delete rare; }

Body::Rare& Body::rare() {
    if (!rare_) rare_.reset(new Rare());
    return *rare_;
}

HeaderList& Body::trailers() { return rare().trailers; }

HeaderList Body::take_trailers() {
    if (!rare_) return {};
    return std::move(rare_->trailers);
}

Body Body::from(std::string bytes) {
    Body b;
    b.present_ = true;
    b.held_ = std::move(bytes);
    return b;
}

Body Body::from(std::unique_ptr<BodySource> source) {
    Body b;
    b.present_ = true;
    b.source_ = std::move(source);
    return b;
}

std::optional<std::uint64_t> Body::length() const {
    if (failed()) return std::nullopt;
    const std::uint64_t held = held_.size() - held_taken_;
    if (!source_) return held;
    const auto total = source_->length();
    if (!total) return std::nullopt;
    return held + (*total > pulled_ ? *total - pulled_ : 0);
}

asio::awaitable<PieceResult> Body::pull() {
    PieceResult piece = co_await source_->read();
    account(piece);
    co_return piece;
}

void Body::source_failed(const Error& error) {
    source_.reset();
    rare().failure = error;
}

void Body::source_ended() {
    if (auto trailers = source_->take_trailers(); !trailers.empty() || rare_) rare().trailers = std::move(trailers);
    source_.reset();
}

PieceResult Body::pulled(PieceResult piece) {
    account(piece);
    return piece;
}

void Body::account(const PieceResult& piece) {
    if (!piece) {
        source_failed(piece.error());
    } else if (!*piece) {
        source_ended();
    } else {
        pulled_ += (*piece)->size();
    }
}

bool Body::next_ready() const {
    if (held_taken_ < held_.size()) return true;
    return !source_ || source_->ready();
}

// Not a coroutine itself: a piece from the source is the source's own read,
// without one more frame per piece. (Awaited at once, as every caller does.)
asio::awaitable<PieceResult> Body::next() {
    if (held_taken_ < held_.size() || failed() || !source_) return next_held();
    return pull();
}

std::optional<PieceResult> Body::next_now() {
    if (held_taken_ < held_.size() || failed() || !source_) return take_held();
    auto piece = source_->read_now();
    if (!piece) return std::nullopt;
    return pulled(std::move(*piece));
}

AppendResult Body::append_now(std::string& out) {
    if (held_taken_ < held_.size()) {
        const std::size_t n = held_.size() - held_taken_;
        if (held_taken_ == 0 && out.empty()) {
            out = std::move(held_);
        } else {
            out.append(held_, held_taken_);
        }
        // Given away as take_held() gives it: the room goes too.
        held_ = std::string();
        held_taken_ = 0;
        return Appended{.bytes = n, .end = !source_ && !failed()};
    }
    if (failed()) return tl::make_unexpected(*rare_->failure);
    if (!source_) return Appended{.end = true};
    auto got = source_->append_now(out);
    if (!got) {
        source_failed(got.error());
        return got;
    }
    pulled_ += got->bytes;
    if (got->end) source_ended();
    return got;
}

PieceResult Body::take_held() {
    if (held_taken_ < held_.size()) {
        std::string piece;
        if (held_taken_ == 0) {
            piece = std::move(held_);
        } else {
            piece = held_.substr(held_taken_);
        }
        held_.clear();
        held_taken_ = 0;
        return std::optional<std::string>(std::move(piece));
    }
    if (failed()) return tl::make_unexpected(*rare_->failure);
    return std::optional<std::string>();
}

asio::awaitable<PieceResult> Body::next_held() {
    if (held_taken_ < held_.size() || failed() || !source_) co_return take_held();
    co_return co_await pull();  // the state changed since next() (it was not awaited at once)
}

asio::awaitable<tl::expected<bool, Error>> Body::buffer(std::size_t limit) {
    if (held_taken_ > 0) {
        held_.erase(0, held_taken_);
        held_taken_ = 0;
    }
    if (source_) {
        std::size_t reserve = kMaxUpFrontReserve;
        if (const auto announced = length()) reserve = static_cast<std::size_t>(std::min<std::uint64_t>(*announced, reserve));
        reserve = std::min(reserve, limit);
        if (reserve > held_.capacity()) held_.reserve(reserve);
    }
    if (failed()) co_return tl::make_unexpected(*rare_->failure);
    while (source_ && held_.size() <= limit) {
        auto now = source_->read_now();
        auto piece = now ? pulled(std::move(*now)) : co_await pull();
        if (!piece) co_return tl::make_unexpected(std::move(piece.error()));
        if (!*piece) break;
        held_ += **piece;
    }
    co_return held_.size() <= limit && !source_;
}

void Body::replace(std::string bytes) {
    present_ = true;
    held_ = std::move(bytes);
    held_taken_ = 0;
    source_.reset();
    if (rare_) rare_->failure.reset();
}

void Body::clear() {
    present_ = false;
    held_.clear();
    held_taken_ = 0;
    source_.reset();
    if (rare_) rare_->failure.reset();
}

std::optional<Body> Body::clone() const {
    if (source_ || failed()) return std::nullopt;
    Body b;
    b.present_ = present_;
    b.held_ = held_.substr(held_taken_);
    if (rare_ && !rare_->trailers.empty()) b.trailers() = rare_->trailers;
    return b;
}

asio::awaitable<tl::expected<std::string, Error>> Body::read_all(std::optional<std::size_t> limit) {
    const std::size_t max = limit.value_or(static_cast<std::size_t>(-1));
    const auto too_large = [&] {
        return tl::make_unexpected(make_error(ErrorKind::BodyTooLarge,
                                              "the body is larger than " + std::to_string(max) + " bytes"));
    };
    if (const auto announced = length(); announced && *announced > max) co_return too_large();
    auto whole = co_await buffer(max);
    if (!whole) co_return tl::make_unexpected(std::move(whole.error()));
    if (!*whole) co_return too_large();
    std::string out = std::move(held_);
    held_.clear();
    co_return out;
}

}  // namespace velder::http
