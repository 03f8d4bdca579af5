// Payload hot spots (command 57), payload trees (105) and the subtree of
// the stored payload view (106).
#include "cpu/PayloadHotspots.h"

#include <cstdlib>
#include <memory>
#include <vector>

#include "core/ClassProfilingSession.h"
#include "core/JavaBridge.h"
#include "cpu/CSTMergeVisitor.h"
#include "cpu/CallStackTree.h"
#include "cpu/CpuProfilingSession.h"
#include "cpu/CpuViewBuilder.h"
#include "cpu/ProbePayloads.h"
#include "cpu/RawId.h"
#include "runtime/DataReader.h"
#include "runtime/DataWriter.h"
#include "runtime/IntHashSet.h"

namespace mervolant {

namespace {

constexpr std::int32_t kOriginTreeMask = CST_METHOD | CST_TIME | CST_COUNT | CST_LINE;  // 46
constexpr int kFilteredSlot = 11;
constexpr std::uint32_t kAllBitsMark = 0xFFFFFFFFu;

bool threw(JNIEnv* env) {
  if (!env->ExceptionCheck()) return false;
  clearJavaException(env);
  return true;
}

// The payload ids (flag 0) of the node's list in the map, or none.
std::vector<jint> payloadIdsOf(const CallStackTree* node, AnnotationMap* map) {
  std::vector<jint> ids;
  const TimingStatistics* t = node->getTiming();
  if (t == nullptr || t->mark.get() == 0 || map == nullptr) return ids;
  const AnnotationList* list = map->get(AnnotationMap::keyOf(node));
  if (list == nullptr) return ids;
  for (const Annotation& a : *list) {
    if (a.flag == 0) ids.push_back(a.id);
  }
  return ids;
}

// The Java half's one PayloadHotspots object, or null (then the request
// answers its empty form).
jobject payloadHotspotsObject(JNIEnv* env) {
  bindPayloadHotspotsMethods(env);
  jobject object = env->CallStaticObjectMethod(annotationHotspotsClass, getAnnotationHotspotsMethod);
  if (threw(env)) return nullptr;
  return object;
}

MethodDesc* pseudoMethod(ProfilingSession* session, int slot) {
  const ClassProfilingSession* classes = session != nullptr ? session->_classSession : nullptr;
  return classes != nullptr ? classes->mergedNodeMethod(slot) : nullptr;
}

bool filterActive(const PayloadClassViewFilterProvider& filter) {
  return filter.list() != nullptr && filter.list()->count() > 0;
}

// The origins of one hot spot as three long arrays of one length (node
// addresses, times, counts); false when the Java half answered another shape.
bool readOrigins(JNIEnv* env, jobjectArray arrays, std::vector<jlong> (&columns)[3]) {
  if (env->GetArrayLength(arrays) != 3) return false;
  for (int i = 0; i < 3; ++i) {
    auto column = static_cast<jlongArray>(env->GetObjectArrayElement(arrays, i));
    if (threw(env) || column == nullptr) return false;
    const jsize n = env->GetArrayLength(column);
    columns[i].resize(static_cast<std::size_t>(n));
    if (n > 0) env->GetLongArrayRegion(column, 0, n, columns[i].data());
    env->DeleteLocalRef(column);
    if (threw(env)) return false;
  }
  return columns[0].size() == columns[1].size() && columns[0].size() == columns[2].size();
}

} // namespace

namespace AnnotationHotspots {

bool CSTAnnotationHotspotVistor::visit(CallStackTree* node) {
  if (failed) return false;
  std::vector<jint> ids = payloadIdsOf(node, payloadMap);
  if (ids.empty()) return true;
  jintArray intArray = env->NewIntArray(static_cast<jsize>(ids.size()));
  if (intArray == nullptr) {
    clearJavaException(env);
    failed = true;
    return false;
  }
  env->SetIntArrayRegion(intArray, 0, static_cast<jsize>(ids.size()), ids.data());
  handedOut.insert(rawId(node));
  addPayload(node, intArray);
  env->DeleteLocalRef(intArray);
  return true;
}

void CSTAnnotationHotspotVistor::addPayload(CallStackTree* node, jintArray ids) {
  env->CallNonvirtualVoidMethod(object, annotationHotspotsClass, addAnnotationsMethod, collector, payloadName,
                                static_cast<jlong>(rawId(node)), ids);
  threw(env);
}

void CSTAnnotationCallTreeVistor::addPayload(CallStackTree* node, jintArray ids) {
  result = Result{0, 0};
  if (payloadFilterActive && node->parent == nullptr) return;
  CallStackTree* target = node;
  if (node->parent == nullptr) {
    target = node->findChild(filteredMethod, 0);
    if (target == nullptr) {
      target = node->addChild(filteredMethod, 0, pool);
      target->setMark(kAllBitsMark);
    }
  }
  env->CallNonvirtualVoidMethod(object, annotationHotspotsClass, getPayloadValueForTreeMethod,
                                static_cast<jlong>(rawId(target)), ids, threadStateMode,
                                static_cast<jlong>(rawId(&result)));
  if (threw(env)) return;
  std::int64_t time = 0;
  std::int64_t count = 0;
  if (!takeTreeValue(env, object, &result, &time, &count)) return;
  result = Result{time, static_cast<std::uint32_t>(count)};
  target->addTime(result.time, true);
  target->addCount(result.count, true);
}

} // namespace AnnotationHotspots

void addOriginPath(CallStackTree* target, CallStackTreePool* pool, const CallStackTree* node,
                   const CallStackTree* stop, std::int64_t time, std::uint32_t count) {
  CallStackTree* cur = target;
  for (const CallStackTree* n = node; n != nullptr; n = n->parent) {
    const bool atStop = n == stop;
    if (cur != target && (n->method == nullptr || atStop)) return;
    MethodDesc* method = atStop ? nullptr : n->method;
    const std::uint16_t line = n->line >= SpecialLine::kLowest ? 0 : n->line;
    CallStackTree* child = cur->findOrAddChild(method, line, pool);
    child->time.add(time);
    child->count.add(count);
    if (atStop) return;
    cur = child;
  }
}

jlongArray idSetToLongArray(JNIEnv* env, const IntHashSet* set) {
  if (set == nullptr || set->count() == 0) return nullptr;
  std::vector<jlong> ids;
  for (IntHashSet::Enumerator e = set->enumerator(); e.hasMoreElements();) ids.push_back(e.nextElement()->key);
  jlongArray array = env->NewLongArray(static_cast<jsize>(ids.size()));
  if (array == nullptr) {
    clearJavaException(env);
    return nullptr;
  }
  env->SetLongArrayRegion(array, 0, static_cast<jsize>(ids.size()), ids.data());
  return array;
}

bool takeTreeValue(JNIEnv* env, jobject hotspots, const void* record, std::int64_t* time, std::int64_t* count) {
  // The Java half names the record it answers for; an answer for any other
  // address is not taken.
  if (env->GetLongField(hotspots, treeValueRecordField) != static_cast<jlong>(rawId(record))) return false;
  *time = env->GetLongField(hotspots, treeValueTimeField);
  *count = env->GetLongField(hotspots, treeValueCountField);
  env->SetLongField(hotspots, treeValueRecordField, 0);
  return !threw(env);
}

CallStackTree* CpuProfilingSession::buildPayloadView(DataReader* reader, JNIEnv* env) {
  CpuViewData& view = _payloadViewData;
  buildViewTree(_viewSource, *reader, env, view, true, nullptr, nullptr);
  CallStackTree none;
  CallStackTree* start = (view.viewTree != nullptr ? view.viewTree : &none)->findByPath(*reader);
  if (start == nullptr || start == &none) start = view.viewTree;
  return start;
}

void CpuProfilingSession::storePayloadView(DataReader* reader, CallStackTree* node) {
  _payloadFilter.readFilters(*reader);
  CpuViewData& view = _payloadViewData;
  if (_filteredPayloadView != nullptr) {
    _viewSource.removeMarks(_filteredPayloadView, view.annotations);
    _filteredPayloadView->recycle(&_pool);
    _filteredPayloadView = nullptr;
  }
  if (node == nullptr || !filterActive(_payloadFilter)) {
    _storedPayloadView = node;
    return;
  }
  CSTMergeVisitor& merge = _viewSource.mergeVisitor();
  armMerge(merge, _viewSource, MODE_RUNNABLE, 0, &view.annotations, &view.annotations, true, nullptr);
  merge.provider = &_payloadFilter;
  merge.exceptionalComparisonType = view.threadStateMode == -1 ? MODE_RUNNABLE : view.threadStateMode;
  CallStackTree* copy = _pool.newNode();
  merge.mergeInto(node, copy);
  _filteredPayloadView = copy;
  _storedPayloadView = copy;
}

void CpuProfilingSession::writePayloadHotspotView(DataWriter* writer, DataReader* reader, JNIEnv* env) {
  CpuViewData& view = _payloadViewData;
  CallStackTree* start = buildPayloadView(reader, env);
  const bool wholeView = start == view.viewTree;
  storePayloadView(reader, start);
  CallStackTree* root = _storedPayloadView;
  const std::int32_t mode = view.threadStateMode;

  std::unique_ptr<char, decltype(&std::free)> name(reader->readString(), &std::free);
  const std::int32_t n = reader->readInt();
  std::vector<std::int32_t> wanted;
  for (std::int32_t i = 0; i < n; ++i) {
    wanted.push_back(reader->readInt());
    if (reader->isFailed()) break;
  }
  // The empty form of the answer: no hot spots, no origins.
  auto answerEmpty = [&](jobject object) {
    if (env != nullptr) clearJavaException(env);
    writer->writeByte(0);
    writer->writeByte(0);
    writer->writeByte(0);
    if (object != nullptr) env->DeleteLocalRef(object);
    writeDescriptors(writer);
  };
  jobject object = env != nullptr ? payloadHotspotsObject(env) : nullptr;
  jstring payloadName = object != nullptr ? javaStringFromUtf8(env, name.get() != nullptr ? name.get() : "") : nullptr;
  if (payloadName == nullptr) {
    answerEmpty(object);
    return;
  }
  jobject collector = writer->getContext();
  env->CallNonvirtualVoidMethod(object, annotationHotspotsClass, hotspotsResetMethod);
  threw(env);
  AnnotationHotspots::CSTAnnotationHotspotVistor visitor(env, object, collector, &view.annotations, payloadName);
  if (root != nullptr) accept(root, visitor);
  if (visitor.failed) {
    // The view was handed over only in part: no hot spots rather than wrong ones.
    env->DeleteLocalRef(payloadName);
    answerEmpty(object);
    return;
  }
  jlongArray threads = idSetToLongArray(env, wholeView ? view.threadSelection : nullptr);
  env->CallNonvirtualVoidMethod(object, annotationHotspotsClass, addUnrecordedMethod, collector, payloadName, threads);
  threw(env);
  if (threads != nullptr) env->DeleteLocalRef(threads);
  env->DeleteLocalRef(payloadName);

  auto bytes = static_cast<jbyteArray>(
      env->CallNonvirtualObjectMethod(object, annotationHotspotsClass, getHotspotRootsBytesMethod, collector, mode));
  if (threw(env)) bytes = nullptr;
  if (!appendJavaByteArray(*writer, env, bytes)) {
    writer->writeByte(0);
    writer->writeByte(0);
  }
  for (std::int32_t id : wanted) {
    auto arrays = static_cast<jobjectArray>(
        env->CallNonvirtualObjectMethod(object, annotationHotspotsClass, getHotspotOriginsMethod, id, mode));
    if (threw(env) || arrays == nullptr) continue;
    std::vector<jlong> columns[3];
    const bool shaped = readOrigins(env, arrays, columns);
    env->DeleteLocalRef(arrays);
    if (!shaped) continue;  // an answer of another shape leaves the id out
    CallStackTree* a = _pool.newNode();
    CallStackTree* b = _pool.newNode();
    for (std::size_t j = 0; j < columns[0].size(); ++j) {
      const auto address = static_cast<std::uint64_t>(columns[0][j]);
      if (address == 0 || visitor.handedOut.count(address) == 0) continue;
      const auto* origin = reinterpret_cast<const CallStackTree*>(static_cast<std::uintptr_t>(address));
      std::int64_t count = columns[2][j];
      CallStackTree* target = a;
      if (count < 0) {
        count = -count;
        target = b;
      }
      addOriginPath(target, &_pool, origin, root, columns[1][j], static_cast<std::uint32_t>(count));
    }
    writer->writeByte(1);
    writer->writeInt(id);
    a->write(*writer, kOriginTreeMask, false);
    b->write(*writer, kOriginTreeMask, false);
    a->recycle(&_pool);
    b->recycle(&_pool);
  }
  writer->writeByte(0);
  env->DeleteLocalRef(object);
  writeDescriptors(writer);
}

void CpuProfilingSession::writePayloadTree(DataWriter* writer, DataReader* reader, JNIEnv* env) {
  CpuViewData& view = _payloadViewData;
  CallStackTree* start = buildPayloadView(reader, env);
  const bool wholeView = start == view.viewTree;
  const std::int32_t depth = reader->readInt();
  if (depth > 10000 || view.threadStateMode == MODE_ALL_STATES) view.timeThreshold = -1;
  const std::int32_t maxDepth = depth < 10000 ? depth : -1;
  std::unique_ptr<char, decltype(&std::free)> kind(reader->readString(), &std::free);
  const bool hasDetail = reader->readBoolean();
  std::unique_ptr<char, decltype(&std::free)> detail(nullptr, &std::free);
  bool first = true;
  std::int32_t value = 0;
  bool second = true;
  if (hasDetail) {
    detail.reset(reader->readString());
    first = reader->readBoolean();
    value = reader->readInt();
    second = reader->readBoolean();
  }
  storePayloadView(reader, start);
  const bool filtered = filterActive(_payloadFilter);
  CallStackTree none;
  CallStackTree* root = _storedPayloadView != nullptr ? _storedPayloadView : &none;

  std::int32_t flags = 0;
  jobject object = env != nullptr ? payloadHotspotsObject(env) : nullptr;
  if (object != nullptr) {
    CSTClearVisitor clear(false);
    accept(root, clear);
    jstring kindString = javaStringFromUtf8(env, kind.get() != nullptr ? kind.get() : "");
    jstring detailString = detail != nullptr ? javaStringFromUtf8(env, detail.get()) : nullptr;
    clearJavaException(env);
    flags = env->CallNonvirtualIntMethod(object, annotationHotspotsClass, initPayloadTreeMethod,
                                         writer->getContext(), kindString, detailString,
                                         static_cast<jboolean>(first), value, static_cast<jboolean>(second));
    if (threw(env)) flags = 0;
    if (kindString != nullptr) env->DeleteLocalRef(kindString);
    if (detailString != nullptr) env->DeleteLocalRef(detailString);
    if ((flags & 1) != 0) view.timeThreshold = -1;
    AnnotationHotspots::CSTAnnotationCallTreeVistor visitor(env, object, &view.annotations, view.threadStateMode,
                                                           &_pool, pseudoMethod(_session, kFilteredSlot), filtered);
    accept(root, visitor);
    if (filtered) {
      root->collapseFiltered(&_pool, &_payloadFilter, _cpuMode == CPU_MODE_DYNAMIC_INSTRUMENTATION, false);
    }
    if (wholeView && !filtered && root != &none) {
      CallStackTree* unrecorded = root->findOrAddChild(pseudoMethod(_session, kUnrecordedSlot), 0, &_pool);
      jlongArray threads = idSetToLongArray(env, view.threadSelection);
      std::int64_t record[2] = {0, 0};
      env->CallNonvirtualVoidMethod(object, annotationHotspotsClass, addUnrecordedPayloadTreeMethod,
                                    static_cast<jlong>(rawId(unrecorded)), threads, view.threadStateMode,
                                    static_cast<jlong>(rawId(record)));
      if (!threw(env) && takeTreeValue(env, object, record, &record[0], &record[1]) &&
          (record[0] > 0 || record[1] > 0)) {
        unrecorded->setMark(kAllBitsMark);
        unrecorded->addTime(record[0], true);
        unrecorded->addCount(static_cast<std::uint32_t>(record[1]), true);
      }
      if (threads != nullptr) env->DeleteLocalRef(threads);
    }
    env->DeleteLocalRef(object);
  }
  root->writeView(*writer, view.timeThreshold, view.openNodesTree, 0, 0, maxDepth, nullptr, false, false, true,
                  &javaViewPayloads());
  if (_cpuMode == CPU_MODE_SAMPLING) {
    writer->writeByte(0);
  } else {
    writeProbeDescriptors(writer, false, nullptr);
  }
  writer->writeByte((flags & 2) != 0 ? 1 : 0);
  writeDescriptors(writer);
}

void CpuProfilingSession::writePayloadSubTree(DataWriter* writer, DataReader* reader, JNIEnv*) {
  const std::int32_t maxDepth = reader->readInt();
  const std::int32_t perMille = reader->readInt();
  CallStackTree none;
  CallStackTree* start = _storedPayloadView != nullptr ? _storedPayloadView : &none;
  CallStackTree* node = start->findByPath(*reader);
  if (node == nullptr || node == &none || reader->isFailed()) {
    writer->writeByte(0);
    writer->writeByte(0);
    return;
  }
  const CpuViewData& view = _payloadViewData;
  node->writeView(*writer, view.timeThreshold, view.openNodesTree, 0, perMille, maxDepth, nullptr, false, false, true,
                  &javaViewPayloads());
  if (_cpuMode == CPU_MODE_SAMPLING) {
    writer->writeByte(0);
  } else {
    writeProbeDescriptors(writer, false, nullptr);
  }
}

} // namespace mervolant
