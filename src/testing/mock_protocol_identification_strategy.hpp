#pragma once
// The double of the protocol classifier seam. The peeked bytes print as a
// list of numbers: "MockProtocolIdentificationStrategy::try_identify([71, 69, 84, 32])".
#include <cstdint>
#include <optional>
#include <span>

#include "proxy/protocols/tcp/protocol_identification.hpp"
#include "testing/mock.hpp"

namespace velder::testing {

class MockProtocolIdentificationStrategy final : public proxy::ProtocolIdentificationStrategy {
    VELDER_MOCK(MockProtocolIdentificationStrategy)
    VELDER_MOCK_METHOD(try_identify, (std::span<const std::uint8_t>), std::optional<proxy::IdentifiedProtocol>)
};

}  // namespace velder::testing
