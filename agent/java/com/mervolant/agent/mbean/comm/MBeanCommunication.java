package com.mervolant.agent.mbean.comm;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.DataInputStream;
import java.io.DataOutputStream;
import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.lang.reflect.Array;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Set;
import java.util.TreeSet;

import javax.management.Attribute;
import javax.management.MBeanAttributeInfo;
import javax.management.MBeanInfo;
import javax.management.MBeanOperationInfo;
import javax.management.MBeanParameterInfo;
import javax.management.MBeanServer;
import javax.management.ObjectName;

/**
 * The front end's MBean requests against the platform MBean server, relayed
 * by the agent as byte arrays. Every answer reads on its own: ints are
 * big-endian, texts are an unsigned 16-bit byte count and modified UTF-8
 * (longer texts are cut), flags are one byte 0 or 1.
 *
 * <ul>
 * <li>{@link #getList}: int n, then n object names in their canonical form,
 * sorted; with class names, each name is followed by the MBean's class
 * name.</li>
 * <li>{@link #getData}: the class name; with attributes, int n and per
 * attribute its name, type, readable, writable, a flag that tells whether a
 * value or an error text follows, and that text; with operations, int n and
 * per operation its name, return type, int impact, int number of parameters
 * and per parameter its name and type. Null for a name that is not a
 * registered MBean.</li>
 * <li>{@link #invokeOperation} takes the object name, the operation name,
 * int n and per parameter its type and its value as text; {@link
 * #setAttribute} takes the object name, the attribute name and the value as
 * text, converted to the attribute's type. Both answer byte 1 and the result
 * as text (the attribute's new value), or byte 0 and the reason.</li>
 * </ul>
 *
 * Values are given as texts: the primitive types, their wrappers and String
 * are converted; arrays are shown element by element.
 */
public final class MBeanCommunication {
    private static final int MAX_TEXT = 16384;

    private MBeanCommunication() {
    }

    /** The registered MBeans, optionally with their class names. */
    public static byte[] getList(boolean withClassNames) {
        try {
            MBeanServer server = ManagementFactory.getPlatformMBeanServer();
            Set<String> names = new TreeSet<String>();
            for (ObjectName name : server.queryNames(null, null)) {
                names.add(name.getCanonicalName());
            }
            Answer out = new Answer();
            out.i32(names.size());
            for (String name : names) {
                out.utf(name);
                if (withClassNames) {
                    String className;
                    try {
                        className = server.getMBeanInfo(new ObjectName(name)).getClassName();
                    } catch (Exception e) {
                        className = "";
                    }
                    out.utf(className);
                }
            }
            return out.bytes();
        } catch (Throwable t) {
            return null;
        }
    }

    /** The attributes (with their values) and the operations of one MBean. */
    public static byte[] getData(String objectName, boolean attributes, boolean operations) {
        try {
            MBeanServer server = ManagementFactory.getPlatformMBeanServer();
            ObjectName name = registered(server, objectName);
            if (name == null) {
                return null;
            }
            MBeanInfo info = server.getMBeanInfo(name);
            Answer out = new Answer();
            out.utf(info.getClassName());
            if (attributes) {
                MBeanAttributeInfo[] list = info.getAttributes();
                out.i32(list.length);
                for (MBeanAttributeInfo a : list) {
                    out.utf(a.getName()).utf(a.getType()).flag(a.isReadable()).flag(a.isWritable());
                    if (!a.isReadable()) {
                        out.flag(false).utf("not readable");
                        continue;
                    }
                    try {
                        out.flag(true).utf(text(server.getAttribute(name, a.getName())));
                    } catch (Throwable t) {
                        out.flag(false).utf(reason(t));
                    }
                }
            }
            if (operations) {
                MBeanOperationInfo[] list = info.getOperations();
                out.i32(list.length);
                for (MBeanOperationInfo o : list) {
                    MBeanParameterInfo[] parameters = o.getSignature();
                    out.utf(o.getName()).utf(o.getReturnType()).i32(o.getImpact()).i32(parameters.length);
                    for (MBeanParameterInfo p : parameters) {
                        out.utf(p.getName()).utf(p.getType());
                    }
                }
            }
            return out.bytes();
        } catch (Throwable t) {
            return null;
        }
    }

    /** Invokes an operation with parameters given as texts. */
    public static byte[] invokeOperation(byte[] request) {
        Answer out = new Answer();
        try {
            DataInputStream in = new DataInputStream(new ByteArrayInputStream(request));
            String objectName = in.readUTF();
            String operation = in.readUTF();
            int n = in.readInt();
            if (n < 0 || n > request.length) {
                return out.flag(false).utf("bad parameter count " + n).bytes();
            }
            String[] types = new String[n];
            Object[] values = new Object[n];
            for (int i = 0; i < n; i++) {
                types[i] = in.readUTF();
                values[i] = value(types[i], in.readUTF());
            }
            MBeanServer server = ManagementFactory.getPlatformMBeanServer();
            ObjectName name = registered(server, objectName);
            if (name == null) {
                return out.flag(false).utf("no MBean " + objectName).bytes();
            }
            Object result = server.invoke(name, operation, values, types);
            return out.flag(true).utf(text(result)).bytes();
        } catch (Throwable t) {
            return new Answer().flag(false).utf(reason(t)).bytes();
        }
    }

