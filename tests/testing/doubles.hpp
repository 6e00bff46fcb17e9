#pragma once
// Small seams with one operation of each shape the real doubles need, and
// their doubles.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "testing/abort_text.hpp"
#include "testing/mock.hpp"

namespace velder::testing::test {

class Widget {
public:
    virtual ~Widget() = default;
    virtual int add(int a, int b) = 0;
    virtual std::string greet(const std::string& name) const = 0;
    virtual void ping() = 0;
    virtual std::string consume(std::unique_ptr<int> value) = 0;
    virtual std::unique_ptr<int> make() = 0;
    virtual void fill(std::vector<int>& out) = 0;
    virtual std::string describe(std::string_view name, std::span<const std::uint8_t> bytes,
                                 std::chrono::milliseconds timeout) = 0;
    virtual boost::asio::awaitable<std::pair<int, std::string>> fetch(std::string key) = 0;
    virtual boost::asio::awaitable<void> notify() const = 0;
};

class MockWidget final : public Widget {
    VELDER_MOCK(MockWidget)
    VELDER_MOCK_METHOD(add, (int, int), int)
    VELDER_MOCK_CONST_METHOD(greet, (const std::string&), std::string)
    VELDER_MOCK_METHOD(ping, (), void)
    VELDER_MOCK_METHOD(consume, (std::unique_ptr<int>), std::string)
    VELDER_MOCK_METHOD(make, (), std::unique_ptr<int>)
    VELDER_MOCK_METHOD(fill, (std::vector<int>&), void)
    VELDER_MOCK_METHOD(describe, (std::string_view, std::span<const std::uint8_t>, std::chrono::milliseconds),
                       std::string)
    VELDER_MOCK_ASYNC(fetch, (std::string), std::pair<int, std::string>)
    VELDER_MOCK_CONST_ASYNC(notify, (), void)
};

class Gadget {
public:
    virtual ~Gadget() = default;
    virtual void open() = 0;
    virtual void close() = 0;
};

class MockGadget final : public Gadget {
    VELDER_MOCK(MockGadget)
    VELDER_MOCK_METHOD(open, (), void)
    VELDER_MOCK_METHOD(close, (), void)
};

}  // namespace velder::testing::test
