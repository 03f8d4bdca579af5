"""The agent library's natives against the Java half that calls them.

- Every `native` method that agent.jar declares has an exported `Java_...`
  symbol under its JNI name, and every exported `Java_...` symbol belongs to
  such a method (a typo on either side fails here, not in a user's run).
- Every native's argument list has the width the JNI table documents for it
  (bytes of the 32-bit stdcall frame), so a wrong parameter type or count in
  a Java declaration fails too.
- NativeMethods.register0 binds each group onto classes that declare the
  group's natives as the front end does; other groups answer -123457.
- Natives called without a started agent: the notice once, the "different
  instance" exit with code 0 (its lines once, however many threads call),
  getSnapshotId0 with a short buffer; and the agent natives that work now,
  with a started agent.
- Every class and member that the agent's sources look up by JNI exists in
  agent.jar (or the JDK) with the same static-ness, so a lookup that would
  end a user's VM through its fatal assertion fails here.
- The Java half's own workings that the agent relies on: its default serial
  version UID equals the JDK's, HPROF dumps never replace a file, call trees
  are recorded while CPU or allocation recording is on.

Standard library only. Environment: MERVOLANT_LIB, MERVOLANT_AGENT_JAR,
JAVA_HOME and, when set, MERVOLANT_JAVA25_HOME.
"""

import os
import re
import shutil
import tempfile
import unittest
import zipfile

import e2e_support as e2e
from e2e_support import agent_jar, library

# Bytes of each native's 32-bit stdcall argument frame: the JNI environment
# and the class or object (8), then 4 for every reference, int, boolean,
# char, byte or short and 8 for every long or double.
FRAME_BYTES = {
    "com.mervolant.agent.Agent": {
        "updateVmStartTime0": 8, "getCounter": 8, "isOffline": 8, "getPort": 8, "setThreadName": 16,
        "hasStartupConfig": 8, "retransform": 12, "retransformClasses": 12, "addBookmark": 12,
        "getAgentPath0": 8, "setHasShutdownActions": 12, "setCurrentScriptFileName": 12, "runnableSleep": 12,
        "isJvmti11": 8, "setOverrideThreadStatus0": 12, "resetOverrideThreadStatus0": 8,
        "registerComponentType": 20, "registerDisplayName": 24, "setClassProbeRecording": 12,
        "registerThreadStart": 12, "setStoreThreadManagers": 12, "getJavaThreadManagers0": 8, "getTag": 12,
        "hasHeapDump": 8, "runOfflineComm0": 16,
    },
    "com.mervolant.agent.AgentEnvironment": {"getPid0": 8},
    "com.mervolant.agent.ControllerImpl": {
        "startCPURecording0": 12, "stopCPURecording0": 8, "saveSnapshot0": 16, "triggerThreadDump0": 8,
        "triggerHeapDump0": 40, "markHeap0": 8, "startCallTracer0": 20, "stopCallTracer0": 8,
        "stopMethodStatsRecording0": 8, "startAllocRecording0": 12, "stopAllocRecording0": 8,
        "stopThreadProfiling0": 8, "startMonitorRecording0": 16, "startVMTelemetryRecording0": 8,
        "stopVMTelemetryRecording0": 8, "startMethodStatsRecording0": 8, "startThreadProfiling0": 8,
        "stopMonitorRecording0": 8,
    },
    "com.mervolant.agent.InstrumentationCallee": {
        "enterMethod": 32, "enterMethodLn": 36, "enterFilteredMethod": 24, "exitMethod": 20,
        "exitFilteredMethod": 20, "exceptionHandlerMethod": 20, "netIOMethod": 20,
    },
    "com.mervolant.agent.probe.ProbeHandler": {
        "getCallSite0": 20, "fillPayloadInfo0": 36, "enterInterceptionMethod0": 28, "exitInterceptionMethod0": 24,
        "getSnapshotId0": 20, "addComplexityInterception": 20, "createInterceptionMethodId": 20,
    },
    "com.mervolant.agent.sampler.Sampler": {"initDescriptions": 32, "doSampling": 40},
    "com.mervolant.agent.ModuleHelper": {"addOpens0": 16, "addExports0": 16},
    "com.mervolant.agent.AllocationCallee": {"registerAllocation0": 16, "registerClass0": 16},
    "com.mervolant.agent.AnnotationCallee": {"addAnnotatedClassNames0": 36, "registerInterceptionAnnotations0": 40},
    "com.mervolant.agent.InterceptionCallee": {"addSubclassNames0": 28, "registerInterceptions0": 64},
    "com.mervolant.agent.ExceptionCallee": {"setRecording": 12, "updateConfig": 12},
    "com.mervolant.agent.LockManager": {"registerContendedEnter": 20, "registerWait": 16, "handleSleep": 16,
                                        "finished": 12},
    "com.mervolant.agent.MervolantThreadManager": {"getCurrentMervolantThreadManager": 12},
    "com.mervolant.agent.util.Evaluation": {
        name: 20 for name in ("getBooleanField", "getByteField", "getCharField", "getShortField", "getIntField",
                              "getFloatField", "getLongField", "getDoubleField")
    },
    "com.mervolant.agent.util.logging.MessageUtil": {"debugOut0": 12, "getDebugLevel0": 8,
                                                     "getLoggedSubSystems0": 8},
    "com.mervolant.common.NativeMethods": {"register0": 16},
}


