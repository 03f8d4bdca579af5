/*
 * Serves commands 96 to 100 by calling static Java methods and passing their byte arrays to the
 * writer. handleMBeanCommand checks the command range and the JNI environment, has the class and
 * method ids resolved, then picks the call. The ids sit in file-level variables shared between
 * threads, so they may be used only after resolveMBeanJavaIds has returned.
 */
#include "comm/MBeanBridge.h"

#include <atomic>
#include <cstdlib>
#include <string>

#include "comm/Communicator.h"
#include "comm/LiveRequests.h"
#include "core/JavaBridge.h"
#include "runtime/DataReader.h"
#include "runtime/DataWriter.h"
#include "runtime/FatalAssert.h"

namespace mervolant {

namespace {

jclass mbeanCommClass = nullptr;
jmethodID getListMethod = nullptr;
jmethodID getDataMethod = nullptr;
jmethodID invokeOperationMethod = nullptr;
jmethodID setAttributeMethod = nullptr;
// Set last: a thread that sees it sees every lookup.
std::atomic<bool> gMBeanIdsResolved{false};

} // namespace

void resolveMBeanJavaIds(JNIEnv* env) {
  // Pairs with the release store at the end: a thread that reads true here also sees the ids
  // written before it.
  if (gMBeanIdsResolved.load(std::memory_order_acquire)) return;
  // The Sampler class and its setTelemetries come with the telemetry lookups.
  resolveSamplerJavaIds(env);
  // Method ids hold only while their class stays loaded, and a local reference ends with the
  // native call, hence the global one.
  mbeanCommClass = keepGlobal(env, env->FindClass("com/mervolant/agent/mbean/comm/MBeanCommunication"),
                              "mbeanCommClassLocal", "mbeanCommClass");
  getListMethod = env->GetStaticMethodID(mbeanCommClass, "getList", "(Z)[B");
  MV_ASSERT_NOT_NULL(getListMethod);
  getDataMethod = env->GetStaticMethodID(mbeanCommClass, "getData", "(Ljava/lang/String;ZZ)[B");
  MV_ASSERT_NOT_NULL(getDataMethod);
  invokeOperationMethod = env->GetStaticMethodID(mbeanCommClass, "invokeOperation", "([B)[B");
  MV_ASSERT_NOT_NULL(invokeOperationMethod);
  setAttributeMethod = env->GetStaticMethodID(mbeanCommClass, "setAttribute", "([B)[B");
  MV_ASSERT_NOT_NULL(setAttributeMethod);
  gMBeanIdsResolved.store(true, std::memory_order_release);
}

void writeMBeanData(DataReader* reader, DataWriter* writer) {
  JNIEnv* env = writer->getEnv();
  // All three fields are read before any check, in payload order, so a failed read shows up once
  // in isFailed below.
  char* name = reader->readString();
  bool b1 = reader->readBoolean();
  bool b2 = reader->readBoolean();
  jbyteArray result = nullptr;
  if (env != nullptr && !reader->isFailed()) {
    resolveMBeanJavaIds(env);
    // The name is the peer's bytes: converted, never handed to the JVM as
    // (possibly malformed) modified UTF-8.
    jstring text = javaStringFromUtf8(env, std::string(name));
    if (text != nullptr) {
      // The variadic call is not type-checked: the arguments must match the signature
      // (Ljava/lang/String;ZZ)[B by hand.
      result = static_cast<jbyteArray>(env->CallStaticObjectMethod(mbeanCommClass, getDataMethod, text,
                                                                   static_cast<jboolean>(b1),
                                                                   static_cast<jboolean>(b2)));
      // A pending exception is answered (and cleared) below.
      env->DeleteLocalRef(text);
    }
  }
  std::free(name);
  // Reached on every path; result is still null when the read failed, there is no environment or
  // the string could not be made.
  writeJavaByteArray(writer, result);
}

bool handleMBeanCommand(int command, DataReader* reader, DataWriter* writer) {
  if (command < 96 || command > 100) return false;
  JNIEnv* env = writer->getEnv();
  if (env == nullptr) {
    // Command 100 gets no byte here, just as it alone passes false to relayByteArrayRequest below.
    if (command != 100) writer->writeByte(0);
    return true;
  }
  resolveMBeanJavaIds(env);
  switch (command) {
    case 96: {
      bool all = reader->readBoolean();
      jbyteArray result = nullptr;
      if (!reader->isFailed()) {
        result = static_cast<jbyteArray>(
            env->CallStaticObjectMethod(mbeanCommClass, getListMethod, static_cast<jboolean>(all)));
      }
      writeJavaByteArray(writer, result);
      break;
    }
    case 97:
      writeMBeanData(reader, writer);
      break;
    case 98:
      relayByteArrayRequest(reader, writer, mbeanCommClass, invokeOperationMethod, true);
      break;
    case 99:
      relayByteArrayRequest(reader, writer, mbeanCommClass, setAttributeMethod, true);
      break;
    // Only 100 gets here, since the range check has turned away everything outside 96 to 100.
    // samplerClass was resolved along with the MBean ids.
    default:
      relayByteArrayRequest(reader, writer, samplerClass, setTelemetriesMethod, false);
      break;
  }
  return true;
}

} // namespace mervolant
