/** The classes that InterceptApp intercepts, loaded after its registrations. */
public class InterceptTargets {
    public static String compute(int n, String s) {
        if (n < 0) {
            throw new IllegalArgumentException("negative " + n);
        }
        StringBuilder b = new StringBuilder();
        for (int i = 0; i < n; i++) {
            b.append(s);
        }
        return b.toString();
    }

    public static long scale(long v) {
        return v * 3;
    }

    @InterceptApp.Traced
    static int traced(int a, double b) {
        return a + (int) b;
    }

    public static void run() {
        System.out.println(compute(2, "ab"));
        try {
            compute(-1, "x");
        } catch (IllegalArgumentException e) {
            System.out.println("caught " + e.getMessage());
        }
        System.out.println(scale(14));
        System.out.println(traced(4, 2.5));
        System.out.println(new InterceptWorker().work(3));
    }
}

@InterceptApp.Service
class InterceptService {
    public int work(int x) {
        return x;
    }
}

/** Inherits the class annotation of its superclass, which loads after it. */
class InterceptWorker extends InterceptService {
    @Override
    public int work(int x) {
        return x * 2;
    }
}
