package com.mervolant.agent;

import java.io.ByteArrayOutputStream;
import java.io.DataOutputStream;
import java.io.IOException;
import java.io.ObjectStreamClass;
import java.io.Serializable;
import java.lang.reflect.Constructor;
import java.lang.reflect.Field;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.lang.reflect.Proxy;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.HashSet;
import java.util.List;
import java.util.Set;

/**
 * The default serial version UID of the Java serialization rules, computed
 * over a class's members as declared: members whose names begin with the
 * instrumentation's prefix, or that it added, are left out, and a native
 * method that instrumentation wrapped counts as native again.
 */
final class SerialVersion {
    private static final String AGENT_PREFIX = "__vyk_";
    private static final String NATIVE_PREFIX = "__vyk_nmp_";
    private static final Set<String> ADDED_FIELDS = new HashSet<String>(Arrays.asList("mervolantCallAgent"));

    private static volatile Method hasStaticInitializer;

    private SerialVersion() {
    }

    static long computeDefaultSUID(Class<?> c) {
        if (!Serializable.class.isAssignableFrom(c) || Proxy.isProxyClass(c)) {
            return 0L;
        }
        try {
            ByteArrayOutputStream bytes = new ByteArrayOutputStream();
            DataOutputStream out = new DataOutputStream(bytes);
            out.writeUTF(c.getName());

            Method[] methods = declaredMethods(c);
            int classMods = c.getModifiers()
                    & (Modifier.PUBLIC | Modifier.FINAL | Modifier.INTERFACE | Modifier.ABSTRACT);
            if ((classMods & Modifier.INTERFACE) != 0) {
                classMods = methods.length > 0 ? classMods | Modifier.ABSTRACT : classMods & ~Modifier.ABSTRACT;
            }
            out.writeInt(classMods);

            if (!c.isArray()) {
                Class<?>[] interfaces = c.getInterfaces();
                String[] names = new String[interfaces.length];
                for (int i = 0; i < interfaces.length; i++) {
                    names[i] = interfaces[i].getName();
                }
                Arrays.sort(names);
                for (String name : names) {
                    out.writeUTF(name);
                }
            }

            List<Field> fields = new ArrayList<Field>();
            for (Field f : c.getDeclaredFields()) {
                if (!f.getName().startsWith(AGENT_PREFIX) && !ADDED_FIELDS.contains(f.getName())) {
                    fields.add(f);
                }
            }
            Field[] sortedFields = fields.toArray(new Field[0]);
            Arrays.sort(sortedFields, new Comparator<Field>() {
                @Override
                public int compare(Field a, Field b) {
                    return a.getName().compareTo(b.getName());
                }
            });
            for (Field f : sortedFields) {
                int mods = f.getModifiers() & (Modifier.PUBLIC | Modifier.PRIVATE | Modifier.PROTECTED
                        | Modifier.STATIC | Modifier.FINAL | Modifier.VOLATILE | Modifier.TRANSIENT);
                if ((mods & Modifier.PRIVATE) == 0 || (mods & (Modifier.STATIC | Modifier.TRANSIENT)) == 0) {
                    out.writeUTF(f.getName());
                    out.writeInt(mods);
                    out.writeUTF(descriptor(f.getType()));
                }
            }

            if (hasStaticInitializer(c)) {
                out.writeUTF("<clinit>");
                out.writeInt(Modifier.STATIC);
                out.writeUTF("()V");
            }

            final int memberMask = Modifier.PUBLIC | Modifier.PRIVATE | Modifier.PROTECTED | Modifier.STATIC
                    | Modifier.FINAL | Modifier.SYNCHRONIZED | Modifier.NATIVE | Modifier.ABSTRACT
                    | Modifier.STRICT;

            Constructor<?>[] constructors = c.getDeclaredConstructors();
            String[][] ctorSigs = new String[constructors.length][];
            for (int i = 0; i < constructors.length; i++) {
                ctorSigs[i] = new String[] {
                    signature(constructors[i].getParameterTypes(), void.class),
                    Integer.toString(constructors[i].getModifiers() & memberMask)};
            }
            Arrays.sort(ctorSigs, new Comparator<String[]>() {
                @Override
                public int compare(String[] a, String[] b) {
                    return a[0].compareTo(b[0]);
                }
            });
            for (String[] ctor : ctorSigs) {
                int mods = Integer.parseInt(ctor[1]);
                if ((mods & Modifier.PRIVATE) == 0) {
                    out.writeUTF("<init>");
                    out.writeInt(mods);
                    out.writeUTF(ctor[0].replace('/', '.'));
                }
            }

            Set<String> wrappedNatives = new HashSet<String>();
            for (Method m : c.getDeclaredMethods()) {
                if (m.getName().startsWith(NATIVE_PREFIX)) {
                    wrappedNatives.add(m.getName().substring(NATIVE_PREFIX.length()) + " "
                            + signature(m.getParameterTypes(), m.getReturnType()));
                }
            }
            String[][] methodSigs = new String[methods.length][];
            for (int i = 0; i < methods.length; i++) {
                Method m = methods[i];
                String sig = signature(m.getParameterTypes(), m.getReturnType());
                int mods = m.getModifiers() & memberMask;
                if (wrappedNatives.contains(m.getName() + " " + sig)) {
                    mods |= Modifier.NATIVE;
                }
                methodSigs[i] = new String[] {m.getName(), sig, Integer.toString(mods)};
            }
            Arrays.sort(methodSigs, new Comparator<String[]>() {
                @Override
                public int compare(String[] a, String[] b) {
                    int byName = a[0].compareTo(b[0]);
                    return byName != 0 ? byName : a[1].compareTo(b[1]);
                }
            });
            for (String[] m : methodSigs) {
                int mods = Integer.parseInt(m[2]);
                if ((mods & Modifier.PRIVATE) == 0) {
                    out.writeUTF(m[0]);
                    out.writeInt(mods);
                    out.writeUTF(m[1].replace('/', '.'));
                }
            }
            out.flush();

            byte[] hash = MessageDigest.getInstance("SHA").digest(bytes.toByteArray());
            long suid = 0;
            for (int i = Math.min(hash.length, 8) - 1; i >= 0; i--) {
                suid = (suid << 8) | (hash[i] & 0xFF);
            }
            return suid;
        } catch (IOException e) {
            throw new InternalError(e.getMessage());
        } catch (NoSuchAlgorithmException e) {
            throw new SecurityException(e.getMessage());
        }
    }

