import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Stream;

import org.objectweb.asm.ClassReader;
import org.objectweb.asm.ClassVisitor;
import org.objectweb.asm.ClassWriter;
import org.objectweb.asm.Opcodes;

/**
 * The comparison side of the class-file benchmark: the same corpus, held in
 * memory, through ASM. "cheap": ClassReader with SKIP_CODE into an empty
 * visitor; "roundtrip": ClassReader into a ClassWriter, then toByteArray.
 * Prints one line per pass kind: "asm <kind> <classes per s> <MB per s>".
 *
 * Usage: java -cp asm.jar AsmClassFileBench.java <corpus dir> [seconds per kind]
 */
public class AsmClassFileBench {
    static volatile long sink;

    public static void main(String[] args) throws IOException {
        Path root = Paths.get(args[0]);
        double seconds = args.length > 1 ? Double.parseDouble(args[1]) : 5.0;
        List<byte[]> classes = new ArrayList<>();
        try (Stream<Path> files = Files.walk(root)) {
            for (Path p : (Iterable<Path>) files.sorted()::iterator) {
                String name = p.getFileName().toString();
                if (name.endsWith(".class") && !name.equals("module-info.class") && Files.isRegularFile(p)) {
                    classes.add(Files.readAllBytes(p));
                }
            }
        }
        long bytes = 0;
        for (byte[] c : classes) {
            bytes += c.length;
        }
        System.out.println("asm corpus " + classes.size() + " classes " + bytes + " bytes");
        run("cheap", classes, bytes, seconds, AsmClassFileBench::cheap);
        run("roundtrip", classes, bytes, seconds, AsmClassFileBench::roundTrip);
    }

    interface Pass {
        long run(byte[] b);
    }

    static long cheap(byte[] b) {
        ClassReader reader = new ClassReader(b);
        reader.accept(new ClassVisitor(Opcodes.ASM9) {}, ClassReader.SKIP_CODE);
        return reader.getAccess();
    }

    static long roundTrip(byte[] b) {
        ClassReader reader = new ClassReader(b);
        ClassWriter writer = new ClassWriter(0);
        reader.accept(writer, 0);
        return writer.toByteArray().length;
    }

    static void run(String kind, List<byte[]> classes, long bytes, double seconds, Pass pass) {
        // Warm-up until the JIT has settled, then timed passes over the whole corpus.
        long warmEnd = System.nanoTime() + (long) (seconds * 0.5e9);
        while (System.nanoTime() < warmEnd) {
            onePass(classes, pass);
        }
        long start = System.nanoTime();
        long end = start + (long) (seconds * 1e9);
        int passes = 0;
        long now;
        do {
            onePass(classes, pass);
            ++passes;
            now = System.nanoTime();
        } while (now < end);
        double elapsed = (now - start) / 1e9;
        double classesPerSecond = classes.size() * (double) passes / elapsed;
        double mbPerSecond = bytes * (double) passes / elapsed / 1e6;
        System.out.printf("asm %s %.1f %.2f%n", kind, classesPerSecond, mbPerSecond);
    }

    static void onePass(List<byte[]> classes, Pass pass) {
        long s = 0;
        for (byte[] c : classes) {
            s += pass.run(c);
        }
        sink += s;
    }
}
