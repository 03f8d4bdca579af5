#pragma once

// Object queries of the heap walker: the string form of objects, boolean and
// string filters, primitive-field filters and scripts, evaluated by the Java
// half (com.mervolant.agent.util.Evaluation) on live objects that the request
// names by their tags or by their class. All of it runs on the communication
// thread and holds none of the session's monitors while Java code runs.

#include <cstdint>
#include <map>
#include <vector>

#include <jni.h>

namespace mervolant {

class DataReader;
class DataWriter;

// Object tag -> the row keys that refer to the object, in reading order.
using ObjectSpecMap = std::map<std::uint64_t, std::vector<std::int64_t>>;

// The methods of the Java half, resolved once (a missing class or method is
// the fatal assertion naming its variable).
extern jclass evaluationClass;
extern jmethodID getToStringMethod;
extern jmethodID evalBooleanMethod;
extern jmethodID runStringScriptMethod;
extern jmethodID addScriptClassMethod;
extern jmethodID evalToStringMethod;
extern jmethodID getStringParametersMethod;
extern jmethodID evalPrimitiveMethod;
extern jmethodID getPrimitiveParametersMethod;
extern jmethodID getLastExceptionMethod;
void lookupEvaluationMethods(JNIEnv* env);

// One object reference of a request: kind 0 and a long tag, or another kind
// and a raw class id standing for that class's java.lang.Class object. A
// class id that is no class record of the registry gives 0, as does a
// record without a tag; 0 means the reference is skipped.
std::uint64_t readObjectReference(DataReader& reader);

// int row count, per row a long key, an int reference count and the
// references. A read failure ends the list.
void readObjectSpecs(ObjectSpecMap& map, DataReader& reader);

// Entries of byte 1, class name, int length and class bytes, ended by a
// byte 0 (or a read failure); each class with bytes is handed to
// Evaluation.addScriptClass, the first of the request flagged as first.
// Without a JVM to evaluate in (env null) the entries are only read.
void readScriptClasses(JNIEnv* env, DataReader& reader);

// Calls the static `method` (object, parameter) of the Java half on every
// live object of the map, once per object, and writes the answer lines:
// byte 1, the long row key and with a string result the text. Answers null,
// or (with `reportErrors`) the malloc'd text of the first evaluation error,
// which ends the evaluation.
char* evaluateOnObjects(const ObjectSpecMap& map, DataWriter& writer, jmethodID method, jobject parameter,
                        bool stringResult, bool reportErrors);

// A malloc'd copy of Evaluation.getLastException(), or null.
char* getLastEvaluationException(JNIEnv* env);

// Commands 80, 82, 83, 84, 88 and 104.
void handleToStringRequest(DataWriter* writer, DataReader* reader);
void handleBooleanExpressionRequest(DataWriter* writer, DataReader* reader);
void handleStringExpressionRequest(DataWriter* writer, DataReader* reader);
void handlePrimitiveExpressionRequest(DataWriter* writer, DataReader* reader);
void handleRunScriptRequest(DataWriter* writer, DataReader* reader);

// The field natives of Evaluation: the instance field of `object` named by
// the running primitive-field request, declared by its requested class with
// the BasicType code `typeCode`, looked up from `clazz` (the object's class)
// upwards. Answers false when no request runs on this thread, the object is
// not an instance of `clazz`, or no such field exists.
bool findRequestedField(JNIEnv* env, jobject object, jclass clazz, int typeCode, jfieldID* field);

} // namespace mervolant
