package com.mervolant.test.registry;

/** A name transformer for snapshot loading: renames classes and members. */
public class NameTransformer {
    public boolean closed;

    public String transformClass(String name) {
        return name.equals("a.Obf") ? "app.Clear" : null;
    }

    public String transformField(String className, String field) {
        return className.equals("a.Obf") ? field + "Clear" : null;
    }

    public String[] transformMethod(String className, String name, String signature) {
        return className.equals("a.Obf") ? new String[] {name + "Clear", null} : null;
    }

    public void close() {
        closed = true;
    }
}
