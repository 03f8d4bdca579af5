package com.mervolant.agent.triggers;

import java.io.ByteArrayInputStream;
import java.io.File;
import java.io.FileInputStream;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Set;

import javax.xml.parsers.DocumentBuilder;
import javax.xml.parsers.DocumentBuilderFactory;

import org.w3c.dom.Element;
import org.w3c.dom.NodeList;

import com.mervolant.agent.Agent;
import com.mervolant.api.agent.Controller;

/**
 * The triggers of the configured session: their on/off state (all of them,
 * and groups by name) and the actions they run. The one trigger kind read
 * so far is the end of the VM, whose snapshot actions save a snapshot file:
 *
 * <pre>
 * &lt;session id="..."&gt;
 *   &lt;triggers&gt;
 *     &lt;trigger event="vmExit" group="..."&gt;
 *       &lt;saveSnapshot file="/path/of/the/snapshot" /&gt;
 *     &lt;/trigger&gt;
 *   &lt;/triggers&gt;
 * &lt;/session&gt;
 * </pre>
 */
public final class TriggerManager {
    /** Whether triggers fire at all; read by the agent's status reply. */
    public static volatile boolean globalEnabled = true;

    private static final Set<String> DISABLED_GROUPS = new HashSet<String>();

    /** A snapshot to save when the VM ends: the file and the trigger's group (or null). */
    private static final class ExitSnapshot {
        final String file;
        final String group;

        ExitSnapshot(String file, String group) {
            this.file = file;
            this.group = group;
        }
    }

    private static volatile List<ExitSnapshot> exitSnapshots = new ArrayList<ExitSnapshot>();

    private TriggerManager() {
    }

    /**
     * Reads the triggers of the session from the configuration: the text
     * when there is one, else the file at path (UTF-16 code units, low byte
     * first). The VM-exit actions replace those of an earlier configuration
     * and are announced to the agent, which runs them when the VM ends.
     */
    public static void configure(int sessionId, byte[] path, String text) {
        List<ExitSnapshot> found = new ArrayList<ExitSnapshot>();
        try {
            InputStream in = null;
            if (text != null) {
                in = new ByteArrayInputStream(text.getBytes(StandardCharsets.UTF_8));
            } else if (path != null) {
                in = new FileInputStream(new File(unitsToString(path)));
            }
            if (in != null) {
                try {
                    readExitSnapshots(in, sessionId, found);
                } finally {
                    in.close();
                }
            }
        } catch (Throwable t) {
            // a configuration the Java half cannot read has no triggers
            found.clear();
        }
        exitSnapshots = found;
        Agent.setHasShutdownActions(!found.isEmpty());
    }

    /** Runs the VM-exit actions of the enabled triggers. */
    public static void runExitActions() {
        if (!globalEnabled) {
            return;
        }
        for (ExitSnapshot s : exitSnapshots) {
            if (isGroupEnabled(s.group)) {
                Controller.saveSnapshot(new File(s.file));
            }
        }
    }

    private static boolean isGroupEnabled(String group) {
        if (group == null) {
            return true;
        }
        synchronized (DISABLED_GROUPS) {
            return !DISABLED_GROUPS.contains(group);
        }
    }

    private static String unitsToString(byte[] units) {
        StringBuilder b = new StringBuilder();
        for (int i = 0; i + 1 < units.length; i += 2) {
            char c = (char) ((units[i] & 0xFF) | ((units[i + 1] & 0xFF) << 8));
            if (c == 0) {
                break;
            }
            b.append(c);
        }
        return b.toString();
    }

    private static void readExitSnapshots(InputStream in, int sessionId, List<ExitSnapshot> out) throws Exception {
        DocumentBuilderFactory factory = DocumentBuilderFactory.newInstance();
        // The configuration is read for its elements only: no DTD, no
        // external entities.
        factory.setFeature("http://apache.org/xml/features/disallow-doctype-decl", true);
        factory.setExpandEntityReferences(false);
        DocumentBuilder builder = factory.newDocumentBuilder();
        NodeList sessions = builder.parse(in).getElementsByTagName("session");
        for (int i = 0; i < sessions.getLength(); i++) {
            Element session = (Element) sessions.item(i);
            String id = session.hasAttribute("id") ? session.getAttribute("id") : "-1";
            if (!id.trim().equals(Integer.toString(sessionId))) {
                continue;
            }
            NodeList triggers = session.getElementsByTagName("trigger");
            for (int j = 0; j < triggers.getLength(); j++) {
                Element trigger = (Element) triggers.item(j);
                if (!trigger.getAttribute("event").equals("vmExit")
                        || trigger.getAttribute("enabled").equals("false")) {
                    continue;
                }
                String group = trigger.hasAttribute("group") ? trigger.getAttribute("group") : null;
                NodeList actions = trigger.getElementsByTagName("saveSnapshot");
                for (int k = 0; k < actions.getLength(); k++) {
                    String file = ((Element) actions.item(k)).getAttribute("file");
                    if (file.length() > 0) {
                        out.add(new ExitSnapshot(file, group));
                    }
                }
            }
        }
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
