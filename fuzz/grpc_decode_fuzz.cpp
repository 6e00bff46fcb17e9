// The strict protobuf decoder of the gRPC client. Oracle: protobuf's own
// parser; whatever the strict decoder accepts, protobuf accepts too and reads
// into an equal message (the strict decoder may refuse more, never less).
#include <google/protobuf/util/message_differencer.h>

#include "fuzz_support.hpp"
#include "grpc/message_codec.hpp"
#include "korvel/zarv_commander.pb.h"

using namespace velder;

namespace {

template <class M>
void check(std::string_view bytes) {
    M ours;
    const auto error = grpc::decode_message(bytes, ours);
    if (error) {
        VELDER_FUZZ_CHECK(ours.ByteSizeLong() == 0, "a failed decode leaves the message clear");
        return;
    }
    (void)grpc::message_text(ours);
    M theirs;
    const bool parsed = theirs.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
    VELDER_FUZZ_CHECK(parsed, "protobuf refuses what the strict decoder accepted");
    google::protobuf::util::MessageDifferencer diff;
    // Unknown fields are skipped by the strict decoder and kept by protobuf.
    diff.set_message_field_comparison(google::protobuf::util::MessageDifferencer::EQUAL);
    ours.DiscardUnknownFields();
    theirs.DiscardUnknownFields();
    VELDER_FUZZ_CHECK(diff.Compare(ours, theirs), ours.ShortDebugString(), theirs.ShortDebugString());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytes = fuzz::input_text(data, size);
    check<korvel::CommandResponse>(bytes);
    check<korvel::PolicyResponse>(bytes);
    check<korvel::CredentialsResponse>(bytes);
    check<korvel::CertificateResponse>(bytes);
    check<korvel::ConfigurationResponse>(bytes);
    check<korvel::EventResponse>(bytes);
    check<korvel::MostrinRegistrationResponse>(bytes);
    return 0;
}
