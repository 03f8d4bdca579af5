package com.mervolant.agent.mbean.comm;

/**
 * The front end's MBean requests, relayed by the agent as byte arrays. The
 * MBean browser is not served yet: every request is answered with null,
 * which the agent sends as an empty answer.
 */
public final class MBeanCommunication {
    private MBeanCommunication() {
    }

    /** The list of MBeans. */
    public static byte[] getList(boolean all) {
        return null;
    }

    /** The attributes of one MBean. */
    public static byte[] getData(String objectName, boolean attributes, boolean operations) {
        return null;
    }

    public static byte[] invokeOperation(byte[] request) {
        return null;
    }

    public static byte[] setAttribute(byte[] request) {
        return null;
    }
}
