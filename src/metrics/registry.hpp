#pragma once
// The registry one metrics server exposes: families in registration order,
// each under its name and its help text (stored with a period appended), and
// the OpenMetrics text of them all.
//
//   Registry r = registry_of(proxy_metrics());
//   std::string text;
//   auto ok = encode(r, text);   // HELP, TYPE and samples per family, then "# EOF"
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "metrics/family.hpp"
#include "metrics/proxy_metrics.hpp"

namespace velder::metrics {

class Registry {
public:
    struct Entry {
        std::string name;
        std::string help;  // with its period
        std::shared_ptr<const FamilyView> family;
    };

    // `help` is the text without its final period.
    void register_family(std::string name, std::string_view help, std::shared_ptr<const FamilyView> family);
    const std::vector<Entry>& entries() const noexcept { return entries_; }

private:
    std::vector<Entry> entries_;
};

// The twelve families of `metrics`, in exposition order.
Registry registry_of(const ProxyMetrics& metrics);

// Appends the exposition of `registry` to `out`: per family a HELP and a
// TYPE line, then one sample line per label set (a counter's sample name
// ends in "_total"); then "# EOF". On failure (the text could not be
// built) `out` holds what was written before it and no "# EOF", and the
// error is the failure's text.
tl::expected<void, std::string> encode(const Registry& registry, std::string& out);

}  // namespace velder::metrics