# The members of the Java half that the agent calls through JNI or that
# instrumentation inserts calls to: class, member, descriptor, static or
# instance ("field" for static fields).
UPCALLS = """
com.mervolant.agent.Agent vmInit (Z)V static
com.mervolant.agent.Agent setAllocRecording (ZZ)Z static
com.mervolant.agent.Agent setCpuRecording (ZZ)Z static
com.mervolant.agent.Agent isCallTreeRecording ()Z static
com.mervolant.agent.Agent updateConfig (I[BLjava/lang/String;[I[I)V static
com.mervolant.agent.Agent getAvailablePermGen ()J static
com.mervolant.agent.Agent triggerHprofDump (Ljava/lang/String;ZZZ)Ljava/lang/String; static
com.mervolant.agent.Agent registerConnectionAgentProperty (Z)V static
com.mervolant.agent.Agent handleShutdownActions ()V static
com.mervolant.agent.Agent registerClassLoad (Ljava/lang/Class;Ljava/lang/ClassLoader;)V static
com.mervolant.agent.Agent setProbeRecording (IZZZ[Lcom/mervolant/agent/MervolantThreadManager;)V static
com.mervolant.agent.Agent setTracking (I)V static
com.mervolant.agent.Agent checkAnnotatedComponent (Ljava/lang/Class;)I static
com.mervolant.agent.Agent instanceId J field
com.mervolant.agent.AttachManager init (Ljava/lang/String;)V static
com.mervolant.agent.probe.ProbeHandler getJavaCollector ()Lcom/mervolant/agent/probe/JavaCollector; static
com.mervolant.agent.probe.ProbeHandler getProbeRecording (Z)[B static
com.mervolant.agent.probe.ProbeHandler setProbeRecording (I[B)V static
com.mervolant.agent.probe.ProbeHandler resetDifferentialDataTransfer ([Lcom/mervolant/agent/MervolantThreadManager;)V static
com.mervolant.agent.probe.ProbeHandler getBytes (Lcom/mervolant/agent/probe/JavaCollector;[I)[B static
com.mervolant.agent.probe.ProbeHandler getProbeTreeBytes (Lcom/mervolant/agent/probe/JavaCollector;J)[B static
com.mervolant.agent.probe.ProbeHandler movePayloads ([I[IZ)V static
com.mervolant.agent.probe.ProbeHandler getEventData (Lcom/mervolant/agent/probe/JavaCollector;Ljava/lang/String;[B[Lcom/mervolant/agent/MervolantThreadManager;J)[Ljava/lang/Object; static
com.mervolant.agent.probe.ProbeHandler getTelemetryData (Lcom/mervolant/agent/probe/JavaCollector;[B)Z static
com.mervolant.agent.probe.ProbeHandler getMetaData (Lcom/mervolant/agent/probe/JavaCollector;Z)[B static
com.mervolant.agent.probe.ProbeHandler putMetaData (Lcom/mervolant/agent/probe/JavaCollector;[BI)V static
com.mervolant.agent.probe.ProbeHandler getControlObjectTag (Lcom/mervolant/agent/probe/JavaCollector;Ljava/lang/String;I)J static
com.mervolant.agent.probe.ProbeHandler writeLastUsedDescriptors (Lcom/mervolant/agent/probe/JavaCollector;[BZ[I)Z static
com.mervolant.agent.probe.ProbeHandler getComplexityData (Lcom/mervolant/agent/probe/JavaCollector;)[B static
com.mervolant.agent.probe.ProbeHandler setComplexityRecording (Z)V static
com.mervolant.agent.probe.ProbeHandler reset ()V static
com.mervolant.agent.probe.ProbeHandler setComplexityMethods ([B)[B static
com.mervolant.agent.probe.ProbeHandler startSave ([B[Lcom/mervolant/agent/MervolantThreadManager;J)V static
com.mervolant.agent.probe.ProbeHandler savePayloads ()V static
com.mervolant.agent.probe.ProbeHandler finishSave ()Z static
com.mervolant.agent.probe.ProbeHandler resetSplittingCap (JJJJ)V static
com.mervolant.agent.probe.ProbeHandler mergeDead (Lcom/mervolant/agent/MervolantThreadManager;)V static
com.mervolant.agent.probe.ProbeHandler$CallSite <init> (IJ)V instance
com.mervolant.agent.probe.PayloadHotspots getPayloadHotspots ()Lcom/mervolant/agent/probe/PayloadHotspots; static
com.mervolant.agent.probe.PayloadHotspots addPayload (Lcom/mervolant/agent/probe/JavaCollector;Ljava/lang/String;J[I)V instance
com.mervolant.agent.probe.PayloadHotspots getPayloadValueForTree (J[IIJ)V instance
com.mervolant.agent.probe.PayloadHotspots addUnrecordedPayloadTree (J[JIJ)V instance
com.mervolant.agent.probe.PayloadHotspots initPayloadTree (Lcom/mervolant/agent/probe/JavaCollector;Ljava/lang/String;Ljava/lang/String;ZIZ)I instance
com.mervolant.agent.probe.PayloadHotspots reset ()V instance
com.mervolant.agent.probe.PayloadHotspots addUnrecorded (Lcom/mervolant/agent/probe/JavaCollector;Ljava/lang/String;[J)V instance
com.mervolant.agent.probe.PayloadHotspots getHotspotRootsBytes (Lcom/mervolant/agent/probe/JavaCollector;I)[B instance
com.mervolant.agent.probe.PayloadHotspots getHotspotOrigins (II)[[J instance
com.mervolant.agent.sampler.Sampler setScriptTelemetries ([B)[B static
com.mervolant.agent.sampler.Sampler setTelemetries ([B)[B static
com.mervolant.agent.sampler.Sampler resetErrorReport ()V static
com.mervolant.agent.MervolantThreadManager create (J)Lcom/mervolant/agent/MervolantThreadManager; static
com.mervolant.agent.MervolantThreadManager initRequestState ()V instance
com.mervolant.agent.MervolantThreadManager getRequestCount ()I instance
com.mervolant.agent.MervolantThreadManager getRequests ()[J instance
com.mervolant.agent.java.comm.JavaCommunication readCommand ()Ljava/nio/ByteBuffer; static
com.mervolant.agent.java.comm.JavaCommunication write (Lcom/mervolant/agent/java/comm/JavaDataWriter;Ljava/nio/ByteBuffer;I)V static
com.mervolant.agent.mbean.comm.MBeanCommunication getList (Z)[B static
com.mervolant.agent.mbean.comm.MBeanCommunication getData (Ljava/lang/String;ZZ)[B static
com.mervolant.agent.mbean.comm.MBeanCommunication invokeOperation ([B)[B static
com.mervolant.agent.mbean.comm.MBeanCommunication setAttribute ([B)[B static
com.mervolant.api.agent.Controller enableTriggerGroup (ZLjava/lang/String;)V static
com.mervolant.api.agent.Controller enableTriggers (Z)V static
com.mervolant.agent.triggers.TriggerManager globalEnabled Z field
com.mervolant.agent.util.Evaluation getToString (Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/String; static
com.mervolant.agent.util.Evaluation evalBooleanExpression (Ljava/lang/Object;Ljava/lang/Object;)Z static
com.mervolant.agent.util.Evaluation runStringScript (Ljava/lang/Object;Z)Ljava/lang/String; static
com.mervolant.agent.util.Evaluation addScriptClass (ZLjava/lang/String;[B)V static
com.mervolant.agent.util.Evaluation evalToString (Ljava/lang/Object;Lcom/mervolant/agent/util/Evaluation$StringParameters;)Z static
com.mervolant.agent.util.Evaluation getStringParameters (Ljava/lang/String;IZ)Lcom/mervolant/agent/util/Evaluation$StringParameters; static
com.mervolant.agent.util.Evaluation evalPrimitive (Ljava/lang/Object;Lcom/mervolant/agent/util/Evaluation$PrimitiveParameters;)Z static
com.mervolant.agent.util.Evaluation getPrimitiveParameters (ILjava/lang/String;Ljava/lang/String;I)Lcom/mervolant/agent/util/Evaluation$PrimitiveParameters; static
com.mervolant.agent.util.Evaluation getLastException ()Ljava/lang/String; static
com.mervolant.agent.ExceptionCallee __vyk_recordException (Ljava/lang/Throwable;)V static
com.mervolant.agent.InstrumentationCallee __vyk_enterMethod (SSS)V static
com.mervolant.agent.InstrumentationCallee __vyk_enterMethodLn (SSS)V static
com.mervolant.agent.InstrumentationCallee __vyk_enterConstructor (SSS)V static
com.mervolant.agent.InstrumentationCallee __vyk_enterConstructorLn (SSS)V static
com.mervolant.agent.InstrumentationCallee __vyk_enterExceptionalMethod (SSS)V static
com.mervolant.agent.InstrumentationCallee __vyk_enterExceptionalMethodLn (SSS)V static
com.mervolant.agent.InstrumentationCallee __vyk_filter_enterMethod (SSS)V static
com.mervolant.agent.InstrumentationCallee __vyk_exitMethod (SS)V static
com.mervolant.agent.InstrumentationCallee __vyk_filter_exitMethod (SS)V static
com.mervolant.agent.InstrumentationCallee __vyk_linenumber_hint (S)V static
com.mervolant.agent.InstrumentationCallee __vyk_exceptionHandlerMethod (SS)V static
com.mervolant.agent.InstrumentationCallee __vyk_enterSleep ()V static
com.mervolant.agent.InstrumentationCallee __vyk_exitSleep ()V static
com.mervolant.agent.InstrumentationCallee __vyk_netIOMethod (SS)V static
com.mervolant.agent.InstrumentationCallee __vyk_computeDefaultSUID (Ljava/lang/Class;)J static
com.mervolant.agent.AllocationCallee __vyk_array_alloc (Ljava/lang/Object;I)V static
com.mervolant.agent.AllocationCallee __vyk_alloc (Ljava/lang/Object;)V static
com.mervolant.agent.LockManager __vyk_parkEnter (Ljava/lang/Object;)V static
com.mervolant.agent.LockManager __vyk_parkExit (Ljava/lang/Object;)V static
com.mervolant.agent.LockManager __vyk_sleep (J)V static
com.mervolant.agent.ClassLoaderCallee __vyk_useSystemClassLoader (Ljava/lang/Object;Ljava/lang/String;)Z static
com.mervolant.agent.ClassLoaderCallee __vyk_loadClass (Ljava/lang/Object;Ljava/lang/String;)Ljava/lang/Class; static
""" + "".join(
    "com.mervolant.agent.util.PrimitiveWrapper __vyk_wrap (%s)Ljava/lang/%s; static\n" % pair
    for pair in (("B", "Byte"), ("C", "Character"), ("D", "Double"), ("F", "Float"), ("I", "Integer"),
                 ("J", "Long"), ("S", "Short"), ("Z", "Boolean"))
) + "".join(
    "com.mervolant.agent.%s __vyk_i_enter (ILjava/lang/Class;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;"
    "Ljava/lang/Object;[Ljava/lang/Object;)V static\n"
    "com.mervolant.agent.%s __vyk_i_exit (Ljava/lang/Object;ILjava/lang/Class;Ljava/lang/String;Ljava/lang/String;"
    "Ljava/lang/String;)V static\n"
    "com.mervolant.agent.%s __vyk_i_exception (Ljava/lang/Throwable;ILjava/lang/Class;Ljava/lang/String;"
    "Ljava/lang/String;Ljava/lang/String;)V static\n" % (c, c, c)
    for c in ("ProbeCallee", "InterceptionCallee", "AnnotationCallee")
) + "".join(
    "com.mervolant.agent.%s __vyk_i_enter (ILjava/lang/Class;Ljava/lang/Object;%s)V static\n" % (c, "Ljava/lang/Object;" * n)
    for c in ("SplitCallee", "ComplexityCallee") for n in range(6)
) + "".join(
    "com.mervolant.agent.%s __vyk_i_enter (ILjava/lang/Class;Ljava/lang/Object;[Ljava/lang/Object;)V static\n"
    "com.mervolant.agent.%s __vyk_i_exit ()V static\n" % (c, c)
    for c in ("SplitCallee", "ComplexityCallee")
) + """
com.mervolant.agent.callee.PM6Callee __vyk_i_enter_setName (Ljava/lang/Class;Ljava/lang/Object;Ljava/lang/Object;)V static
com.mervolant.agent.callee.PM6Callee __vyk_i_enter_sleep (Ljava/lang/Class;Ljava/lang/Object;)V static
com.mervolant.agent.callee.PM6Callee __vyk_i_exit_sleep (Ljava/lang/Class;)V static
com.mervolant.agent.callee.PM6Callee __vyk_i_exception_sleep (Ljava/lang/Throwable;Ljava/lang/Class;)V static
com.mervolant.agent.callee.PM6Callee __vyk_i_enter_start (Ljava/lang/Class;Ljava/lang/Object;)V static
com.mervolant.agent.callee.PM9Callee __vyk_i_enter_start (Ljava/lang/Class;Ljava/lang/Object;)V static
com.mervolant.agent.callee.PM9Callee __vyk_i_enter_run (Ljava/lang/Class;Ljava/lang/Object;)V static
com.mervolant.agent.callee.PM9Callee __vyk_i_exit_run (Ljava/lang/Class;)V static
com.mervolant.agent.callee.PM33Callee __vyk_i_enter_addHeader (Ljava/lang/Class;Ljava/lang/Object;)V static
com.mervolant.agent.callee.PM10Callee __vyk_i_exit_openFos (Ljava/lang/Class;Ljava/lang/Object;Ljava/lang/Object;)V static
com.mervolant.agent.callee.PM10Callee __vyk_i_exit_openFis (Ljava/lang/Class;Ljava/lang/Object;Ljava/lang/Object;)V static
com.mervolant.agent.callee.PM10Callee __vyk_i_exit_close (Ljava/lang/Class;Ljava/lang/Object;)V static
com.mervolant.agent.callee.PM10Callee __vyk_i_exit_getChannel (Ljava/lang/Object;Ljava/lang/Class;Ljava/lang/Object;)V static
com.mervolant.agent.callee.PM39Callee __vyk_i_enter_newMBeanServer (Ljava/lang/Class;Ljava/lang/Object;)V static
com.mervolant.agent.callee.PM39Callee __vyk_i_exit_newMBeanServer (Ljava/lang/Object;Ljava/lang/Class;)V static
com.mervolant.agent.callee.PM39Callee __vyk_i_exception_newMBeanServer (Ljava/lang/Throwable;Ljava/lang/Class;)V static
com.mervolant.agent.callee.PM39Callee __vyk_i_exit_getPlatformMBeanServer (Ljava/lang/Object;Ljava/lang/Class;)V static
""" + "".join(
    "com.mervolant.agent.callee.%s __vyk_i_enter_%s (Ljava/lang/Class;Ljava/lang/Object;)V static\n" % (c, m)
    for c in ("PM10Callee", "PM12Callee")
    for m in ("writeIo", "writeBytesIo", "writeArrayIo", "readIo", "readBytesIo")
) + "".join(
    "com.mervolant.agent.callee.%s %s static\n" % (c, m) for c in ("PM10Callee", "PM12Callee") for m in (
        "__vyk_i_exit_writeIo (Ljava/lang/Class;Ljava/lang/Object;)V",
        "__vyk_i_exception_writeIo (Ljava/lang/Throwable;Ljava/lang/Class;Ljava/lang/Object;)V",
        "__vyk_i_exit_writeBytesIo (Ljava/lang/Class;Ljava/lang/Object;I)V",
        "__vyk_i_exception_writeBytesIo (Ljava/lang/Throwable;Ljava/lang/Class;Ljava/lang/Object;I)V",
        "__vyk_i_exit_writeArrayIo (Ljava/lang/Class;Ljava/lang/Object;Ljava/lang/Object;)V",
        "__vyk_i_exception_writeArrayIo (Ljava/lang/Throwable;Ljava/lang/Class;Ljava/lang/Object;Ljava/lang/Object;)V",
        "__vyk_i_exit_readIo (ILjava/lang/Class;Ljava/lang/Object;)V",
        "__vyk_i_exception_readIo (Ljava/lang/Throwable;Ljava/lang/Class;Ljava/lang/Object;)V",
        "__vyk_i_exit_readBytesIo (ILjava/lang/Class;Ljava/lang/Object;)V",
        "__vyk_i_exception_readBytesIo (Ljava/lang/Throwable;Ljava/lang/Class;Ljava/lang/Object;)V",
    )
) + "".join(
    "com.mervolant.agent.callee.PM10Callee %s static\n" % m for m in (
        "__vyk_i_enter_writeStringBytesIo (Ljava/lang/Class;Ljava/lang/Object;)V",
        "__vyk_i_exit_writeStringBytesIo (Ljava/lang/Class;Ljava/lang/Object;Ljava/lang/Object;)V",
        "__vyk_i_exception_writeStringBytesIo (Ljava/lang/Throwable;Ljava/lang/Class;Ljava/lang/Object;Ljava/lang/Object;)V",
        "__vyk_i_enter_writeStringCharsIo (Ljava/lang/Class;Ljava/lang/Object;)V",
        "__vyk_i_exit_writeStringCharsIo (Ljava/lang/Class;Ljava/lang/Object;Ljava/lang/Object;)V",
        "__vyk_i_exception_writeStringCharsIo (Ljava/lang/Throwable;Ljava/lang/Class;Ljava/lang/Object;Ljava/lang/Object;)V",
    )
)


