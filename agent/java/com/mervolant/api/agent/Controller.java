package com.mervolant.api.agent;

import com.mervolant.agent.triggers.TriggerManager;

/** Control of the profiling agent from inside the profiled application: the triggers. */
public final class Controller {
    private Controller() {
    }

    /** Switches all triggers on or off. */
    public static void enableTriggers(boolean enabled) {
        TriggerManager.globalEnabled = enabled;
    }

    /** Switches the triggers of one group on or off. */
    public static void enableTriggerGroup(boolean enabled, String group) {
        TriggerManager.enableGroup(group, enabled);
    }
}
