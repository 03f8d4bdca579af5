import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.function.IntFunction;
import java.util.stream.Collectors;
import java.util.stream.IntStream;

// Exceptions, switches, long methods, constructors, dynamic proxies and
// annotations, with deterministic output.
public class Exercise {
    enum Color { RED, GREEN, BLUE, CYAN }

    static class Base {
        final String label;
        Base(String label) { this.label = label; }
    }

    static class Derived extends Base {
        final int n;
        Derived(int n) { this(n, n > 3 ? "big" : n < 0 ? "negative" : "small"); }
        Derived(int n, String kind) {
            super(kind + ":" + (n % 2 == 0 ? "even" : "odd"));
            this.n = new Holder(n > 0 ? n : -n).value;
        }
    }

    static class Holder {
        final int value;
        Holder(int v) {
            super();
            int x = v;
            try {
                if (x > 100) throw new IllegalArgumentException("too big");
            } catch (IllegalArgumentException e) {
                x = 100;
            }
            value = x;
        }
    }

    static int tableSwitch(int i) {
        switch (i) {
            case 0: return 10;
            case 1: return 11;
            case 2: return 12;
            case 3:
            case 4: return 34;
            case 5: return 15;
            default: return -1;
        }
    }

    static String lookupSwitch(int i) {
        switch (i) {
            case -1000: return "minus thousand";
            case 7: return "seven";
            case 1 << 20: return "mega";
            case Integer.MAX_VALUE: return "max";
            default: return "other";
        }
    }

    static int stringSwitch(String s) {
        return switch (s) {
            case "alpha" -> 1;
            case "beta" -> 2;
            case "gamma", "delta" -> 3;
            default -> s.length();
        };
    }

    static String enumSwitch(Color c) {
        switch (c) {
            case RED: return "r";
            case GREEN: return "g";
            default: return "other " + c.ordinal();
        }
    }

    static int nested(int depth) {
        try {
            try {
                if (depth == 0) throw new IllegalStateException("bottom");
                return nested(depth - 1) + 1;
            } finally {
                if (depth == 2) counter += 100;
            }
        } catch (IllegalStateException e) {
            return -depth;
        }
    }

    static int counter;

    static long multiCatch(int k) {
        long result = 0;
        for (int i = 0; i < k; i++) {
            try {
                switch (i % 4) {
                    case 0: throw new ArithmeticException("a");
                    case 1: throw new ArrayIndexOutOfBoundsException(i);
                    case 2: Object o = "s"; result += ((Integer) o); break;
                    default: result += i;
                }
            } catch (ArithmeticException | ArrayIndexOutOfBoundsException e) {
                result += 1000;
            } catch (ClassCastException e) {
                result += 1_000_000;
            }
        }
        return result;
    }

    static synchronized double loops(int n) {
        double d = 0;
        outer:
        for (int i = 0; i < n; i++) {
            int j = 0;
            while (true) {
                if (j > i) continue outer;
                if (i * j > 50) break outer;
                d += Math.sqrt(i * j + 1.0);
                j++;
            }
        }
        return d;
    }

    static int[][] arrays(int n) {
        int[][] grid = new int[n][n + 1];
        for (int i = 0; i < n; i++) {
            for (int j = 0; j <= n; j++) {
                grid[i][j] = i ^ j;
            }
        }
        return grid;
    }

    static String lambdas() {
        IntFunction<String> f = i -> "<" + i + ">";
        List<String> items = IntStream.range(0, 5).mapToObj(f).collect(Collectors.toList());
        Map<String, Integer> lengths = new TreeMap<>();
        items.forEach(s -> lengths.merge(s, s.length(), Integer::sum));
        return items + " " + lengths;
    }

    static Object conditionalNew(boolean flag) {
        return new StringBuilder(flag ? "yes" : "no").append(new Derived(flag ? 2 : 5).label);
    }

    public static void main(String[] args) throws Exception {
        StringBuilder out = new StringBuilder();
        for (int i = -1; i < 8; i++) out.append(tableSwitch(i)).append(' ');
        out.append('\n');
        for (int i : new int[] {-1000, 7, 1 << 20, Integer.MAX_VALUE, 3}) out.append(lookupSwitch(i)).append(", ");
        out.append('\n');
        for (String s : new String[] {"alpha", "beta", "gamma", "delta", "epsilon"}) out.append(stringSwitch(s));
        out.append('\n');
        for (Color c : Color.values()) out.append(enumSwitch(c)).append(';');
        out.append('\n').append(nested(4)).append(' ').append(counter).append('\n');
        out.append(multiCatch(10)).append('\n');
        out.append(String.format("%.6f", loops(20))).append('\n');
        int[][] g = arrays(4);
        out.append(g[3][4]).append(' ').append(g.length).append('\n');
        out.append(lambdas()).append('\n');
        out.append(conditionalNew(true)).append(' ').append(conditionalNew(false)).append('\n');
        for (int n : new int[] {-7, 2, 9, 1000}) out.append(new Derived(n).label).append('/').append(new Derived(n).n).append(' ');
        out.append('\n').append(LongMethod.run(17)).append('\n');
        Map<Integer, List<String>> groups = new HashMap<>();
        for (int i = 0; i < 20; i++) groups.computeIfAbsent(i % 3, k -> new ArrayList<>()).add("v" + i);
        out.append(new TreeMap<>(groups)).append('\n');
        try {
            Object o = null;
            o.hashCode();
        } catch (NullPointerException e) {
            out.append("npe caught\n");
        }
        out.append(Proxies.run()).append('\n');
        // Programs that need a newer javac are compiled only where it is there.
        for (String name : new String[] {"RecordPatterns"}) {
            try {
                out.append(Class.forName(name).getDeclaredMethod("run").invoke(null)).append('\n');
            } catch (ClassNotFoundException e) {
                out.append(name).append(" not compiled\n");
            }
        }
        System.out.print(out);
    }
}
