#include "cpu/AutoTuning.h"

#include <cctype>
#include <cstring>

#include "core/ClassData.h"
#include "core/MethodDesc.h"
#include "cpu/CSTVisitor.h"
#include "cpu/CallStackTree.h"
#include "cpu/RawId.h"
#include "cpu/TimingStatistics.h"
#include "runtime/DataWriter.h"

namespace mervolant {

namespace {

class CSTAutoTuneVisitor : public CSTVisitor {
 public:
  bool visit(CallStackTree* node) override {
    MethodDesc* method = node->method;
    if (method == nullptr || SpecialLine::isSpecial(node->line)) return true;
    method->_autoTuneCount += node->count;
    std::int64_t self = node->time;
    for (CallStackTree* child = node->getFirstChild(); child != nullptr; child = child->getNextSibling()) {
      self -= child->time;
    }
    const TimingStatistics* timing = node->getTiming();
    if (timing != nullptr && self < timing->waitingTime + timing->blockedTime + timing->netIoTime) return true;
    method->_autoTuneTime += self;
    total += self;
    return true;
  }

  std::int64_t total = 0;
};

bool startsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

} // namespace

bool isProxyClassName(const char* name) {
  if (name == nullptr) return false;
  if (startsWith(name, "$Proxy") || startsWith(name, "com.sun.proxy.")) return true;
  if (!startsWith(name, "jdk.proxy")) return false;
  const char* at = name + std::strlen("jdk.proxy");
  if (!std::isdigit(static_cast<unsigned char>(*at))) return false;
  while (std::isdigit(static_cast<unsigned char>(*at))) ++at;
  return *at == '.';
}

std::int64_t countAutoTuneTimes(CallStackTree* root) {
  CSTAutoTuneVisitor visitor;
  if (root != nullptr) accept(root, visitor);
  return visitor.total;
}

void OverheadHotspots::find(const std::vector<MethodDesc*>& methods, const std::vector<CallStackTree*>& trees,
                            std::int32_t minPerMille, std::int32_t maxAverage) {
  for (MethodDesc* method : methods) {
    method->_autoTuneTime = 0;
    method->_autoTuneCount = 0;
  }
  std::int64_t total = 0;
  for (CallStackTree* tree : trees) total += countAutoTuneTimes(tree);
  for (MethodDesc* method : methods) {
    std::uint32_t calls = method->_autoTuneCount;
    if (calls < kAutoTuneMinCalls) continue;
    if (method->_autoTuneTime * 1000 <= static_cast<std::int64_t>(minPerMille) * total) continue;
    if (method->_autoTuneTime / static_cast<std::int64_t>(calls) >= maxAverage) continue;
    if (_proposed.add(static_cast<std::int64_t>(rawId(method)))) _candidates.push_back(method);
  }
}

void OverheadHotspots::write(DataWriter& writer) {
  for (const MethodDesc* method : _candidates) {
    if (method == nullptr || method->_class == nullptr || isProxyClassName(method->_class->_name)) continue;
    writer.writeByte(1);
    writeRawId(writer, rawId(method));
  }
  writer.writeByte(0);
  _candidates.clear();
}

} // namespace mervolant