def java_homes():
    return [home for _, home in e2e.java_homes()]


def tool(name, home=None):
    return e2e.java_binary(home or os.environ["JAVA_HOME"], name)


# ---- JNI names ----------------------------------------------------------------

def jni_mangle(text):
    """The JNI escape of a qualified class name, method name or argument
    descriptor: '/' and '.' become '_', and '_', ';', '[' and every
    character outside [A-Za-z0-9] are escaped."""
    out = []
    for ch in text:
        if ch in "./":
            out.append("_")
        elif ch == "_":
            out.append("_1")
        elif ch == ";":
            out.append("_2")
        elif ch == "[":
            out.append("_3")
        elif ch.isascii() and ch.isalnum():
            out.append(ch)
        else:
            out.append("_0%04x" % ord(ch))
    return "".join(out)


def jni_symbol(class_name, method, descriptor, overloaded):
    name = "Java_%s_%s" % (jni_mangle(class_name), jni_mangle(method))
    if overloaded:
        name += "__" + jni_mangle(descriptor[1:descriptor.index(")")])
    return name


def descriptor_tokens(descriptor):
    """The argument types of a method descriptor, one token each."""
    args = descriptor[1:descriptor.index(")")]
    tokens, i = [], 0
    while i < len(args):
        j = i
        while args[j] == "[":
            j += 1
        if args[j] == "L":
            j = args.index(";", j)
        tokens.append(args[i:j + 1])
        i = j + 1
    return tokens


