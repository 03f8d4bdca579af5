/*
 * Answers two questions about classes by comparing names with fixed tables: whether a class is
 * kept out of instrumentation, and whether a class or method does network I/O. The exclusion test
 * works on package prefixes and also depends on the agent options and the session. The I/O tests
 * share one method table, read once with raw class-file bytes and once with a finished method
 * record, whose class name is dotted.
 */
#include "core/ClassNameRules.h"

#include <cstring>

#include "core/AgentOptions.h"
#include "core/ClassData.h"
#include "core/MethodDesc.h"
#include "core/ProfilingSession.h"

namespace mervolant {

namespace {

bool isSeparator(char c) { return c == '.' || c == '/'; }

// The name begins with the prefix, '.' and '/' alike.
bool hasPackagePrefix(const char* name, const char* prefix) {
  // With the prefix "java/", "java.lang.String" matches, while "javax.swing.Box" fails where 'x'
  // meets '/'. The trailing separator in the prefix is what keeps such neighbours apart.
  for (; *prefix != '\0'; ++prefix, ++name) {
    if (*name == '\0') return false;
    if (*name != *prefix && !(isSeparator(*name) && isSeparator(*prefix))) return false;
  }
  return true;
}

// The list must end with a null pointer, which stops the loop.
bool hasAnyPrefix(const char* name, const char* const* prefixes) {
  for (; *prefixes != nullptr; ++prefixes) {
    if (hasPackagePrefix(name, *prefixes)) return true;
  }
  return false;
}

struct NetIOMethod {
  const char* className;  // internal form
  const char* name;       // null: any
  const char* signature;  // null: any
};

// A class may have several rows, so a failed row must not end a search. A null signature accepts
// all overloads of the name.
const NetIOMethod kNetIOMethods[] = {
    {"java/net/SocketOutputStream", "socketWrite", "([BII)V"},
    {"java/net/SocketInputStream", "read", "([BII)I"},
    {"java/net/AbstractPlainSocketImpl", "doConnect", "(Ljava/net/InetAddress;II)V"},
    {"java/net/AbstractPlainSocketImpl", "listen", "(I)V"},
    {"java/net/AbstractPlainSocketImpl", "accept", "(Ljava/net/SocketImpl;)V"},
    {"java/net/AbstractPlainSocketImpl", "close", "()V"},
    {"java/net/PlainSocketImpl", "doConnect", "(Ljava/net/InetAddress;II)V"},
    {"java/net/PlainSocketImpl", "listen", "(I)V"},
    {"java/net/PlainSocketImpl", "accept", "(Ljava/net/SocketImpl;)V"},
    {"java/net/PlainSocketImpl", "close", "()V"},
    {"sun/nio/ch/SocketChannelImpl", "read", nullptr},
    {"sun/nio/ch/SocketChannelImpl", "write", nullptr},
    {"sun/nio/ch/ServerSocketChannelImpl", "accept", nullptr},
    {"sun/nio/ch/SelectorImpl", "select", "(J)I"},
    {"java/net/DatagramSocket", "receive", nullptr},
    {"java/net/DatagramSocket", "send", nullptr},
    {"weblogic/socket/PosixSocketMuxer", "processSockets", nullptr},
    {"weblogic/socket/NTSocketMuxer", "processSockets", nullptr},
    {"com/ibm/io/async/AsyncLibrary", "aio_getioev2", nullptr},
    {"org/apache/tomcat/jni/Socket", nullptr, nullptr},
    {"org/apache/tomcat/jni/Poll", nullptr, nullptr},
};

// Holds each class of kNetIOMethods once. A class added to the method table must be added here
// too, or isNetIOClass answers false for it.
const char* const kNetIOClasses[] = {
    "java/net/SocketOutputStream",      "java/net/SocketInputStream",      "java/net/PlainSocketImpl",
    "java/net/AbstractPlainSocketImpl", "sun/nio/ch/SocketChannelImpl",    "sun/nio/ch/ServerSocketChannelImpl",
    "sun/nio/ch/SelectorImpl",          "java/net/DatagramSocket",         "weblogic/socket/PosixSocketMuxer",
    "weblogic/socket/NTSocketMuxer",    "com/ibm/io/async/AsyncLibrary",   "org/apache/tomcat/jni/Socket",
    "org/apache/tomcat/jni/Poll",
};

// The bytes carry a length and need no terminator, so the lengths are compared first and memcmp
// stays inside both texts.
bool sameBytes(const char* text, const unsigned char* bytes, int length) {
  return bytes != nullptr && std::strlen(text) == std::size_t(length) && std::memcmp(text, bytes, std::size_t(length)) == 0;
}

// Same length; a '/' of the entry also matches a '.' of the record.
bool sameClassName(const char* entry, const char* name) {
  // A name shorter than the entry fails at its terminating NUL, so the loop does not run past it.
  for (; *entry != '\0'; ++entry, ++name) {
    if (*entry != *name && !(*entry == '/' && *name == '.')) return false;
  }
  return *name == '\0';
}

} // namespace

bool isExcludedPackage(const char* className, ProfilingSession* session) {
  if (className == nullptr) return false;
  static const char* const kAgent[] = {"com/mervolant/agent/", "com/mervolant/api/", "com/mervolant/core/",
                                       "com/halvorin/agent/", nullptr};
  static const char* const kJre[] = {"java/", "jdk/", nullptr};
  static const char* const kInternal[] = {"sun/reflect/", "sun/misc/", nullptr};
  static const char* const kShared[] = {"javax/", "sun/", "org/w3c/dom/", "org/xml/sax/", nullptr};
  // Agent packages and the kInternal ones are excluded under any settings. The kJre ones are
  // excluded unless instrumentJre is set, and the rest only for a session attached with class
  // sharing.
  if (hasAnyPrefix(className, kAgent)) return true;
  if (!gAgentOptions.instrumentJre && hasAnyPrefix(className, kJre)) return true;
  if (hasAnyPrefix(className, kInternal)) return true;
  if (session == nullptr || !session->isAttachedWithClassSharing()) return false;
  if (hasAnyPrefix(className, kShared)) return true;
  // Generated proxies under com/sun/proxy/ stay open to instrumentation although the rest of
  // com/sun/ is closed.
  return hasPackagePrefix(className, "com/sun/") && !hasPackagePrefix(className, "com/sun/proxy/");
}

// Compares exactly, so a dotted name gives false.
bool isNetIOClass(const char* className) {
  if (className == nullptr) return false;
  for (const char* c : kNetIOClasses) {
    if (std::strcmp(c, className) == 0) return true;
  }
  return false;
}

// className must not be null, since it goes straight to strcmp; a null name or descriptor just
// fails the rows that ask for one.
bool isNetIOClassMethod(const char* className, const unsigned char* name, int nameLength,
                        const unsigned char* descriptor, int descriptorLength) {
  for (const NetIOMethod& entry : kNetIOMethods) {
    if (std::strcmp(entry.className, className) != 0) continue;
    if (entry.name != nullptr && !sameBytes(entry.name, name, nameLength)) continue;
    if (entry.signature != nullptr && !sameBytes(entry.signature, descriptor, descriptorLength)) continue;
    return true;
  }
  return false;
}

bool isNetIOMethod(const MethodDesc* method) {
  if (method == nullptr || method->_class == nullptr || method->_class->_name == nullptr) return false;
  for (const NetIOMethod& entry : kNetIOMethods) {
    if (!sameClassName(entry.className, method->_class->_name)) continue;
    if (entry.name != nullptr && (method->_name == nullptr || std::strcmp(entry.name, method->_name) != 0)) continue;
    // Class and name already match here, so a row without a signature settles the answer.
    if (entry.signature == nullptr) return true;
    if (method->_signature != nullptr && std::strcmp(entry.signature, method->_signature) == 0) return true;
  }
  return false;
}

} // namespace mervolant
