#pragma once

// The settings of one gathering of assessments, built afresh from the
// process-wide options for every gathering.

#include <optional>
#include <string>

#include "net/url.hpp"
#include "types/enums.hpp"
#include "types/options_groups.hpp"

namespace velder::types {

struct AssessmentSettings {
  std::optional<net::Url> mostrin_url;
  bool kerberos_attestation_enabled = false;
  std::optional<VelderDeploymentModel> velder_deployment_model;
  bool process_id_enabled = false;
  AwsEnvironmentVariablesArgs aws_environment_vars;
  // Not fed by the options: always absent when built from them.
  std::optional<std::string> trusted_oidc_token;
  std::optional<std::string> resource_set_id;

  friend bool operator==(const AssessmentSettings&, const AssessmentSettings&) = default;
};

// Reads the options through global_args(); cannot fail.
AssessmentSettings assessment_settings_from_args();

}  // namespace velder::types
