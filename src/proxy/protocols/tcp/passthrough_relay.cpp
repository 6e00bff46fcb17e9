#include "proxy/protocols/tcp/passthrough_relay.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace velder::proxy {
namespace {

namespace asio = boost::asio;

std::string failure_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& x) {
        return x.code().message();
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown failure";
    }
}

// Keeps the halves alive for as long as its copy may run.
asio::awaitable<boost::system::error_code> copy_owned(std::shared_ptr<net::BoxedReader> reader,
                                                      std::shared_ptr<net::BoxedWriter> writer) {
    co_return co_await copy_one_way(**reader, **writer);
}

}  // namespace

asio::awaitable<boost::system::error_code> copy_one_way(net::ByteReader& reader, net::ByteWriter& writer) {
    std::array<std::uint8_t, kRelayBufferBytes> buffer;
    for (;;) {
        const net::IoResult r = co_await reader.read_some(asio::buffer(buffer));
        if (r.ec == asio::error::eof) {
            // The peer may have gone already; its end needs no confirmation.
            (void)co_await writer.shutdown_write();
            co_return boost::system::error_code{};
        }
        if (r.ec) co_return r.ec;
        const net::IoResult w = co_await writer.write_all(asio::buffer(buffer.data(), r.bytes));
        if (w.ec) co_return w.ec;
    }
}

asio::awaitable<std::optional<std::string>> relay_both_ways(SplitStream client, SplitStream server) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto client_reader = std::make_shared<net::BoxedReader>(std::move(client.reader));
    auto client_writer = std::make_shared<net::BoxedWriter>(std::move(client.writer));
    auto server_reader = std::make_shared<net::BoxedReader>(std::move(server.reader));
    auto server_writer = std::make_shared<net::BoxedWriter>(std::move(server.writer));

    // A finished direction leaves the other running; a failed one ends both.
    auto stop_on_failure = [](std::exception_ptr e, boost::system::error_code ec) {
        return (e || ec) ? asio::cancellation_type::terminal : asio::cancellation_type::none;
    };
    auto [order, e0, ec0, e1, ec1] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(strand, copy_owned(client_reader, server_writer), asio::deferred),
            asio::co_spawn(strand, copy_owned(server_reader, client_writer), asio::deferred))
            .async_wait(stop_on_failure, asio::use_awaitable);

    const std::array<std::exception_ptr, 2> exceptions{e0, e1};
    const std::array<boost::system::error_code, 2> codes{ec0, ec1};
    // The first failure counts; the other direction's cancellation follows
    // from it.
    for (std::size_t i : order) {
        if (exceptions[i]) co_return failure_text(exceptions[i]);
        if (codes[i]) co_return codes[i].message();
    }
    co_return std::nullopt;
}

}  // namespace velder::proxy
