import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.util.ArrayList;
import java.util.List;

import com.mervolant.agent.Agent;

/**
 * Objects for the heap walker's object queries: samples with fields of every
 * primitive type, a subclass, objects whose toString throws, loops or is
 * longer than a string frame holds, and strings. Each gets its tag through the
 * agent (Agent.getTag); prints "tags" and name=tag pairs, then "ready", and
 * ends at "quit" on its standard input.
 */
public class EvaluationApp {
    public static class Sample {
        public boolean flag;
        public byte small;
        public char letter;
        public short medium;
        public int count;
        public long big;
        public float ratio;
        public double weight;
        public final String name;

        public Sample(String name, int count) {
            this.name = name;
            this.count = count;
            this.flag = count % 2 == 0;
            this.small = (byte) -count;
            this.letter = (char) ('a' + count);
            this.medium = (short) (1000 * count);
            this.big = 1L << (30 + count);
            this.ratio = count / 4.0f;
            this.weight = count * 1.5;
        }

        @Override
        public String toString() {
            return "Sample(" + name + ")";
        }
    }

    /** Declares a field named like one of Sample's, with another type. */
    public static class Derived extends Sample {
        public long count;

        public Derived(String name, int count) {
            super(name, count);
            this.count = -1;
        }

        @Override
        public String toString() {
            return "Derived(" + name + ")";
        }
    }

    public static class Thrower {
        @Override
        public String toString() {
            throw new IllegalStateException("no string form");
        }
    }

    public static class Looper {
        @Override
        public String toString() {
            long n = 0;
            while (n >= 0) {
                n += Thread.currentThread().getName().length() > 0 ? 0 : 1;
            }
            return "never";
        }
    }

    /** A string form of 40,000 two-byte characters and then one of three bytes: 80,003 bytes in UTF-8. */
    public static class Huge {
        @Override
        public String toString() {
            StringBuilder b = new StringBuilder();
            for (int i = 0; i < 40000; ++i) {
                b.append('\u00e9');
            }
            return b.append('\u20ac').toString();
        }
    }

    static final List<Object> KEPT = new ArrayList<Object>();

    static void tag(StringBuilder line, String name, Object o) {
        KEPT.add(o);
        line.append(' ').append(name).append('=').append(Agent.getTag(o));
    }

    public static void main(String[] args) throws Exception {
        StringBuilder line = new StringBuilder("tags");
        for (int i = 0; i < 8; ++i) {
            tag(line, "s" + i, new Sample("s" + i, i));
        }
        tag(line, "d3", new Derived("d3", 3));
        tag(line, "d9", new Derived("d9", 9));
        tag(line, "thrower", new Thrower());
        tag(line, "looper", new Looper());
        tag(line, "huge", new Huge());
        tag(line, "hello", new String("Hello World"));
        tag(line, "bye", new String("goodbye"));
        tag(line, "chars", "chars of Hello".toCharArray());
        System.out.println(line);
        System.out.println("ready");
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
        String command;
        while ((command = in.readLine()) != null && !command.equals("quit")) {
            System.out.println("unknown " + command);
        }
    }
}
