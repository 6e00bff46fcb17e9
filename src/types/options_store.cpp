#include "types/options_store.hpp"

#include <cstdlib>

namespace velder::types {
namespace {

net::Url fixed_url(const char* text) {
  auto url = net::Url::parse(text);
  if (!url) std::abort();  // fixed texts always parse
  return std::move(*url);
}

net::SocketAddress fixed_destination() {
  auto addr = net::parse_socket_address("127.0.0.1:0");
  if (!addr) std::abort();
  return *addr;
}

}  // namespace

std::string GlobalArgsSetError::message() const {
  const char* what = kind == Kind::AlreadySet ? "AlreadySet" : "SetInProgress";
  return std::string("failed to set the process-wide options: ") + what + "(" +
         (rejected ? debug_form(*rejected) : std::string("None")) + ")";
}

GlobalArgsCell::~GlobalArgsCell() { delete stored_.load(std::memory_order_acquire); }

tl::expected<void, GlobalArgsSetError> GlobalArgsCell::set(VelderArgsHandle args) {
  int expected = Empty;
  if (!state_.compare_exchange_strong(expected, Setting, std::memory_order_acq_rel)) {
    const auto kind = expected == Set ? GlobalArgsSetError::Kind::AlreadySet : GlobalArgsSetError::Kind::SetInProgress;
    return tl::make_unexpected(GlobalArgsSetError{kind, std::move(args)});
  }
  stored_.store(new VelderArgsHandle(std::move(args)), std::memory_order_release);
  state_.store(Set, std::memory_order_release);
  return {};
}

VelderArgsHandle GlobalArgsCell::get() const {
  const VelderArgsHandle* p = stored_.load(std::memory_order_acquire);
  return p == nullptr ? VelderArgsHandle{} : *p;
}

const VelderExternalArgs* GlobalArgsCell::peek() const noexcept {
  const VelderArgsHandle* p = stored_.load(std::memory_order_acquire);
  return p == nullptr ? nullptr : p->get();
}

GlobalArgsCell& global_args_cell() {
  // Never destroyed: handles may be read during static destruction.
  static GlobalArgsCell* cell = new GlobalArgsCell();
  return *cell;
}

void ensure_global_args_cell() { (void)global_args_cell(); }

VelderArgsHandle global_args() {
  if (auto stored = global_args_cell().get()) return stored;
  return std::make_shared<const VelderExternalArgs>(fallback_velder_args());
}

const VelderExternalArgs& global_args_ref() {
  if (const VelderExternalArgs* stored = global_args_cell().peek()) return *stored;
  static const VelderExternalArgs* fallback = new VelderExternalArgs(fallback_velder_args());
  return *fallback;
}

VelderExternalArgs fallback_velder_args() {
  VelderExternalArgs a;
  a.mostrin_url = fixed_url("http://localhost:8080");
  a.termination_strategy = TerminationStrategy::Immediate;
  a.destination_address = fixed_destination();
  a.enable_event_sending_endpoint = false;
  return a;
}

VelderExternalArgs velder_args_for_test(std::optional<VelderDeploymentModel> model) {
  VelderExternalArgs a;
  a.mostrin_url = fixed_url("http://localhost:5000");
  a.velder_deployment_model = model;
  a.log_level = parse_log_level("info").value_or(LogLevel::Info);
  a.termination_strategy = TerminationStrategy::AwaitSigkill;
  a.max_events = 100;
  a.destination_address = fixed_destination();
  a.enable_event_sending_endpoint = false;
  return a;
}

}  // namespace velder::types
