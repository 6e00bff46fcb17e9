#include "test_records.hpp"

namespace velder::json::test {

const Enum<Severity>& json_enum(const Severity*) {
    static const auto e = Enum<Severity>("Severity")
                              .variant(Severity::Info, "Info", "Info", {"info"})
                              .variant(Severity::Warning, "Warning", "Warning", {"warning"})
                              .variant(Severity::Error, "Error", "Error", {"error"});
    return e;
}

const Enum<Mode>& json_enum(const Mode*) {
    static const auto e =
        Enum<Mode>("Mode").variant(Mode::Full, "full", "Full").variant(Mode::None, "none", "None");
    return e;
}

const Record<Workload>& json_record(const Workload*) {
    static const auto r = Record<Workload>("Workload")
                              .optional("id", &Workload::id)
                              .optional("name", &Workload::name)
                              .defaulted("tls", &Workload::tls, NullAsDefault<bool>{});
    return r;
}

const Record<Endpoint>& json_record(const Endpoint*) {
    static const auto r = Record<Endpoint>("Endpoint")
                              .optional({"application_protocol", "applicationProtocol"},
                                        &Endpoint::application_protocol)
                              .required("host", &Endpoint::host)
                              .required("port", &Endpoint::port)
                              .defaulted("tls", &Endpoint::tls, NullAsDefault<bool>{})
                              .defaulted("mode", &Endpoint::mode);
    return r;
}

const Record<Message>& json_record(const Message*) {
    static const auto r = Record<Message>("Message")
                              .required("message", &Message::message)
                              .required("severity", &Message::severity);
    return r;
}

const Record<Directive>& json_record(const Directive*) {
    static const auto r = Record<Directive>("Directive")
                              .required("id", &Directive::id)
                              .optional({"resource_set_id", "resourceSetId"}, &Directive::resource_set_id)
                              .optional("client", &Directive::client)
                              .required({"target", "targetWorkload"}, &Directive::target)
                              .optional("errors", &Directive::errors)
                              .optional("match", &Directive::match)
                              .optional("data", &Directive::data)
                              .omit_if_none();
    return r;
}

}  // namespace velder::json::test