def frame_bytes(descriptor):
    return 8 + sum(8 if t in ("J", "D") else 4 for t in descriptor_tokens(descriptor))


# ---- the two sides --------------------------------------------------------------

def javap_members(classes=None):
    """(class, member, descriptor, modifiers) of every member of the given
    classes (dotted names; the JDK's and agent.jar's), by default of every
    class in agent.jar."""
    if classes is None:
        with zipfile.ZipFile(agent_jar()) as jar:
            classes = sorted(n[:-len(".class")].replace("/", ".") for n in jar.namelist() if n.endswith(".class"))
    result = e2e.run_process([tool("javap"), "-p", "-s", "-classpath", agent_jar()] + list(classes))
    if result.returncode != 0:
        raise AssertionError("javap failed: " + result.stderr)
    members, current, pending = [], None, None
    for line in result.stdout.splitlines():
        header = re.match(r"^\S.*\b(?:class|interface|enum)\s+([\w.$]+)", line)
        if header:
            current = header.group(1)
            continue
        stripped = line.strip()
        if stripped.startswith("descriptor:"):
            if pending is not None:
                members.append((current, pending[0], stripped.split(":", 1)[1].strip(), pending[1]))
            pending = None
            continue
        method = re.match(r"^\s+([\w\s]*?)\s*(?:[\w.$\[\]<>?,]+\s+)?([\w$.]+)\(", line)
        field = re.match(r"^\s+([\w\s]*?)\s*[\w.$\[\]<>?,]+\s+([\w$]+);$", line)
        if method:
            name = method.group(2)
            pending = ("<init>" if name == current else name, set(method.group(1).split()))
        elif field:
            pending = (field.group(2), set(field.group(1).split()) | {"field"})
        else:
            pending = None
    return members


