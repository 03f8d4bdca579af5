package com.mervolant.api.agent;

import com.mervolant.agent.ControllerImpl;
import com.mervolant.agent.triggers.TriggerManager;

/** Control of the profiling agent from inside the profiled application: the triggers and snapshots. */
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

    /**
     * Saves a snapshot of the recorded data into the file, replacing it.
     *
     * @return whether the snapshot was saved
     */
    public static boolean saveSnapshot(java.io.File file) {
        String path = file.getAbsolutePath();
        byte[] units = new byte[path.length() * 2];
        for (int i = 0; i < path.length(); i++) {
            char c = path.charAt(i);
            units[2 * i] = (byte) c;
            units[2 * i + 1] = (byte) (c >> 8);
        }
        return ControllerImpl.saveSnapshot0(units, 0);
    }
}
