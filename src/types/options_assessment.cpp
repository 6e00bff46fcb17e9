#include "types/options_assessment.hpp"

#include "types/options_store.hpp"

namespace velder::types {

AssessmentSettings assessment_settings_from_args() {
  const VelderArgsHandle args = global_args();
  AssessmentSettings s;
  s.aws_environment_vars = args->aws_environment_vars;
  s.mostrin_url = args->mostrin_url;
  s.kerberos_attestation_enabled = args->kerberos_args.kerberos_attestation_enabled;
  s.process_id_enabled = args->process_id_enabled;
  s.velder_deployment_model = args->velder_deployment_model;
  return s;
}

}  // namespace velder::types
