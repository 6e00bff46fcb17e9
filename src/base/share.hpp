#pragma once
// A share of `p`'s object whose references are counted on a block of its
// own: copies of the share never write the count that `p`'s other holders
// write. An object that every worker copies at every request (a cached
// directive, the control-plane client) would otherwise make that count's
// cache line travel between cores. The block holds one reference of `p`,
// so the object lives as long as any share of it does.
//
//   auto mine = base::share_counted_apart(shared);   // per thread, per connection
#include <memory>

namespace velder::base {

template <class T>
std::shared_ptr<T> share_counted_apart(const std::shared_ptr<T>& p) {
    if (!p) return nullptr;
    auto held = std::make_shared<const std::shared_ptr<T>>(p);
    return std::shared_ptr<T>(held, held->get());
}

}  // namespace velder::base
