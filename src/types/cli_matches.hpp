#pragma once

// The result of a parse: for every option that received values (from the
// command line, the environment or a default), its raw texts and typed values.
// The record filling takes values out by option id and type.

#include <any>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include <tl/expected.hpp>

namespace velder::types::cli {

enum class ValueSource { Default, Environment, CommandLine };

struct MatchedArg {
  ValueSource source = ValueSource::Default;
  std::vector<std::string> raw;  // one text per value, after list splitting
  std::vector<std::any> values;  // typed, parallel to raw
};

// Access by an id the parse does not know, or with the wrong type: a
// disagreement between definition and record, never caused by user input.
struct MatchesError {
  enum class Kind { UnknownId, Downcast } kind;
  std::string description;
};

class ArgMatches {
 public:
  // Ids the command defines; accessing others is an UnknownId error.
  void define(std::string id) { defined_.emplace(std::move(id), true); }
  void set(const std::string& id, MatchedArg arg) { args_[id] = std::move(arg); }

  bool contains(std::string_view id) const { return args_.find(id) != args_.end(); }
  const MatchedArg* get(std::string_view id) const {
    auto it = args_.find(id);
    return it == args_.end() ? nullptr : &it->second;
  }

  // Removes the option's first value; none when the option has no value.
  template <typename T>
  tl::expected<std::optional<T>, MatchesError> remove_one(std::string_view id) {
    auto many = remove_many<T>(id);
    if (!many) return tl::make_unexpected(many.error());
    if (!*many || (*many)->empty()) return std::optional<T>{};
    return std::optional<T>{std::move((*many)->front())};
  }

  // Removes all the option's values; none when the parse did not carry it.
  template <typename T>
  tl::expected<std::optional<std::vector<T>>, MatchesError> remove_many(std::string_view id) {
    if (defined_.find(id) == defined_.end()) {
      return tl::make_unexpected(MatchesError{
          MatchesError::Kind::UnknownId,
          "Unknown argument or group id. Make sure you are using the argument id and not the short or long flags"});
    }
    auto it = args_.find(id);
    if (it == args_.end()) return std::optional<std::vector<T>>{};
    std::vector<T> out;
    out.reserve(it->second.values.size());
    for (auto& v : it->second.values) {
      T* typed = std::any_cast<T>(&v);
      if (typed == nullptr) {
        return tl::make_unexpected(MatchesError{MatchesError::Kind::Downcast,
                                                std::string("Could not downcast to ") + typeid(T).name() +
                                                    ", need to downcast to " + v.type().name()});
      }
      out.push_back(std::move(*typed));
    }
    args_.erase(it);
    return std::optional<std::vector<T>>{std::move(out)};
  }

 private:
  std::map<std::string, MatchedArg, std::less<>> args_;
  std::map<std::string, bool, std::less<>> defined_;
};

}  // namespace velder::types::cli
