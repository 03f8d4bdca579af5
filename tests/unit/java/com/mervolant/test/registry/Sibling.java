package com.mervolant.test.registry;

/** A second class of the package of LambdaNames, with fields of its own. */
public class Sibling extends LambdaNames implements Runnable {
    static int counter;
    long value;
    Object next;

    public void run() {}
}
