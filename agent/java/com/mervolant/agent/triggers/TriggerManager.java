package com.mervolant.agent.triggers;

import java.util.HashSet;
import java.util.Set;

/** The on/off state of the triggers: all of them, and groups by name. */
public final class TriggerManager {
    /** Whether triggers fire at all; read by the agent's status reply. */
    public static volatile boolean globalEnabled = true;

    private static final Set<String> DISABLED_GROUPS = new HashSet<String>();

    private TriggerManager() {
    }

    /** Switches the triggers of a group; a null group changes nothing. */
    public static void enableGroup(String group, boolean enabled) {
        if (group == null) {
            return;
        }
        synchronized (DISABLED_GROUPS) {
            if (enabled) {
                DISABLED_GROUPS.remove(group);
            } else {
                DISABLED_GROUPS.add(group);
            }
        }
    }
}