def declared_natives():
    """(class, method, descriptor) of every native method in agent.jar."""
    return [(c, m, d) for c, m, d, mods in javap_members() if "native" in mods]


AGENT_SOURCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "agent")

# Lookups on a class that the agent gets from an object of the front end,
# not by name: (member, descriptor).
LOOKUPS_ON_FOREIGN_CLASSES = {
    ("run", "(I)V"),
    # The front end's name transformer of snapshot loading.
    ("transformClass", "(Ljava/lang/String;)Ljava/lang/String;"),
    ("transformField", "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;"),
    ("transformMethod", "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)[Ljava/lang/String;"),
    ("close", "()V"),
    # The flag that the instrumentation adds to java.lang.String as it loads.
    ("mervolantCallAgent", "Z"),
}

_LITERAL = r'"(?:[^"\\]|\\.)*"'
_ARGUMENT = r"(%s|\w+)" % _LITERAL


def jni_lookups():
    """The classes and members that the agent's sources look up by JNI, per
    file: {file: (set of internal class names, [(kind, member, descriptor,
    line)])} where kind is "static method", "method", "static field" or
    "field". Names given through string constants of the same file are
    resolved; names computed at run time are left out."""
    found = {}
    for root, _, files in os.walk(AGENT_SOURCES):
        for name in files:
            if not name.endswith((".cpp", ".h")):
                continue
            path = os.path.join(root, name)
            with open(path, encoding="utf-8") as f:
                text = f.read()
            constants = dict(re.findall(r"(\w+)\s*(?:\[\])?\s*=\s*(%s)\s*;" % _LITERAL, text))

            def literal(token):
                token = constants.get(token, token)
                return token[1:-1] if token.startswith('"') else None

            classes = {literal(t) for t in re.findall(r"FindClass\(\s*%s\s*\)" % _ARGUMENT, text)} - {None}
            lookups = []
            for match in re.finditer(r"Get(Static)?(Method|Field)ID\(\s*[^,;]+,\s*%s\s*,\s*%s\s*\)"
                                     % (_ARGUMENT, _ARGUMENT), text):
                member, descriptor = literal(match.group(3)), literal(match.group(4))
                if member is None or descriptor is None:
                    continue
                kind = ("static " if match.group(1) else "") + match.group(2).lower()
                line = text.count("\n", 0, match.start()) + 1
                lookups.append((kind, member, descriptor, line))
            if classes or lookups:
                found[os.path.relpath(path, AGENT_SOURCES)] = (classes, lookups)
    return found


def exported_java_symbols():
    result = e2e.run_process(["nm", "-D", "--defined-only", library()])
    if result.returncode != 0:
        raise AssertionError("nm failed: " + result.stderr)
    return {parts[-1] for parts in (line.split() for line in result.stdout.splitlines())
            if parts and parts[-1].startswith("Java_")}


class NativeSymbolsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.natives = declared_natives()
        cls.exported = exported_java_symbols()

    def test_mangling_rules(self):
        cases = [
            (("com.mervolant.agent.Agent", "getTag", "(Ljava/lang/Object;)J", False), "Java_com_mervolant_agent_Agent_getTag"),
            (("a.B$C", "m_x", "()V", False), "Java_a_B_00024C_m_1x"),
            (("a.B", "f", "([BLjava/lang/String;I)V", True), "Java_a_B_f___3BLjava_lang_String_2I"),
        ]
        for args, expected in cases:
            self.assertEqual(jni_symbol(*args), expected)

    def test_every_native_is_exported_and_every_export_is_declared(self):
        counts = {}
        for cls, method, _ in self.natives:
            counts[(cls, method)] = counts.get((cls, method), 0) + 1
        wanted = {}
        for cls, method, desc in self.natives:
            overloaded = counts[(cls, method)] > 1
            wanted[jni_symbol(cls, method, desc, overloaded)] = "%s.%s%s" % (cls, method, desc)
        missing = sorted("%s (%s)" % (sym, decl) for sym, decl in wanted.items() if sym not in self.exported)
        undeclared = sorted(self.exported - set(wanted))
        self.assertEqual(missing, [], "declared natives without an export")
        self.assertEqual(undeclared, [], "exports without a declared native")

    def test_argument_frames_match_the_native_table(self):
        declared = {(cls, method): desc for cls, method, desc in self.natives}
        documented = {(cls, m) for cls, methods in FRAME_BYTES.items() for m in methods}
        self.assertEqual(sorted(set(declared) - documented), [], "natives outside the table")
        self.assertEqual(sorted(documented - set(declared)), [], "table entries without a native")
        wrong = ["%s.%s%s: %d bytes, table %d" % (cls, m, declared[(cls, m)], frame_bytes(declared[(cls, m)]), n)
                 for cls, methods in FRAME_BYTES.items() for m, n in methods.items()
                 if (cls, m) in declared and frame_bytes(declared[(cls, m)]) != n]
        self.assertEqual(wrong, [])

    def test_java_half_has_every_member_the_agent_calls(self):
        members = {(c, m, d): mods for c, m, d, mods in javap_members()}
        problems = []
        for row in filter(None, (r.strip() for r in UPCALLS.splitlines())):
            cls, member, desc, kind = row.split()
            mods = members.get((cls, member, desc))
            if mods is None:
                problems.append("missing: " + row)
            elif kind in ("static", "field") and "static" not in mods:
                problems.append("not static: " + row)
            elif kind == "field" and "field" not in mods:
                problems.append("not a field: " + row)
            elif kind == "instance" and "static" in mods:
                problems.append("static: " + row)
        self.assertEqual(problems, [])

    def test_every_class_and_member_the_agent_looks_up_exists(self):
        lookups = jni_lookups()
        with zipfile.ZipFile(agent_jar()) as jar:
            in_jar = {n[:-len(".class")] for n in jar.namelist() if n.endswith(".class")}
        classes = set().union(*(c for c, _ in lookups.values()))
        problems = ["%s: class %s is not in agent.jar" % (f, c) for f, (cs, _) in sorted(lookups.items())
                    for c in sorted(cs) if c.startswith("com/mervolant/") and c not in in_jar]
        members = {}
        for cls, member, desc, mods in javap_members(sorted(c.replace("/", ".") for c in classes
                                                            if not c.startswith("com/mervolant/") or c in in_jar)):
            members.setdefault((member, desc), []).append((cls.replace(".", "/"), mods))
        for f, (cs, rows) in sorted(lookups.items()):
            for kind, member, desc, line in rows:
                if (member, desc) in LOOKUPS_ON_FOREIGN_CLASSES:
                    continue
                fits = [c for c, mods in members.get((member, desc), [])
                        if c in cs and ("static" in mods) == kind.startswith("static")
                        and ("field" in mods) == kind.endswith("field")]
                if not fits:
                    problems.append("%s:%d: %s %s %s of none of %s" % (f, line, kind, member, desc, sorted(cs)))
        self.assertGreater(sum(len(r) for _, r in lookups.values()), 10, "the source scan finds the lookups")
        self.assertEqual(problems, [])

    def test_classes_load_on_java_8_and_later(self):
        with zipfile.ZipFile(agent_jar()) as jar:
            majors = {n: int.from_bytes(jar.read(n)[6:8], "big") for n in jar.namelist() if n.endswith(".class")}
        self.assertEqual(sorted(n for n, major in majors.items() if major > 52), [])


# ---- natives in a real JVM --------------------------------------------------------

