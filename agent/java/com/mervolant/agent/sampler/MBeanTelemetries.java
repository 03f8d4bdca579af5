package com.mervolant.agent.sampler;

import java.io.ByteArrayInputStream;
import java.io.DataInputStream;
import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.util.ArrayList;
import java.util.List;

import javax.management.MBeanServer;
import javax.management.ObjectName;

/**
 * The telemetry settings of the front end: numeric MBean attributes that
 * become the columns of the third telemetry list. The settings are int n and
 * n pairs of texts (unsigned 16-bit byte count and modified UTF-8): an
 * object name and an attribute name. Each attribute of a registered MBean
 * whose value is a number becomes a column, in the order given: id i + 1
 * (i its index), name "object name#attribute", and as its value the
 * attribute's value when it was registered. Other entries are left out.
 *
 * The columns are registered on a thread of their own, which waits for the
 * agent's sampler: the front end's thread that hands the settings over
 * never does.
 */
final class MBeanTelemetries {
    static final int KIND = 12;

    private static final Object LOCK = new Object();
    private static byte[] pending;
    private static Thread registrar;

    private MBeanTelemetries() {
    }

    static void configure(byte[] settings) {
        if (settings == null) {
            return;
        }
        synchronized (LOCK) {
            pending = settings;
            if (registrar == null) {
                registrar = new Thread(new Runnable() {
                    public void run() {
                        registerLoop();
                    }
                }, "_mervolant_telemetry_settings");
                registrar.setDaemon(true);
                registrar.start();
            } else {
                LOCK.notifyAll();
            }
        }
    }

    private static void registerLoop() {
        for (;;) {
            byte[] settings;
            synchronized (LOCK) {
                while (pending == null) {
                    try {
                        LOCK.wait();
                    } catch (InterruptedException e) {
                        return;
                    }
                }
                settings = pending;
                pending = null;
            }
            try {
                register(settings);
            } catch (Throwable t) {
                // settings that cannot be read or served register nothing
            }
        }
    }

    private static void register(byte[] settings) throws IOException {
        DataInputStream in = new DataInputStream(new ByteArrayInputStream(settings));
        int n = in.readInt();
        if (n < 0 || n > settings.length) {
            return;
        }
        MBeanServer server = ManagementFactory.getPlatformMBeanServer();
        List<String> names = new ArrayList<String>();
        List<Integer> ids = new ArrayList<Integer>();
        List<Long> values = new ArrayList<Long>();
        for (int i = 0; i < n; i++) {
            String objectName = in.readUTF();
            String attribute = in.readUTF();
            Long value = numericValue(server, objectName, attribute);
            if (value != null) {
                names.add(objectName + "#" + attribute);
                ids.add(i + 1);
                values.add(value);
            }
        }
        int[] idArray = new int[ids.size()];
        long[] valueArray = new long[values.size()];
        for (int i = 0; i < idArray.length; i++) {
            idArray[i] = ids.get(i);
            valueArray[i] = values.get(i);
        }
        Sampler.initDescriptions(names.toArray(new String[0]), idArray, valueArray, System.currentTimeMillis(), KIND);
    }

    private static Long numericValue(MBeanServer server, String objectName, String attribute) {
        try {
            ObjectName name = new ObjectName(objectName);
            if (name.isPattern() || !server.isRegistered(name)) {
                return null;
            }
            Object value = server.getAttribute(name, attribute);
            return value instanceof Number ? Long.valueOf(((Number) value).longValue()) : null;
        } catch (Exception e) {
            return null;
        }
    }
}
