#pragma once
// A grpc++ client of the fake command service, over TLS with the test CA.
#include <grpcpp/grpcpp.h>

#include <memory>

#include "korvel/zarv_commander.grpc.pb.h"
#include "support/fake_control_plane/fake_control_plane.hpp"

namespace velder::fakecp::test {

inline std::shared_ptr<grpc::Channel> commander_channel(FakeControlPlane& fake, int max_receive = -2) {
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = fake.ca().certificate_pem();
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride(fake.ec_host());
    if (max_receive != -2) args.SetMaxReceiveMessageSize(max_receive);
    return grpc::CreateCustomChannel(fake.commander().target(), grpc::SslCredentials(tls), args);
}

inline std::unique_ptr<korvel::ZarvCommander::Stub> commander_stub(FakeControlPlane& fake, int max_receive = -2) {
    return korvel::ZarvCommander::NewStub(commander_channel(fake, max_receive));
}

inline void with_deadline(grpc::ClientContext& ctx, std::chrono::milliseconds timeout) {
    ctx.set_deadline(std::chrono::system_clock::now() + timeout);
}

}  // namespace velder::fakecp::test
