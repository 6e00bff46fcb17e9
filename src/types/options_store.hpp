#pragma once

// The process-wide options: set once at start-up, then read by everyone
// through global_args() at the cost of one reference-count increment, or,
// where every request reads them, through global_args_ref() at none (a
// count shared by every worker thread is a cache line they all write).

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "types/options.hpp"

namespace velder::types {

using VelderArgsHandle = std::shared_ptr<const VelderExternalArgs>;

struct GlobalArgsSetError {
  enum class Kind { AlreadySet, SetInProgress } kind;
  VelderArgsHandle rejected;  // the record that was not stored

  // Names the kind and carries the refused record's diagnostic form.
  std::string message() const;
};

// A set-once cell. Readers never lock: the stored handle is published once
// and never replaced or freed.
class GlobalArgsCell {
 public:
  GlobalArgsCell() = default;
  GlobalArgsCell(const GlobalArgsCell&) = delete;
  GlobalArgsCell& operator=(const GlobalArgsCell&) = delete;
  ~GlobalArgsCell();

  // Of competing sets at most one succeeds.
  tl::expected<void, GlobalArgsSetError> set(VelderArgsHandle args);
  // The stored handle, or null while empty.
  VelderArgsHandle get() const;
  // The stored record without a handle (it is never freed), or null.
  const VelderExternalArgs* peek() const noexcept;

 private:
  enum State : int { Empty, Setting, Set };
  std::atomic<int> state_{Empty};
  std::atomic<const VelderArgsHandle*> stored_{nullptr};
};

// The process-wide cell, created empty on first use.
GlobalArgsCell& global_args_cell();
// Makes sure the cell exists.
void ensure_global_args_cell();

// The stored record, or while nothing is stored a new fallback record on
// every call (never stored).
VelderArgsHandle global_args();
// The same record by reference: the stored one, or while nothing is stored
// one fallback record made on first use. Valid for the life of the process.
const VelderExternalArgs& global_args_ref();

// The record global_args() returns while the store is empty.
VelderExternalArgs fallback_velder_args();
// A record for tests, with the given deployment model.
VelderExternalArgs velder_args_for_test(std::optional<VelderDeploymentModel> model = std::nullopt);

}  // namespace velder::types