FIXTURE = r"""
import com.mervolant.agent.Agent;
import com.mervolant.agent.ClassLoaderCallee;
import com.mervolant.agent.ControllerImpl;
import com.mervolant.agent.InstrumentationCallee;
import com.mervolant.agent.probe.ProbeHandler;
import com.mervolant.common.NativeMethods;

public class NativesFixture {
    // The natives of each register0 group, declared as the front end declares them.
    static class Group1 {
        static native boolean loadSnapshot(Object r, byte[] p, int m, Object c, Object t, byte[] q, String o,
                boolean f, byte[] e);
        static native void setDebugLevel(int level, String filter, String file);
    }
    static class Group2 {
        static native void unmap0(long a, long h);
        static native long[] map0(byte[] p, boolean w, long s);
    }
    static class Group3 {
        static native boolean sort(long k, long v, int from, int n);
        static native boolean sortDesc(long k, long v, int from, int n);
        static native long binarySearch(long a, long from, long to, int key);
    }
    static class Group4 {
        static native long createNative0(int[] i, long[] s, long a, int x, int y, int shift);
        static native void freeNative0(long h);
        static native void getLongValues(long h, Object[] out);
    }
    static class Group5 {
        static native void calculateRetainedSizes0(long k, long n, long d, long s, long t);
        static native long writeDominatorTree0(Object target, java.lang.reflect.Method progress, byte[] path,
                long a, long k, long n, long d, long t);
    }
    static class Group6 {
        static native long createNative0(long a, int x, int y, int shift);
        static native void freeNative0(long h);
    }
    static class Group7 {
        static native long createNative0(long a, int x, int y, int shift);
        static native void freeNative0(long h);
    }
    static class Group8 {
        static native long readFromFile(byte[] p, long a, long n);
        static native long writeToFile(byte[] p, long a, long n);
    }

    static long pid() throws Exception {
        // /proc/self names this process on Linux
        return Long.parseLong(new java.io.File("/proc/self").getCanonicalFile().getName());
    }

    static String hex(byte[] b) {
        StringBuilder sb = new StringBuilder();
        for (byte x : b) sb.append(String.format("%02x", x & 0xff));
        return sb.toString();
    }

    public static void main(String[] args) throws Exception {
        String mode = args[1];
        if (mode.equals("with-agent")) {
            // the agent library and agent.jar come with -agentpath
            long before = Agent.getCounter();
            System.out.println("loader " + Agent.class.getClassLoader());
            System.out.println("path " + Agent.getAgentPath0());
            System.out.println("pid " + (com.mervolant.agent.AgentEnvironment.getPid0() == pid()));
            System.out.println("offline " + Agent.isOffline() + " jvmti11 " + Agent.isJvmti11());
            Agent.retransform(NativesFixture.class);
            Agent.retransform(int.class);
            ControllerImpl.startCPURecording0(true);
            Agent.updateVmStartTime0();
            Agent.runnableSleep(20);
            System.out.println("counter " + (Agent.getCounter() - before >= 20000));
            // java.io is opened to the agent's classes through ModuleHelper, no --add-opens needed
            java.lang.reflect.Method suid = Class.forName("com.mervolant.agent.SerialVersion")
                .getDeclaredMethod("computeDefaultSUID", Class.class);
            suid.setAccessible(true);
            System.out.println("suid " + (java.io.ObjectStreamClass.lookup(Sample.class).getSerialVersionUID()
                == (Long) suid.invoke(null, Sample.class)));
            // loaders hand over only the agent's own classes, which the boot class path holds
            StringBuilder loader = new StringBuilder("loader callee");
            for (String name : new String[] {"com.mervolant.agent.Agent", "com.mervolant.api.agent.Controller",
                    "com.mervolant.api.agent.OnlyInTheApplication", "com.mervolant.agentx.Foo", "java.lang.String",
                    null}) {
                loader.append(' ').append(ClassLoaderCallee.__vyk_useSystemClassLoader(null, name));
            }
            System.out.println(loader.append(' ').append(
                ClassLoaderCallee.__vyk_loadClass(null, "com.mervolant.agent.Agent") == Agent.class));
            return;
        }
        System.load(args[0]);
        if (mode.equals("register")) {
            Class<?>[] groups = {Object.class, Group1.class, Group2.class, Group3.class, Group4.class,
                Group5.class, Group6.class, Group7.class, Group8.class, Group8.class};
            for (int g = 0; g < groups.length; g++) {
                System.out.println("group " + g + " " + NativeMethods.register0(groups[g], g));
            }
            Group1.setDebugLevel(0, null, null);
            System.out.println("bound");
        } else if (mode.equals("notice")) {
            ControllerImpl.startCPURecording0(true);
            ControllerImpl.stopCPURecording0();
            Agent.updateVmStartTime0();
            Agent.addBookmark("b");
            System.out.println("still running");
        } else if (mode.equals("snapshot-id")) {
            for (int n : new int[] {0, 7, 8, 12}) {
                byte[] buffer = new byte[n];
                java.util.Arrays.fill(buffer, (byte) 0x55);
                int answer = ProbeHandler.getSnapshotId0(buffer, 0x0102030405060708L);
                System.out.println(n + " " + answer + " " + hex(buffer));
            }
            System.out.println("null " + ProbeHandler.getSnapshotId0(null, 1));
        } else if (mode.equals("instrumentation")) {
            InstrumentationCallee.netIOMethod(1, 0);
            System.out.println("net io ignored");
            System.out.flush();
            // several threads make their first instrumented call at once
            final java.util.concurrent.CountDownLatch start = new java.util.concurrent.CountDownLatch(1);
            for (int i = 0; i < 8; i++) {
                new Thread(() -> {
                    try {
                        start.await();
                    } catch (InterruptedException e) {
                        return;
                    }
                    InstrumentationCallee.exitMethod(5, 0);
                }).start();
            }
            start.countDown();
            InstrumentationCallee.enterMethod(5, -1, false, 0, false);
            System.out.println("not reached");
        } else if (mode.equals("callback-ids")) {
            Class<?> callee = Class.forName("com.mervolant.agent.InstrumentationCallee");
            java.lang.reflect.Method id = callee.getDeclaredMethod("methodId", short.class, short.class);
            java.lang.reflect.Method line = callee.getDeclaredMethod("line", short.class);
            id.setAccessible(true);
            line.setAccessible(true);
            for (int v : new int[] {2, 0x0001FFFF, 0x7FFE8002, 0x12348000}) {
                System.out.println("id " + v + " " + id.invoke(null, (short) v, (short) (v >> 16)));
            }
            for (int v : new int[] {-1, 0, 42, 40000}) {
                System.out.println("line " + v + " " + line.invoke(null, (short) v));
            }
        } else if (mode.equals("hprof")) {
            java.io.File fresh = new java.io.File(args[2], "fresh.hprof");
            java.io.File existing = new java.io.File(args[2], "existing.txt");
            java.nio.file.Files.write(existing.toPath(), "keep".getBytes("UTF-8"));
            System.out.println("fresh " + fresh.getAbsolutePath().equals(
                Agent.triggerHprofDump(fresh.getPath(), true, true, false)) + " " + (fresh.length() > 0));
            System.out.println("existing " + Agent.triggerHprofDump(existing.getPath(), true, true, false) + " "
                + new String(java.nio.file.Files.readAllBytes(existing.toPath()), "UTF-8"));
            System.out.println("call trees " + Agent.isCallTreeRecording() + " "
                + Agent.setAllocRecording(true, true) + " " + Agent.isCallTreeRecording() + " "
                + Agent.setAllocRecording(false, true) + " " + Agent.setCpuRecording(true, false) + " "
                + Agent.isCallTreeRecording());
        } else if (mode.equals("suid")) {
            java.lang.reflect.Method jdk = java.io.ObjectStreamClass.class.getDeclaredMethod(
                "computeDefaultSUID", Class.class);
            jdk.setAccessible(true);
            Class<?> ours = Class.forName("com.mervolant.agent.SerialVersion");
            java.lang.reflect.Method agent = ours.getDeclaredMethod("computeDefaultSUID", Class.class);
            agent.setAccessible(true);
            Class<?>[] classes = {java.util.ArrayList.class, java.util.HashMap.class, Thread.class,
                java.io.File.class, Runnable.class, java.util.Map.Entry.class, String[].class, int[][].class,
                Sample.class, Sample.Inner.class, NativesFixture.class, java.util.concurrent.TimeUnit.class};
            for (Class<?> c : classes) {
                System.out.println(c.getName() + " " + jdk.invoke(null, c) + " " + agent.invoke(null, c));
            }
        }
    }
}

class Sample implements java.io.Serializable, Comparable<Sample> {
    static int counter = Integer.getInteger("x", 3);
    private static final long LIMIT = 5;
    private transient int skipped;
    private int kept;
    protected volatile String text;
    public Sample() {}
    private Sample(int k) { kept = k; }
    Sample(String t, int[] a) { text = t; }
    public int compareTo(Sample o) { return 0; }
    public synchronized void run() {}
    private void hidden() {}
    static native void nat();
    protected static strictfp double f(double d, long[][] x, Object[] o) { return d; }
    class Inner implements Runnable { public void run() {} }
}
"""


