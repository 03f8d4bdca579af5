package callcost;

/** Two empty natives with the signatures of the agent's entry and exit natives. */
public final class BareNatives {
    private BareNatives() {
    }

    public static native void enterMethod(int methodId, int line, boolean entryAfterCapture, long threadRecord,
            boolean exceptional);

    public static native void exitMethod(int methodId, long threadRecord);
}
