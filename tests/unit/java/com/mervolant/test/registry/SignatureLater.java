package com.mervolant.test.registry;

/** A class first met while its signature cannot be read. */
public class SignatureLater {
    int value;
}
