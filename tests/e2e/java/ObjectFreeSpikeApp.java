/**
 * Tags objects, lets them die and waits for their frees, while a second
 * thread keeps calling a native; a heap iteration after a collection shows
 * whether frees are posted on the iterating thread. Prints the spike agent's
 * report at the end. Argument: the path of the spike agent library.
 */
public final class ObjectFreeSpikeApp {
    static native void tag(Object o, long tag);
    static native void tick();
    static native void markJavaThread();
    static native long frees();
    static native void iterateTagged();
    static native void report();

    static volatile boolean stop;
    static volatile Object sink;

    public static void main(String[] args) throws Exception {
        System.load(args[0]);
        Thread ticker = new Thread(() -> {
            markJavaThread();
            while (!stop) {
                tick();
                sink = new Object[4];
            }
        }, "ticker");
        ticker.start();
        final int perRound = 100000;
        long expected = 0;
        for (int round = 0; round < 3; ++round) {
            Object[] keep = new Object[perRound];
            for (int i = 0; i < keep.length; ++i) {
                keep[i] = new Object();
                tag(keep[i], expected + i + 1);
            }
            keep = null;
            expected += perRound;
            long deadline = System.nanoTime() + 60_000_000_000L;
            while (frees() < expected && System.nanoTime() < deadline) {
                System.gc();
                Thread.sleep(10);
            }
            if (round == 2) iterateTagged();
        }
        stop = true;
        ticker.join();
        report();
    }
}
