// A test-only JVMTI agent: rewrites every class the JVM loads through the
// byte-code layer (ClassFileLoadHook), so that the JVM's verifier judges the
// result. Options: "<rewrite>[,stats=<file>][,only=<text>]" with <rewrite> one
// of identity, nops, entryexit, catchall, all, entrybranch; `only` limits the
// rewrite to classes whose name contains the text. At VM death the counts go
// to the stats file.

#include <jvmti.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "CodeRewrites.h"

namespace {

using tessaform_test::Rewrite;

struct AgentState {
    jvmtiEnv* jvmti = nullptr;
    Rewrite rewrite = Rewrite::Identity;
    std::string statsFile;
    std::string only;  // when set, only classes whose name contains it are rewritten
    std::mutex lock;
    tessaform_test::RewriteStats stats;
    long classes = 0;
    long rewritten = 0;
    long refused = 0;
};

// Never destroyed: the hook may run while the process ends.
AgentState& state = *new AgentState();

bool parseOptions(const char* options) {
    std::string text = options != nullptr ? options : "";
    std::string mode = text.substr(0, text.find(','));
    std::size_t stats = text.find(",stats=");
    if (stats != std::string::npos) {
        state.statsFile = text.substr(stats + 7, text.find(',', stats + 1) - stats - 7);
    }
    std::size_t only = text.find(",only=");
    if (only != std::string::npos) {
        state.only = text.substr(only + 6, text.find(',', only + 1) - only - 6);
    }
    const struct {
        const char* name;
        Rewrite rewrite;
    } modes[] = {{"identity", Rewrite::Identity}, {"nops", Rewrite::NopEverywhere}, {"entryexit", Rewrite::EntryExit},
                 {"catchall", Rewrite::CatchAll}, {"all", Rewrite::All}, {"entrybranch", Rewrite::EntryBranch}};
    for (const auto& m : modes) {
        if (mode == m.name) {
            state.rewrite = m.rewrite;
            return true;
        }
    }
    std::fprintf(stderr, "verifier agent: unknown rewrite '%s'\n", mode.c_str());
    return false;
}

void JNICALL onClassFileLoadHook(jvmtiEnv* jvmti, JNIEnv*, jclass, jobject, const char* name, jobject,
                                 jint length, const unsigned char* data, jint* newLength, unsigned char** newData) {
    if (name != nullptr && std::strstr(name, "module-info") != nullptr) {
        return;
    }
    if (!state.only.empty() && (name == nullptr || std::strstr(name, state.only.c_str()) == nullptr)) {
        return;
    }
    std::lock_guard<std::mutex> guard(state.lock);
    ++state.classes;
    std::vector<std::uint8_t> out;
    if (!tessaform_test::rewriteClass(data, length, state.rewrite, out, state.stats)) {
        ++state.refused;
        return;
    }
    unsigned char* block = nullptr;
    if (jvmti->Allocate(jlong(out.size()), &block) != JVMTI_ERROR_NONE) {
        ++state.refused;
        return;
    }
    std::memcpy(block, out.data(), out.size());
    *newData = block;
    *newLength = jint(out.size());
    ++state.rewritten;
}

void JNICALL onVMDeath(jvmtiEnv*, JNIEnv*) {
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.statsFile.empty()) {
        return;
    }
    FILE* f = std::fopen(state.statsFile.c_str(), "w");
    if (f == nullptr) {
        return;
    }
    const tessaform_test::RewriteStats& s = state.stats;
    std::fprintf(f,
                 "classes=%ld rewritten=%ld refused=%ld methods=%ld changed=%ld unreadable=%ld "
                 "too_large=%ld bad_exception_table=%ld bad_branch=%ld bad_stack_map=%ld handler_locals=%ld\n",
                 state.classes, state.rewritten, state.refused, s.methods, s.changed, s.unreadable, s.failed[1],
                 s.failed[2], s.failed[3], s.failed[4], s.failed[6]);
    std::fclose(f);
}

}  // namespace

JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void*) {
    if (!parseOptions(options)) {
        return JNI_ERR;
    }
    if (vm->GetEnv(reinterpret_cast<void**>(&state.jvmti), JVMTI_VERSION_1_2) != JNI_OK) {
        return JNI_ERR;
    }
    jvmtiCapabilities caps;
    std::memset(&caps, 0, sizeof caps);
    caps.can_generate_all_class_hook_events = 1;
    caps.can_generate_early_class_hook_events = 1;
    if (state.jvmti->AddCapabilities(&caps) != JVMTI_ERROR_NONE) {
        return JNI_ERR;
    }
    jvmtiEventCallbacks callbacks;
    std::memset(&callbacks, 0, sizeof callbacks);
    callbacks.ClassFileLoadHook = onClassFileLoadHook;
    callbacks.VMDeath = onVMDeath;
    if (state.jvmti->SetEventCallbacks(&callbacks, sizeof callbacks) != JVMTI_ERROR_NONE ||
        state.jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_CLASS_FILE_LOAD_HOOK, nullptr) !=
            JVMTI_ERROR_NONE ||
        state.jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_VM_DEATH, nullptr) != JVMTI_ERROR_NONE) {
        return JNI_ERR;
    }
    return JNI_OK;
}
