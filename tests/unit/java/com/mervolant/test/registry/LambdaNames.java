package com.mervolant.test.registry;

/** Methods named like compiled lambda bodies: the smallest suffix is 1. */
public class LambdaNames {
    static void lambda$a$3() {}
    static void lambda$b$1() {}
    static void lambda$c$12() {}
    public static void plain() {}
}