    /** Sets an attribute from a text and answers its new value. */
    public static byte[] setAttribute(byte[] request) {
        try {
            DataInputStream in = new DataInputStream(new ByteArrayInputStream(request));
            String objectName = in.readUTF();
            String attribute = in.readUTF();
            String value = in.readUTF();
            MBeanServer server = ManagementFactory.getPlatformMBeanServer();
            ObjectName name = registered(server, objectName);
            if (name == null) {
                return new Answer().flag(false).utf("no MBean " + objectName).bytes();
            }
            String type = null;
            for (MBeanAttributeInfo a : server.getMBeanInfo(name).getAttributes()) {
                if (a.getName().equals(attribute)) {
                    type = a.getType();
                }
            }
            if (type == null) {
                return new Answer().flag(false).utf("no attribute " + attribute).bytes();
            }
            server.setAttribute(name, new Attribute(attribute, value(type, value)));
            return new Answer().flag(true).utf(text(server.getAttribute(name, attribute))).bytes();
        } catch (Throwable t) {
            return new Answer().flag(false).utf(reason(t)).bytes();
        }
    }

    /** The name when it names one registered MBean (no pattern), else null. */
    static ObjectName registered(MBeanServer server, String objectName) {
        if (objectName == null) {
            return null;
        }
        try {
            ObjectName name = new ObjectName(objectName);
            return !name.isPattern() && server.isRegistered(name) ? name : null;
        } catch (Exception e) {
            return null;
        }
    }

    /** A value of a simple type from its text. */
    static Object value(String type, String text) {
        if (type.equals("java.lang.String")) {
            return text;
        }
        if (type.equals("int") || type.equals("java.lang.Integer")) {
            return Integer.valueOf(text.trim());
        }
        if (type.equals("long") || type.equals("java.lang.Long")) {
            return Long.valueOf(text.trim());
        }
        if (type.equals("boolean") || type.equals("java.lang.Boolean")) {
            String t = text.trim();
            if (!t.equalsIgnoreCase("true") && !t.equalsIgnoreCase("false")) {
                throw new IllegalArgumentException("not a boolean: " + text);
            }
            return Boolean.valueOf(t);
        }
        if (type.equals("double") || type.equals("java.lang.Double")) {
            return Double.valueOf(text.trim());
        }
        if (type.equals("float") || type.equals("java.lang.Float")) {
            return Float.valueOf(text.trim());
        }
        if (type.equals("short") || type.equals("java.lang.Short")) {
            return Short.valueOf(text.trim());
        }
        if (type.equals("byte") || type.equals("java.lang.Byte")) {
            return Byte.valueOf(text.trim());
        }
        if (type.equals("char") || type.equals("java.lang.Character")) {
            if (text.length() != 1) {
                throw new IllegalArgumentException("not one character: " + text);
            }
            return Character.valueOf(text.charAt(0));
        }
        throw new IllegalArgumentException("values of type " + type + " cannot be given");
    }

    /** A value as text; arrays element by element. */
    static String text(Object value) {
        if (value != null && value.getClass().isArray()) {
            if (value instanceof Object[]) {
                return Arrays.deepToString((Object[]) value);
            }
            List<Object> elements = new ArrayList<Object>();
            for (int i = 0, n = Array.getLength(value); i < n; i++) {
                elements.add(Array.get(value, i));
            }
            return elements.toString();
        }
        return String.valueOf(value);
    }

    static String reason(Throwable t) {
        Throwable cause = t;
        while (cause.getCause() != null && cause.getCause() != cause) {
            cause = cause.getCause();
        }
        String message = cause.getMessage();
        return cause.getClass().getName() + (message != null ? ": " + message : "");
    }

    /** An answer in the encoding above (memory only: nothing to fail). */
    static final class Answer {
        private final ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        private final DataOutputStream out = new DataOutputStream(bytes);

        Answer i32(int v) {
            try {
                out.writeInt(v);
            } catch (IOException e) {
                throw new IllegalStateException(e);
            }
            return this;
        }

        Answer flag(boolean v) {
            bytes.write(v ? 1 : 0);
            return this;
        }

        Answer utf(String s) {
            String t = s == null ? "" : s;
            try {
                out.writeUTF(t.length() > MAX_TEXT ? t.substring(0, MAX_TEXT) : t);
            } catch (IOException e) {
                throw new IllegalStateException(e);
            }
            return this;
        }

        byte[] bytes() {
            return bytes.toByteArray();
        }
    }
}
