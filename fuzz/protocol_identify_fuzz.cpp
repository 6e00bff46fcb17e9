// Protocol identification over a stream. The workload's (or the server's)
// first bytes are peeked without waiting and classified; then the halves of
// the stream are read. Oracles: the reader half delivers exactly the bytes
// the stream held, identification's peek included; the pure classifiers
// agree with what the strategy found.
#include <span>

#include "fuzz_support.hpp"
#include "proxy/protocols/tcp/protocol_classify.hpp"
#include "proxy/protocols/tcp/protocol_identification.hpp"

using namespace velder;
namespace asio = boost::asio;

namespace {

using Stream = fuzz::MemoryStream<net::ByteStream, net::IoResult>;

asio::awaitable<void> relay(std::string_view in, bool server_first) {
    const fuzz::Pieces expected(in);
    auto strategy = server_first ? proxy::peek_server_first(std::make_unique<Stream>(in))
                                 : proxy::peek_client_first(std::make_unique<Stream>(in));
    const auto found = strategy.try_identify();
    const auto peeked = strategy.buffer();
    VELDER_FUZZ_CHECK(peeked.size() <= proxy::kIdentificationPeekBytes);
    const auto direct = server_first ? proxy::identify_mysql_greeting(peeked) : proxy::classify_client_bytes(peeked);
    VELDER_FUZZ_CHECK(direct == found, "the strategy and the classifier differ");
    if (found) (void)proxy::identified_protocol_text(*found);

    auto halves = proxy::split_with_replay(std::move(strategy));
    std::string relayed;
    char buf[37];
    for (;;) {
        auto r = co_await halves.reader->read_some(asio::buffer(buf));
        if (r.ec) break;
        relayed.append(buf, r.bytes);
    }
    VELDER_FUZZ_CHECK(relayed == expected.all(), relayed, expected.all());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto in = fuzz::input_text(data, size);
    fuzz::run_until_idle(relay(in, false));
    fuzz::run_until_idle(relay(in, true));
    std::span<const std::uint8_t> bytes(data, size);
    for (std::size_t n = 0; n <= std::min<std::size_t>(size, 8); ++n) {
        (void)proxy::classify_client_bytes(bytes.first(n));
        (void)proxy::identify_mysql_greeting(bytes.first(n));
    }
    return 0;
}
