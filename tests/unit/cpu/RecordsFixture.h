#pragma once
// Class and method records for the tree tests: classes of a kind and methods
// with a filter state, owned by the fixture.
#include <cstring>
#include <memory>
#include <vector>

#include "core/ClassData.h"
#include "core/MethodDesc.h"

namespace mervolant {
namespace test {

class Records {
 public:
  Records() : ordinary_(klass(0, "com.example.App")) {}

  ClassData* klass(int kind, const char* name) {
    classes_.push_back(std::make_unique<ClassData>(name, kind));
    return classes_.back().get();
  }
  // A method of `owner` (the ordinary class by default) in filter state
  // 0 shown, 1 filtered or 2 folded into its class.
  MethodDesc* method(int filter, ClassData* owner = nullptr, const char* name = "run") {
    methods_.push_back(
        std::make_unique<MethodDesc>(owner != nullptr ? owner : ordinary_, name, static_cast<int>(std::strlen(name))));
    methods_.back()->_filterState = static_cast<std::uint8_t>(filter);
    return methods_.back().get();
  }
  ClassData* ordinary() const { return ordinary_; }

 private:
  std::vector<std::unique_ptr<ClassData>> classes_;
  std::vector<std::unique_ptr<MethodDesc>> methods_;
  ClassData* ordinary_;
};

} // namespace test
} // namespace mervolant
