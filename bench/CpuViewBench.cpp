// The call-tree view of a merged forest: 16 thread trees of 62500 nodes each
// (10^6 nodes) merged into the view tree for runnable time by the view-tree
// builder, then written as a view at 0 and at 5 per mille (the share of its
// parent below which a node's children are cut). The baseline does the same
// work with standard containers: it merges the same trees into a trie keyed
// by (parent, method, line) and writes the same view records with the same
// cut rules into a byte vector. Both sides print their reply bytes, which
// must agree.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <unordered_map>
#include <vector>

#include "BenchRatio.h"
#include "core/ClassData.h"
#include "core/ClassProfilingSession.h"
#include "core/MethodDesc.h"
#include "core/ProfilingSession.h"
#include "cpu/CallStackTree.h"
#include "cpu/CpuProfilingSession.h"
#include "cpu/CpuViewBuilder.h"
#include "cpu/RawId.h"
#include "cpu/ThreadData.h"
#include "cpu/TreeWalk.h"
#include "runtime/ByteArrayDataReader.h"
#include "runtime/CharVectorDataWriter.h"

namespace mervolant {
namespace {

constexpr int kThreads = 16;
constexpr int kNodesPerThread = 62500;
// No depth limit is reached (the trees are far shallower), so only the share
// of the parent cuts.
constexpr int kMaxDepth = 9999;

volatile std::int64_t gSink;

// A random tree of n nodes below the record's root: mostly deep (the parent
// is one of the last nodes added), methods and lines drawn so that threads
// share some of their paths; every node has its own time, its ancestors
// include it.
void growTree(ThreadData* t, int n, const std::vector<MethodDesc*>& methods, std::mt19937& rng) {
  std::vector<CallStackTree*> all{t->_cpuRoot};
  for (int i = 0; i < n; ++i) {
    std::size_t back = 1 + rng() % std::min<std::size_t>(all.size(), 48);
    CallStackTree* parent = all[all.size() - back];
    CallStackTree* c = parent->addChild(methods[rng() % methods.size()], static_cast<std::uint16_t>(rng() % 3), &t->_pool);
    c->time = rng() % 1000;
    c->count = 1 + rng() % 3;
    all.push_back(c);
  }
  for (std::size_t i = all.size(); i-- > 1;) all[i]->parent->time.add(all[i]->time);
}

// The request of an all-threads view in runnable mode, aggregation 0, no
// selection, no removal.
std::vector<char> viewRequest() {
  CharVectorDataWriter w(nullptr, nullptr);
  w.writeInt(0);
  w.writeShort(0);
  w.writeByte(0);
  w.writeShort(0);
  w.writeInt(0);
  writeRawId(w, 0);
  w.writeInt(MODE_RUNNABLE);
  for (int i = 0; i < 4; ++i) w.writeInt(0);
  w.flush();
  return w.getBytes();
}

// The baseline's merged tree.
struct PlainNode {
  const MethodDesc* method;
  std::uint16_t line;
  std::int64_t time;
  std::uint32_t count;
  std::vector<std::size_t> children;
};

struct KeyHash {
  std::size_t operator()(const std::tuple<std::size_t, const MethodDesc*, std::uint16_t>& k) const {
    return std::get<0>(k) * 1000003u ^ reinterpret_cast<std::uintptr_t>(std::get<1>(k)) ^ std::get<2>(k);
  }
};

class PlainView {
 public:
  void merge(const std::vector<ThreadData*>& threads) {
    nodes_.assign(1, PlainNode{nullptr, 0, 0, 0, {}});
    index_.clear();
    std::vector<std::size_t> path;
    for (ThreadData* t : threads) {
      // The root's own values join the merged root.
      nodes_[0].time += t->_cpuRoot->time;
      nodes_[0].count += t->_cpuRoot->count;
      walkEnterLeave(
          t->_cpuRoot,
          [&](CallStackTree* n) {
            if (n == t->_cpuRoot) {
              path.assign(1, 0);
              return;
            }
            auto key = std::make_tuple(path.back(), static_cast<const MethodDesc*>(n->method), n->line);
            auto it = index_.find(key);
            if (it == index_.end()) {
              it = index_.emplace(key, nodes_.size()).first;
              nodes_[path.back()].children.push_back(nodes_.size());
              nodes_.push_back(PlainNode{n->method, n->line, 0, 0, {}});
            }
            nodes_[it->second].time += n->time;
            nodes_[it->second].count += n->count;
            path.push_back(it->second);
          },
          [&](CallStackTree*) { path.pop_back(); });
    }
  }

