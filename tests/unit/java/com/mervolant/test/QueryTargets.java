package com.mervolant.test;

/** Objects of the object-query tests: string forms that count their calls, fail or are long, and fields. */
public class QueryTargets {
    public static class Counted {
        public static int calls;
        private final String text;

        public Counted(String text) {
            this.text = text;
        }

        @Override
        public String toString() {
            ++calls;
            return text;
        }
    }

    public static class Failing {
        @Override
        public String toString() {
            throw new IllegalStateException("no string form");
        }
    }

    /** A string form of `n` copies of a character. */
    public static class Repeated {
        private final char c;
        private final int n;

        public Repeated(char c, int n) {
            this.c = c;
            this.n = n;
        }

        @Override
        public String toString() {
            StringBuilder b = new StringBuilder(n);
            for (int i = 0; i < n; ++i) {
                b.append(c);
            }
            return b.toString();
        }
    }

    public static class Base {
        public int count;
        public static int shared = 100;

        public Base(int count) {
            this.count = count;
        }
    }

    public static class Sub extends Base {
        public long extra = 5;

        public Sub(int count) {
            super(count);
        }
    }
}
