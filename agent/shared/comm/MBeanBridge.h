#pragma once

// The front end's MBean and telemetry-settings requests, relayed as byte
// arrays to the Java half (MBeanCommunication, Sampler) and answered with
// the Java half's bytes unchanged.

#include <jni.h>

namespace mervolant {

class DataReader;
class DataWriter;

// Looks up the two classes and five methods once (fatal assertion naming a
// lookup that fails).
void resolveMBeanJavaIds(JNIEnv* env);

// Command 97: string name, byte b1, byte b2; MBeanCommunication.getData.
void writeMBeanData(DataReader* reader, DataWriter* writer);

// Commands 96 to 100; false for any other command. Without a JNI
// environment the requests that answer get byte 0.
bool handleMBeanCommand(int command, DataReader* reader, DataWriter* writer);

} // namespace mervolant
