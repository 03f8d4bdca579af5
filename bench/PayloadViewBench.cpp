// A payload view of 10^5 payload nodes: the call-tree view written with the
// payload bytes of each node asked from the Java half (one call into Java per
// node, in an embedded JVM) against the same view written with the same
// bytes taken from a table in C++, which is the tree walk and the writing
// alone. Both sides write byte-identical replies.
//
//   bench_PayloadViewBench [rounds [warm-up seconds]]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <jni.h>

#include "BenchJvm.h"
#include "BenchRatio.h"
#include "cpu/Annotations.h"
#include "cpu/CallStackTree.h"
#include "cpu/CallStackTreePool.h"
#include "cpu/ProbePayloads.h"
#include "runtime/CharVectorDataWriter.h"

namespace mervolant {
namespace {

constexpr int kNodes = 100000;

jlong gNextMark = 0;

void JNICALL fillPayloadInfo(JNIEnv* env, jclass, jlongArray info, jint, jboolean, jlong, jint, jlongArray) {
  const jlong values[7] = {gNextMark, 0, 0, 0, 0, 0, 0};
  env->SetLongArrayRegion(info, 0, 7, values);
}

JNIEnv* createJvm() { return bench::createJvm(MERVOLANT_AGENT_JAR, "-Xrs"); }

// The same bytes as the Java half's, from a table filled by asking it once.
class TablePayloads final : public ViewPayloadSource {
 public:
  bool writeNodePayloads(DataWriter& writer, const CallStackTree*, const AnnotationList& list) override {
    writer.writeByte(0);
    const std::vector<char>& bytes = table[static_cast<std::size_t>(list.front().id)];
    writer.writeBytes(bytes.data(), static_cast<int>(bytes.size()));
    return true;
  }
  bool writeProbeTreeBytes(DataWriter&, const CallStackTree*) override { return false; }

  std::vector<std::vector<char>> table;
};

int run(int rounds, double warmSeconds) {
  JNIEnv* env = createJvm();
  if (env == nullptr) {
    std::fprintf(stderr, "no JVM\n");
    return 1;
  }
  jclass handler = env->FindClass("com/mervolant/agent/probe/ProbeHandler");
  JNINativeMethod fill{const_cast<char*>("fillPayloadInfo0"), const_cast<char*>("([JIZJI[J)V"),
                       reinterpret_cast<void*>(&fillPayloadInfo)};
  if (handler == nullptr || env->RegisterNatives(handler, &fill, 1) != JNI_OK) {
    std::fprintf(stderr, "no probe handler\n");
    return 1;
  }
  jmethodID record = env->GetStaticMethodID(handler, "recordPayload", "(Ljava/lang/String;Ljava/lang/String;J)I");
  jstring probe = env->NewStringUTF("jdbc");
  for (int i = 1; i <= kNodes; ++i) {
    gNextMark = i;
    jstring text = env->NewStringUTF(("SELECT * FROM t WHERE id = " + std::to_string(i % 1000)).c_str());
    env->CallStaticIntMethod(handler, record, probe, text, static_cast<jlong>(i % 50));
    env->DeleteLocalRef(text);
  }

  // 1000 chains of 100 nodes, each node with its own mark.
  CallStackTreePool pool;
  CallStackTree* root = pool.newNode();
  AnnotationMap payloads{0.75f};
  auto* methods = new char[64];
  std::vector<CallStackTree*> nodes;
  for (int chain = 0; chain < kNodes / 100; ++chain) {
    CallStackTree* n = root;
    for (int d = 0; d < 100; ++d) {
      n = n->addChild(reinterpret_cast<MethodDesc*>(methods + (chain + d) % 64), static_cast<std::uint16_t>(d), &pool);
      nodes.push_back(n);
    }
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    nodes[i]->time = 1;
    nodes[i]->setMark(static_cast<std::uint32_t>(i + 1));
    payloads.put(AnnotationMap::keyOf(nodes[i]), new AnnotationList{{0, static_cast<std::int32_t>(i + 1)}});
  }
  for (std::size_t i = nodes.size(); i-- > 0;) {
    if (nodes[i]->parent != nullptr) nodes[i]->parent->time.add(nodes[i]->time);
  }

  TablePayloads table;
  table.table.resize(nodes.size() + 1);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    CharVectorDataWriter w(env, nullptr);
    javaViewPayloads().writeNodePayloads(w, nodes[i], *payloads.get(AnnotationMap::keyOf(nodes[i])));
    w.flush();
    std::vector<char> bytes = w.getBytes();
    table.table[i + 1].assign(bytes.begin() + 1, bytes.end());  // without the byte 0 before them
  }

  std::vector<char> javaReply;
  std::vector<char> tableReply;
  auto measured = [&] {
    CharVectorDataWriter w(env, nullptr);
    root->writeView(w, 0, nullptr, 0, 0, -1, &payloads, false, false, false, &javaViewPayloads());
    w.flush();
    javaReply = w.getBytes();
  };
  auto baseline = [&] {
    CharVectorDataWriter w(env, nullptr);
    root->writeView(w, 0, nullptr, 0, 0, -1, &payloads, false, false, false, &table);
    w.flush();
    tableReply = w.getBytes();
  };
  measured();
  baseline();
  if (javaReply != tableReply) {
    std::fprintf(stderr, "the two replies differ\n");
    return 1;
  }
  std::printf("payload view of %d payload nodes, %zu bytes per reply\n", kNodes, javaReply.size());
  bench::compare("view, payloads from Java per node / table", kNodes, measured, baseline, rounds, warmSeconds);
  clearAnnotationMap(payloads);
  root->recycle(&pool);
  return 0;
}

} // namespace
} // namespace mervolant

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 11;
  const double warm = argc > 2 ? std::atof(argv[2]) : 1.0;
  return mervolant::run(rounds > 0 ? rounds : 11, warm > 0 ? warm : 1.0);
}
