package retransform;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.lang.instrument.ClassFileTransformer;
import java.lang.instrument.Instrumentation;
import java.security.ProtectionDomain;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.TreeMap;
import java.util.concurrent.ConcurrentHashMap;
import java.util.regex.Pattern;
import java.util.stream.Collectors;
import java.util.stream.IntStream;

/**
 * One side of the retransformation benchmark, a long-lived JVM driven by
 * lines on its standard input. It loads and runs a program's worth of JDK
 * classes, then retransforms every loaded class that can be retransformed
 * (modifiable, not an interface, array, hidden, lambda or invoke class):
 * with "agent" through the profiling agent's Agent.retransformClasses (the
 * agent instruments them for CPU recording), with "identity" through
 * java.lang.instrument with a transformer that changes nothing. A JVM
 * retransforms a class at most once: the JVM keeps data of every earlier
 * version of a retransformed class, so that repeating the same classes
 * measures that growth instead.
 *
 * It writes the names of the classes it can retransform, one a line, into
 * the file named by its second argument and prints "ready <n>". Then:
 * "select <file>" keeps the classes named in that file (both sides work on
 * the same classes), every other one of them, by name, for the warm-up and
 * the rest for the measurement, and answers "selected <n>"; "warm
 * <seconds>" runs the program for that time, retransforms the warm-up half
 * and answers "warmed"; "measure" retransforms the other half once and
 * answers "done <classes> <nanoseconds>"; "quit" ends.
 */
public final class RetransformBench {
    private static volatile Instrumentation instrumentation;

    private RetransformBench() {
    }

    /** The jar's Launcher-Agent-Class entry: the JVM hands over its Instrumentation. */
    public static void agentmain(String args, Instrumentation inst) {
        instrumentation = inst;
    }

    /** Work that loads and runs a good part of java.base. */
    static long warmProgram() {
        Map<String, Integer> counts = new TreeMap<>();
        ConcurrentHashMap<Integer, String> names = new ConcurrentHashMap<>();
        Pattern words = Pattern.compile("[a-z]+");
        long sum = 0;
        for (int i = 0; i < 2000; i++) {
            String text = "item" + i + " value " + Integer.toHexString(i * 31);
            for (String w : words.split(text)) {
                counts.merge(w, 1, Integer::sum);
            }
            names.put(i, String.format("%05d", i));
            sum += text.hashCode();
        }
        sum += IntStream.range(0, 1000).boxed().collect(Collectors.toList()).size();
        sum += java.time.LocalDate.of(2020, 1, 1).plusDays(sum % 1000).getDayOfYear();
        sum += new java.math.BigDecimal("12345.678").pow(3).toBigInteger().bitLength();
        return sum + counts.size() + names.size();
    }

    static List<Class<?>> retransformable(Instrumentation inst) {
        List<Class<?>> list = new ArrayList<>();
        for (Class<?> c : inst.getAllLoadedClasses()) {
            String name = c.getName();
            if (!inst.isModifiableClass(c) || c.isInterface() || c.isArray() || c.isPrimitive() || c.isHidden()
                    || name.contains("$$Lambda") || name.startsWith("java.lang.invoke")) {
                continue;
            }
            list.add(c);
        }
        return list;
    }

    public static void main(String[] args) throws Exception {
        boolean agent = args.length > 0 && args[0].equals("agent");
        Instrumentation inst = instrumentation;
        if (inst == null) {
            throw new IllegalStateException("started without the jar's launcher agent");
        }
        System.out.println("warm " + warmProgram());
        List<Class<?>> classes = retransformable(inst);
        List<String> candidates = new ArrayList<>();
        for (Class<?> c : classes) {
            candidates.add(c.getName());
        }
        Files.write(Paths.get(args[1]), candidates);
        List<Class<?>> warm = new ArrayList<>();
        List<Class<?>> measured = new ArrayList<>();
        if (!agent) {
            inst.addTransformer(new ClassFileTransformer() {
                @Override
                public byte[] transform(ClassLoader loader, String name, Class<?> redefined, ProtectionDomain domain,
                        byte[] bytes) {
                    return null;
                }
            }, true);
        }
        System.out.println("ready " + classes.size());
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
        String line;
        while ((line = in.readLine()) != null) {
            if (line.startsWith("select ")) {
                Set<String> wanted = new HashSet<>(Files.readAllLines(Paths.get(line.substring(7))));
                TreeMap<String, Class<?>> byName = new TreeMap<>();
                for (Class<?> c : classes) {
                    if (wanted.contains(c.getName())) {
                        byName.put(c.getName(), c);
                    }
                }
                int i = 0;
                for (Class<?> c : byName.values()) {
                    (i++ % 2 == 0 ? warm : measured).add(c);
                }
                System.out.println("selected " + byName.size());
            } else if (line.startsWith("warm ")) {
                long budget = (long) (Double.parseDouble(line.substring(5)) * 1e9);
                long start = System.nanoTime();
                long sum = 0;
                do {
                    sum += warmProgram();
                } while (System.nanoTime() - start < budget);
                retransform(agent, inst, warm);
                System.out.println("warmed " + (sum & 1));
            } else if (line.equals("measure")) {
                long start = System.nanoTime();
                retransform(agent, inst, measured);
                System.out.println("done " + measured.size() + " " + (System.nanoTime() - start));
            } else if (line.equals("quit")) {
                break;
            }
        }
    }

    static void retransform(boolean agent, Instrumentation inst, List<Class<?>> classes) throws Exception {
        if (agent) {
            String[] names = new String[classes.size()];
            for (int i = 0; i < names.length; i++) {
                names[i] = classes.get(i).getName();
            }
            com.mervolant.agent.Agent.retransformClasses(names);
        } else {
            inst.retransformClasses(classes.toArray(new Class<?>[0]));
        }
    }
}
