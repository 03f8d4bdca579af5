#include "core/MethodDesc.h"

#include <cstdlib>
#include <cstring>

#include "core/AgentOptions.h"
#include "core/ClassData.h"
#include "core/ClassProfilingSession.h"
#include "core/FilterList.h"
#include "core/LiveProfilingSession.h"
#include "core/SessionSettings.h"
#include "core/ClassNameRules.h"
#include "runtime/MessageUtil.h"
#include "runtime/BlockPool.h"
#include "runtime/DataReader.h"
#include "runtime/DataWriter.h"
#include "runtime/FatalAssert.h"
#include "runtime/IntHashSet.h"

namespace mervolant {

BlockPool<MethodDesc, MethodDesc::kTableSize, 0x10000> gMethodDescTables;

namespace {

const char kServletName[] = "_jspService";
const char kServletSignature[] = "(Ljavax/servlet/http/HttpServletRequest;Ljavax/servlet/http/HttpServletResponse;)V";

bool startsWith(const char* text, const char* prefix) {
  return text != nullptr && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool isOrdinaryOrUnrecordedKind(std::uint32_t kind) {
  return kind < CLASS_KIND_FIRST_PSEUDO || kind == CLASS_KIND_UNRECORDED || kind == CLASS_KIND_FILTERED;
}

} // namespace

MethodDesc::MethodDesc() = default;

MethodDesc::MethodDesc(ClassData* owner, const char* name, int nameLength, ClassProfilingSession* part,
                       const char* className) {
  init(owner, name, nameLength, "()V", 3, part, className);
}

MethodDesc::~MethodDesc() {
  std::free(_name);
  std::free(_signature);
  delete _callSiteClasses;
}

bool MethodDesc::isServletMethod() const {
  return _name != nullptr && _signature != nullptr && std::strcmp(_name, kServletName) == 0 &&
         std::strcmp(_signature, kServletSignature) == 0;
}

void MethodDesc::init(ClassData* owner, const char* name, int nameLength, const char* signature,
                      int signatureLength, ClassProfilingSession* part, const char* className) {
  _class = owner;
  _displayClass = nullptr;
  _wrappedNative = 0;
  _instrumentationMarks = 0;
  std::free(_name);
  std::free(_signature);
  _name = copyText(name, nameLength);
  _signature = copyText(signature, signatureLength);
  if (isServletMethod()) {
    _filterState = 0;
    _filteredWithoutExemption = 0;
    if (owner != nullptr && owner->_classNode != nullptr) owner->_classNode->_filterState = 0;
  } else if (part != nullptr && className != nullptr) {
    _filterState = static_cast<std::uint8_t>(part->getFilterState(className, true, false));
    _filteredWithoutExemption =
        _filterState == 0 ? static_cast<std::uint8_t>(part->getFilterState(className, false, false) != 0) : 0;
  } else {
    _filterState = 0;
    _filteredWithoutExemption = 0;
  }
  if (part != nullptr) {
    updateIgnored();
  } else {
    _ignored = 0;
  }
  classifyKind();
  _stats.reset();
  _sent = 0;
}

void MethodDesc::setName(const char* chars, int length) {
  std::free(_name);
  _name = copyText(chars, length);
}

void MethodDesc::classifyKind() {
  std::uint8_t kind = METHOD_KIND_DEFAULT;
  if (startsWith(_name, "__vyk_")) kind = METHOD_KIND_INSTRUMENTATION;
  if (_name != nullptr && std::strcmp(_name, "__vyk_sleep") == 0) kind = METHOD_KIND_SLEEP;
  if (_class != nullptr && _class->_kind == CLASS_KIND_ANNOTATION && startsWith(_name, "C1:")) {
    std::size_t n = std::strlen(_name);
    if (_name[n - 1] == '1') kind = METHOD_KIND_C1;
  }
  if (_class != nullptr && _class->_name != nullptr && isNetIOMethod(this)) kind = METHOD_KIND_NET_IO;
  _kind = kind;
}

void MethodDesc::updateIgnored() {
  _ignored = 0;
  if (startsWith(_name, "__vyk_nmp_")) {
    _ignored = 1;
    return;
  }
  if (_class == nullptr || !isOrdinaryOrUnrecordedKind(_class->_kind) || isServletMethod()) return;
  _ignored = isIgnoredMethod(_class->_name, _name, static_cast<int>(std::strlen(_name)), _signature,
                             static_cast<int>(std::strlen(_signature))) != 0;
}

void MethodDesc::updateFilterState(ClassProfilingSession* part) {
  std::uint32_t kind = _class != nullptr ? _class->_kind : 0;
  const char* className = nullptr;
  if (kind == CLASS_KIND_CUMULATED) {
    className = _name;
  } else if ((kind >= CLASS_KIND_ANNOTATION && kind <= CLASS_KIND_SPLIT_SCRIPT) || kind == CLASS_KIND_UNRECORDED) {
    className = nullptr;
  } else if (!isServletMethod() && _class != nullptr) {
    className = _class->_name;
  }
  if (part == nullptr || className == nullptr) {
    _filterState = 0;
    _filteredWithoutExemption = 0;
    return;
  }
  _filterState = static_cast<std::uint8_t>(part->getFilterState(className, true, false));
  _filteredWithoutExemption =
      _filterState == 0 ? static_cast<std::uint8_t>(part->getFilterState(className, false, false) != 0) : 0;
}

int MethodDesc::getFilterState(bool keepUnqualified, bool filterSpecial, bool proxiesByName,
                               bool filterKind2) const {
  if (_class == nullptr) return 1;
  if (_class->_agentClass && !gAgentOptions.sampleAgent) return 1;
  if (_ignored) return 1;
  std::uint32_t kind = _class->_kind;
  if (kind == CLASS_KIND_CUMULATED || kind == CLASS_KIND_UNRECORDED) return 0;
  if (filterSpecial) {
    if (_class->_proxyClass) return 1;
    if (filterKind2 && kind == 2) return 1;
    if ((kind == CLASS_KIND_ANNOTATION || kind == CLASS_KIND_SPLIT_FILTERED || kind == CLASS_KIND_SPLIT_SCRIPT) &&
        _kind != METHOD_KIND_C1) {
      return 1;
    }
  }
  if (proxiesByName && _class->_proxyClass &&
      (_class->_displayName == nullptr || _name == nullptr || _name[0] == '<')) {
    return 2;
  }
  if (!keepUnqualified && _filterState == 0 && _filteredWithoutExemption && _displayClass == nullptr &&
      _class->_displayName == nullptr) {
    return 1;
  }
  return _filterState;
}

int MethodDesc::getViewFilterState(bool filterSpecial, bool filterKind2, ViewFilterProvider* provider,
                                   bool clearWithKind2) const {
  int s = getFilterState(false, filterSpecial, true, filterKind2);
  if (s == 2) return 2;
  if (clearWithKind2 && filterKind2) s = 0;
  if (provider != nullptr) {
    int p = provider->getFilterState(this);
    if (p != 0) return p == 3 ? 0 : p;
  }
  return s;
}

void MethodDesc::write(DataWriter& w) const {
  w.writeByte(1);
  w.writeRawLong(static_cast<std::int64_t>(address()));
  w.writeRawLong(static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(_class)));
  w.writeString(_name);
  w.writeString(_signature);
  w.writeByte(_displayClass != nullptr ? 1 : 0);
}

void MethodDesc::read(DataReader& r, int version) {
  std::uint64_t id = r.readId();
  if (!r.isFailed()) r.mapId(id, this, ID_METHOD);
  // The class records come before the method records: the method's class is
  // known by now, and it is followed below.
  std::uint64_t classId = r.readId();
  _class = static_cast<ClassData*>(r.mappedObject(classId, ID_CLASS));
  if (classId != 0 && _class == nullptr && !r.isFailed()) {
    MessageUtil::printMessage("The snapshot names a method of a class it does not contain.");
    r.setFailed();
  }
  std::free(_name);
  std::free(_signature);
  _name = r.readString();
  _signature = r.readString();
  if (version >= 49 && version <= 9999) r.readByte();
  classifyKind();
}

void MethodDesc::addCallSiteClass(ClassData* record) {
  if (_callSiteClasses == nullptr) _callSiteClasses = new IntHashSet(0.75f);
  _callSiteClasses->add(static_cast<std::int64_t>(record->address()));
}

void MethodDesc::clearCallSiteClasses() {
  if (_callSiteClasses != nullptr) _callSiteClasses->clear();
}

MethodDesc* allocMethodDesc() {
  return gMethodDescTables.next([](MethodDesc* records, std::uint32_t table) {
    for (std::uint32_t n = 0; n < MethodDesc::kTableSize; ++n) records[n]._id = (table << 16) | (n + 2);
  });
}

std::uint32_t methodDescTableCount() { return gMethodDescTables.blockCount(); }

int isIgnoredMethod(const char* className, const char* name, int nameLength, const char* signature,
                    int signatureLength) {
  if (className != nullptr &&
      (std::strcmp(className, "java/rmi/server/RemoteRef") == 0 ||
       std::strcmp(className, "java.rmi.server.RemoteRef") == 0)) {
    return nameLength == 6 && std::strncmp(name, "invoke", 6) == 0 ? 1 : 0;
  }
  if (nameLength > 7 && std::strncmp(name, "access$", 7) == 0) return 2;
  SessionSettings* settings = gSession->_settings;
  if (settings == nullptr || className == nullptr || settings->ignoredMethods.count() == 0) return 0;
  MethodSpec key = methodSpecProbe(className, name, nameLength, signature, signatureLength);
  if (settings->ignoredMethods.get(&key) != nullptr) return 1;
  MethodSpec whole = methodSpecProbe(className, "*", 1, "*", 1);
  return settings->ignoredMethods.get(&whole) != nullptr ? 1 : 0;
}

} // namespace mervolant