class NativesInJvmTest(unittest.TestCase):
    """The natives called by a small Java program: mostly with the library
    loaded by System.load and agent.jar on the class path (no agent started),
    once with the agent started by -agentpath."""

    @classmethod
    def setUpClass(cls):
        cls.classes = tempfile.mkdtemp(prefix="mv-natives-")
        source = os.path.join(cls.classes, "NativesFixture.java")
        with open(source, "w") as f:
            f.write(FIXTURE)
        result = e2e.run_process([tool("javac"), "--release", "8", "-nowarn", "-cp", agent_jar(), "-d", cls.classes, source])
        if result.returncode != 0:
            raise AssertionError("fixture does not compile:\n" + result.stderr)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.classes, ignore_errors=True)

    def java(self, mode, home=None, jvm_args=(), args=()):
        home = home or os.environ["JAVA_HOME"]
        cp = os.pathsep.join([self.classes, agent_jar()])
        return e2e.run_process([tool("java", home)] + list(jvm_args) + ["-cp", cp, "NativesFixture", library(), mode]
                               + list(args), env=e2e.clean_environment(home))

    def test_register0_binds_each_group_and_refuses_unknown_ones(self):
        for home in java_homes():
            with self.subTest(home=home):
                result = self.java("register", home)
                self.assertEqual(result.returncode, 0, result.stderr)
                expected = ["group 0 -123457"] + ["group %d 0" % g for g in range(1, 9)] + ["group 9 -123457",
                                                                                           "bound"]
                self.assertEqual(result.stdout.splitlines(), expected, result.stderr)

    def test_controller_and_agent_natives_print_the_notice_once(self):
        result = self.java("notice")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), ["still running"])
        self.assertEqual(result.console, [
            "The native library has not been initialized.",
            "Profiling commands will be ignored.",
            "Did you forget the -agentpath parameter?",
        ])

    def test_snapshot_id_is_stored_only_where_it_fits(self):
        result = self.java("snapshot-id")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), [
            "0 0 ",
            "7 0 55555555555555",
            "8 8 0807060504030201",
            "12 8 080706050403020155555555",
            "null 0",
        ])

    def test_instrumentation_entry_ends_the_process_with_code_0(self):
        result = self.java("instrumentation")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), ["net io ignored"])
        self.assertEqual(result.console, [
            "A different instance of the native library has been",
            "loaded. Please check the appropriate environment",
            "variable. (PATH, LD_LIBRARY_PATH, DYLD_LIBRARY_PATH)",
            "Exiting.",
        ])

    def test_callbacks_rebuild_method_ids_and_unsigned_lines(self):
        result = self.java("callback-ids")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), [
            "id 2 2", "id 131071 131071", "id 2147385346 2147385346", "id 305430528 305430528",
            "line -1 65535", "line 0 0", "line 42 42", "line 40000 40000",
        ])

    def test_hprof_dump_never_replaces_a_file_and_call_trees_follow_the_recordings(self):
        directory = tempfile.mkdtemp(prefix="mv-hprof-")
        try:
            result = self.java("hprof", args=[directory])
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stdout.splitlines(), [
                "fresh true true", "existing null keep", "call trees false true true true true true"])
        finally:
            shutil.rmtree(directory, ignore_errors=True)

    def test_agent_natives_with_a_started_agent(self):
        for home in java_homes():
            with self.subTest(home=home):
                result = e2e.run_process([tool("java", home), e2e.agent_arg("nowait"), "-cp", self.classes,
                                          "NativesFixture", library(), "with-agent"],
                                         env=e2e.clean_environment(home))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout.splitlines(), [
                    "loader null",
                    "path " + os.path.realpath(agent_jar()),
                    "pid true",
                    "offline false jvmti11 true",
                    "counter true",
                    "suid true",
                    "loader callee true true false false false false true",
                ], result.stderr)
                console = result.console
                self.assertIn("ERROR: could not retransform class I (79).", console)
                self.assertNotIn("The native library has not been initialized.", console)

    def test_default_serial_version_uid_matches_the_jdk(self):
        for home in java_homes():
            with self.subTest(home=home):
                result = self.java("suid", home, ["--add-opens", "java.base/java.io=ALL-UNNAMED"])
                self.assertEqual(result.returncode, 0, result.stderr)
                rows = [line.split() for line in result.stdout.splitlines()]
                self.assertEqual(len(rows), 12, result.stdout)
                self.assertEqual([r for r in rows if r[1] != r[2]], [])


if __name__ == "__main__":
    unittest.main()