    /** The declared methods without those that instrumentation added. */
    private static Method[] declaredMethods(Class<?> c) {
        List<Method> kept = new ArrayList<Method>();
        for (Method m : c.getDeclaredMethods()) {
            if (!m.getName().startsWith(AGENT_PREFIX)) {
                kept.add(m);
            }
        }
        return kept.toArray(new Method[0]);
    }

    private static boolean hasStaticInitializer(Class<?> c) {
        Method m = hasStaticInitializer;
        if (m == null) {
            try {
                ModuleHelper.addOpens0(ObjectStreamClass.class, "java.io");
            } catch (Throwable t) {
                // a VM without modules: nothing to open
            }
            try {
                m = ObjectStreamClass.class.getDeclaredMethod("hasStaticInitializer", Class.class);
                m.setAccessible(true);
            } catch (Exception e) {
                throw new InternalError("cannot tell whether " + c.getName() + " has a static initializer");
            }
            hasStaticInitializer = m;
        }
        try {
            return ((Boolean) m.invoke(null, c)).booleanValue();
        } catch (Exception e) {
            throw new InternalError("cannot tell whether " + c.getName() + " has a static initializer");
        }
    }

    private static String signature(Class<?>[] parameters, Class<?> returnType) {
        StringBuilder sb = new StringBuilder("(");
        for (Class<?> p : parameters) {
            sb.append(descriptor(p));
        }
        return sb.append(')').append(descriptor(returnType)).toString();
    }

    static String descriptor(Class<?> c) {
        if (c.isArray()) {
            return "[" + descriptor(c.getComponentType());
        }
        if (!c.isPrimitive()) {
            return "L" + c.getName().replace('.', '/') + ";";
        }
        if (c == int.class) {
            return "I";
        } else if (c == byte.class) {
            return "B";
        } else if (c == long.class) {
            return "J";
        } else if (c == float.class) {
            return "F";
        } else if (c == double.class) {
            return "D";
        } else if (c == short.class) {
            return "S";
        } else if (c == char.class) {
            return "C";
        } else if (c == boolean.class) {
            return "Z";
        }
        return "V";
    }
}
