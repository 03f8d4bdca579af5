package heapdump;

/** FollowReferences from every root, tagging each untagged object; nothing written. */
public final class BareWalk {
    private BareWalk() {
    }

    /** @return the references reported, or -1 when the walk failed */
    public static native long walk();
}
