package com.mervolant.test.registry;

/** Lambda-like names without a numeric suffix. */
public class NonNumericLambdaNames {
    static void lambda$a$b() {}
    static void lambda$x$() {}
    static void lambda$() {}
}
