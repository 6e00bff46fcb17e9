#include "assessment/cache.hpp"

namespace velder::assessment {

AssessmentCache new_assessment_cache(WallClock clock) {
    return AssessmentCache{
        CacheCell<AwsEc2Metadata>(kCacheLifetime, clock),
        CacheCell<AwsEcsMetadata>(kCacheLifetime, clock),
        CacheCell<StsGetCallerIdentityRequestParameters>(kStsParametersLifetime, clock),
        CacheCell<AzureAttestationMetadata>(kCacheLifetime, clock),
        CacheCell<HostAssessment>(kCacheLifetime, clock),
        // Stored with the document's own expiry; the lifetime is never used.
        CacheCell<KerberosAssessment>(kCacheLifetime, clock),
        CacheCell<AwsLambdaInfo>(kCacheLifetime, clock),
    };
}

const AssessmentCache& shared_assessment_cache() {
    static const AssessmentCache cache = new_assessment_cache();
    return cache;
}

}  // namespace velder::assessment