  // The view records of the same rules: threshold 0 (children with time),
  // the share of the parent against perMille, fields after the children and
  // an empty payload part.
  void write(int perMille) {
    out_.clear();
    struct Frame {
      std::size_t node;
      std::size_t next;
    };
    std::vector<Frame> open;
    if (openNode(0, SIZE_MAX, perMille)) {
      open.push_back({0, 0});
    } else {
      closeNode(0);
    }
    while (!open.empty()) {
      Frame& f = open.back();
      const PlainNode& n = nodes_[f.node];
      while (f.next < n.children.size() && nodes_[n.children[f.next]].time <= 0) ++f.next;
      if (f.next == n.children.size()) {
        closeNode(f.node);
        open.pop_back();
        continue;
      }
      std::size_t c = n.children[f.next++];
      if (openNode(c, f.node, perMille)) {
        open.push_back({c, 0});
      } else {
        closeNode(c);
      }
    }
  }

  std::size_t size() const { return nodes_.size(); }
  std::size_t bytes() const { return out_.size(); }

 private:
  bool openNode(std::size_t n, std::size_t parent, int perMille) {
    out_.push_back(1);
    const PlainNode& node = nodes_[n];
    const bool children = parent == SIZE_MAX || nodes_[parent].time == 0 ||
                          node.time * 1000 / nodes_[parent].time >= perMille;
    if (!children && !node.children.empty()) out_.push_back(2);
    return children;
  }

  void closeNode(std::size_t n) {
    const PlainNode& node = nodes_[n];
    out_.push_back(0);
    put(rawId(node.method), 8, true);
    put(node.line, 2, false);
    put(static_cast<std::uint64_t>(node.time), 8, false);
    put(node.count, 4, false);
    put(0, 4, false);  // no probe-event flags, no payloads
    put(0, 3, false);
  }

  void put(std::uint64_t v, int bytes, bool hostOrder) {
    for (int i = 0; i < bytes; ++i) {
      int shift = hostOrder ? 8 * i : 8 * (bytes - 1 - i);
      out_.push_back(static_cast<char>(v >> shift));
    }
  }

  std::vector<PlainNode> nodes_;
  std::unordered_map<std::tuple<std::size_t, const MethodDesc*, std::uint16_t>, std::size_t, KeyHash> index_;
  std::vector<char> out_;
};

void callTreeView() {
  ProfilingSession session;
  session._cpuMode = CPU_MODE_SAMPLING;
  ClassProfilingSession classes(&session);
  session._classSession = &classes;
  CpuProfilingSession cpu(&session, "");
  auto* owner = new ClassData("com.example.Bench", 0);
  std::vector<MethodDesc*> methods;
  for (int i = 0; i < 300; ++i) methods.push_back(new MethodDesc(owner, "m", 1));
  std::mt19937 rng(11);
  for (int i = 0; i < kThreads; ++i) {
    auto* t = new ThreadData();
    growTree(t, kNodesPerThread, methods, rng);
    cpu._threads.push_back(t);
  }
  const std::vector<char> request = viewRequest();
  CpuViewData& view = cpu._callTreeViewData;
  AnnotationMap noPayloads{0.75f};
  CharVectorDataWriter reply(nullptr, nullptr);
  PlainView plain;
  for (int perMille : {0, 5}) {
    std::size_t viewBytes = 0;
    auto measured = [&] {
      ByteArrayDataReader reader(request.data(), static_cast<int>(request.size()));
      buildViewTree(cpu._viewSource, reader, nullptr, view, false, nullptr, nullptr);
      reply.clear();
      view.viewTree->writeView(reply, 0, nullptr, 0, perMille, kMaxDepth, &noPayloads, false, false, false);
      reply.flush();
      viewBytes = reply.getBytes().size();
      gSink = static_cast<std::int64_t>(viewBytes);
    };
    auto baseline = [&] {
      plain.merge(cpu._threads);
      plain.write(perMille);
      gSink = static_cast<std::int64_t>(plain.bytes());
    };
    char name[64];
    std::snprintf(name, sizeof name, "build + write view, %d per mille", perMille);
    bench::compare(name, kThreads * kNodesPerThread, measured, baseline, 7);
    std::size_t merged = 0;
    forEachPreOrder(view.viewTree, [&](CallStackTree*) { ++merged; });
    std::printf("  %zu merged nodes (baseline %zu), reply %zu bytes (baseline %zu)%s\n", merged, plain.size(),
                viewBytes, plain.bytes(), viewBytes == plain.bytes() ? "" : "  MISMATCH");
  }
}

} // namespace
} // namespace mervolant

int main() {
  std::printf("Both sides merge the same 16 thread trees for runnable time and write the same view records.\n");
  mervolant::callTreeView();
  return 0;
}
